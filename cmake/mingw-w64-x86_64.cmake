# SPDX-License-Identifier: MIT
# Cross toolchain for 64-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64-posix, g++-mingw-w64-x86-64-win32 for the module's
# runtime, and mingw-w64-tools), tests run under wine64:
#
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake
#   cmake --build build-win && ctest --test-dir build-win
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QZ_MINGW_TRIPLET x86_64-w64-mingw32)
# The posix thread model: its libstdc++ has std::thread, which the tests use.
set(CMAKE_C_COMPILER ${QZ_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QZ_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QZ_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QZ_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every Windows program of the build (tests, test discovery) runs through
# wine64 in the build's own prefix, which cmake/wine-prefix.cmake creates with
# the null graphics driver: nothing needs a display, nothing touches $HOME.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QZ_WINE_LOADER NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine
               DOC "Wine's loader for 64-bit programs")
  if(QZ_WINE_LOADER)
    set(QZ_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH
        "The build's own Wine prefix")
    # winemenubuilder would write menu entries into the home directory; mono
    # and gecko are never needed and would be offered for download.
    set(QZ_WINE_DLLOVERRIDES "winemenubuilder.exe,mscoree,mshtml=d" CACHE INTERNAL
        "DLLs that Wine must not load in the build's prefix")
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEPREFIX=${QZ_WINE_PREFIX} WINEDEBUG=-all
            "WINEDLLOVERRIDES=${QZ_WINE_DLLOVERRIDES}" ${QZ_WINE_LOADER})
  endif()
endif()
