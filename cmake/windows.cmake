# SPDX-License-Identifier: MIT
# The Windows-only settings of the build, included before any target: how
# every binary links, the resource compiler, and the Wine prefix that the
# tests run in when cross-building.
enable_language(RC)

# The module may depend on nothing but the system: the C++ runtime, libgcc and
# winpthreads go into every binary of the build, leaving imports from
# KERNEL32, USER32 and the C runtime that Windows ships.
if(MINGW)
  add_link_options(-static)
elseif(MSVC)
  set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
endif()

# qz_link_win32_runtime(TARGET): TARGET, which starts no threads, links the
# runtime of mingw-w64's win32 thread model. The posix model's static
# libstdc++ and libgcc reach thread-local data, static locals and exceptions
# through winpthreads, which would bring its whole thread library into the
# module: over a hundred imports (SuspendThread, SetThreadContext,
# SetSystemTime...) that the module never calls. The build's compilers stay
# the posix model's, whose std::thread the tests need: code that uses no
# thread facility compiles alike under both models, and one that did would
# name winpthreads, which this link does not have, and fail it.
function(qz_link_win32_runtime target)
  if(NOT MINGW)
    return()
  endif()
  string(REGEX REPLACE "-posix$" "-win32" win32_driver "${CMAKE_CXX_COMPILER}")
  if(win32_driver STREQUAL CMAKE_CXX_COMPILER OR NOT EXISTS "${win32_driver}")
    message(FATAL_ERROR "${target} links the win32 thread model's runtime, but no "
            "${win32_driver} beside ${CMAKE_CXX_COMPILER} "
            "(Debian: apt-get install g++-mingw-w64-x86-64-win32)")
  endif()
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK
    "sh ${PROJECT_SOURCE_DIR}/cmake/mingw-win32-runtime-link.sh ${CMAKE_CXX_COMPILER} ${win32_driver}")
endfunction()

if(QZ_WINE_PREFIX)
  include(${CMAKE_CURRENT_LIST_DIR}/wine-prefix.cmake)
endif()
