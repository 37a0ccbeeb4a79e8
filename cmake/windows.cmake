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

if(QZ_WINE_PREFIX)
  include(${CMAKE_CURRENT_LIST_DIR}/wine-prefix.cmake)
endif()
