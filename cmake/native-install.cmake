# What `cmake --install` puts in place natively (the library installs itself
# from src/libqznoise), and the Debian package `cpack -G DEB` makes of it.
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

# One package with the tool and the library. Its dependencies are read from
# the binaries by dpkg-shlibdeps, and the library gets a shlibs file (and the
# ldconfig trigger) so that other packages can depend on it in turn.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qz-noise)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qz-noise")
set(CPACK_PACKAGE_CONTACT "qz-noise developers <qz-noise@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "noise filter for images, bit for bit as the QZ_NOISE module")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "qz-noise adds random noise to image files (BMP, PPM, PNG, JPEG) exactly as\n\
the QZ_NOISE.dll image editor module does: integer arithmetic and a fixed\n\
random generator, so the same image and settings always give the same pixels.\n\
The package also holds libqznoise, the same filter as a C library for\n\
programs that keep pixels in memory, with its header, pkg-config file and\n\
CMake package.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The GEGL module installs as a component of its own and stays out of the
# package, which would otherwise depend on GEGL.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
include(CPack)
