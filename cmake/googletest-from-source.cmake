# SPDX-License-Identifier: MIT
# GoogleTest for the Windows build, compiled from the sources that Debian's
# googletest package ships (a dependency of libgtest-dev), with the targets
# GTest::gtest and GTest::gtest_main that the native build gets from
# find_package(GTest).
set(QZ_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
if(NOT EXISTS ${QZ_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${QZ_GOOGLETEST_SOURCE_DIR}: "
          "install Debian's googletest package or set QZ_GOOGLETEST_SOURCE_DIR")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Link the runtime the way the rest of the build does (statically with MSVC).
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(CMAKE_POLICY_DEFAULT_CMP0091 NEW)

# GoogleTest is not held to this project's warning options.
get_directory_property(qz_saved_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${QZ_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qz_saved_compile_options}")

foreach(lib gtest gtest_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
