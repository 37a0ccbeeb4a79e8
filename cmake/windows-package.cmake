# SPDX-License-Identifier: MIT
# The download for Windows users: `cpack -G ZIP` in the Windows build makes
# qz-noise-VERSION-win64.zip, one folder holding QZ_NOISE.dll and
# filter-host.exe stripped of their symbols and debug sections, README.txt
# and LICENSE.txt as Notepad reads them, and the sample picture that
# README.txt's filter-host commands use. The debug information stays in the
# build, in release/NAME.debug beside each stripped binary, which names it in
# a .gnu_debuglink section for the debugger.
set(QZ_RELEASE_DIR ${PROJECT_BINARY_DIR}/release)
file(MAKE_DIRECTORY ${QZ_RELEASE_DIR})
set(qz_released)
foreach(target QZ_NOISE filter-host)
  get_target_property(name ${target} OUTPUT_NAME)
  get_target_property(suffix ${target} SUFFIX)
  if(NOT name)
    set(name ${target})
  endif()
  if(NOT suffix)
    set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
  endif()
  set(file ${name}${suffix})
  add_custom_command(
    OUTPUT ${QZ_RELEASE_DIR}/${file} ${QZ_RELEASE_DIR}/${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug
            $<TARGET_FILE:${target}> ${file}
    DEPENDS ${target}
    WORKING_DIRECTORY ${QZ_RELEASE_DIR}
    COMMENT "Splitting the debug information off ${file}"
    VERBATIM)
  list(APPEND qz_released ${QZ_RELEASE_DIR}/${file})
endforeach()
# The texts with CRLF line ends; README.txt, which holds Japanese, with a
# byte-order mark as well.
foreach(text "docs/README-windows.txt;README.txt;ON" "LICENSE;LICENSE.txt;OFF")
  list(GET text 0 from)
  list(GET text 1 to)
  list(GET text 2 bom)
  add_custom_command(
    OUTPUT ${QZ_RELEASE_DIR}/${to}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${from} -DOUT=${QZ_RELEASE_DIR}/${to}
            -DBOM=${bom} -P ${PROJECT_SOURCE_DIR}/cmake/windows-text.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${from} ${PROJECT_SOURCE_DIR}/cmake/windows-text.cmake
    COMMENT "Writing ${to} with CRLF line ends"
    VERBATIM)
  list(APPEND qz_released ${QZ_RELEASE_DIR}/${to})
endforeach()
add_custom_target(qz_noise_release ALL DEPENDS ${qz_released})

install(FILES ${qz_released} ${PROJECT_SOURCE_DIR}/samples/testcard.bmp DESTINATION .
        COMPONENT windows_users)

# Only this component goes into the zip, whatever else the build installs.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qz-noise)
set(CPACK_PACKAGE_VENDOR qz-noise)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL windows_users)
set(CPACK_ARCHIVE_WINDOWS_USERS_FILE_NAME qz-noise-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_FILE_NAME qz-noise-${PROJECT_VERSION}-win64)
include(CPack)
