# SPDX-License-Identifier: MIT
# What `cmake --install` puts in place natively (the library installs itself
# from src/libqznoise, the GEGL module from src/gegl). The Debian packages
# are made from the same install by debian/rules.
include(GNUInstallDirs)

install(TARGETS qz-noise RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${PROJECT_SOURCE_DIR}/tools/qz-noise/qz-noise.1
               ${PROJECT_BINARY_DIR}/tools/qz-noise/qz-noise.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tools/qz-noise/qz-noise.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for a command's completion when it is first
# needed.
install(FILES ${PROJECT_SOURCE_DIR}/tools/qz-noise/qz-noise.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME qz-noise)
