# The download for Windows users: `cpack -G ZIP` in the Windows build makes
# qz-noise-VERSION-win64.zip, one folder holding QZ_NOISE.dll and
# filter-host.exe without their debug sections, and README.txt. The debug
# information stays in the build, in release/NAME.debug beside each stripped
# binary, which names it in a .gnu_debuglink section for the debugger.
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
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${file}.debug
            $<TARGET_FILE:${target}> ${file}
    DEPENDS ${target}
    WORKING_DIRECTORY ${QZ_RELEASE_DIR}
    COMMENT "Splitting the debug information off ${file}"
    VERBATIM)
  list(APPEND qz_released ${QZ_RELEASE_DIR}/${file})
endforeach()
add_custom_target(qz_noise_release ALL DEPENDS ${qz_released})

install(FILES ${qz_released} DESTINATION . COMPONENT windows_users)
install(FILES ${PROJECT_SOURCE_DIR}/docs/README-windows.txt DESTINATION . RENAME README.txt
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
