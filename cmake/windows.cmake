# The Windows-only part of the build: QZ_NOISE.dll, its resources, and the
# Wine prefix that its tests run in when cross-building.
enable_language(RC)

# The module may depend on nothing but the system: the C++ runtime, libgcc and
# winpthreads go into every binary of the build, leaving imports from
# KERNEL32, USER32 and the C runtime that Windows ships.
if(MINGW)
  add_link_options(-static)
elseif(MSVC)
  set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  foreach(lib noise settings filter_run dialog_text options_dialog)
    if(TARGET ${lib})
      set_property(TARGET ${lib} PROPERTY MSVC_RUNTIME_LIBRARY ${CMAKE_MSVC_RUNTIME_LIBRARY})
    endif()
  endforeach()
endif()

if(NOT TARGET options_dialog)
  message(WARNING "src/dialog gives no options_dialog target: QZ_NOISE.dll is not built")
  return()
endif()

# The resource compiler takes none of the C++ compiler's warning options.
add_library(qz_noise_resources OBJECT res/qz_noise.rc)
set_property(TARGET qz_noise_resources PROPERTY COMPILE_OPTIONS "")

# A module, not a shared library: nothing links against it, so no import
# library, and the name is exactly QZ_NOISE.dll.
add_library(QZ_NOISE MODULE src/host/module_win32.cpp res/qz_noise.def)
set_target_properties(QZ_NOISE PROPERTIES PREFIX "" OUTPUT_NAME QZ_NOISE SUFFIX .dll)
target_sources(QZ_NOISE PRIVATE $<TARGET_OBJECTS:qz_noise_resources>)
target_link_libraries(QZ_NOISE PRIVATE filter_run options_dialog settings user32 kernel32)
if(MSVC)
  # The export table names the start-up routine as mingw-w64 spells it; the
  # Microsoft runtime calls the same routine _DllMainCRTStartup.
  target_link_options(QZ_NOISE PRIVATE "/ALTERNATENAME:DllMainCRTStartup=_DllMainCRTStartup")
endif()

if(QZ_WINE_PREFIX)
  include(${CMAKE_CURRENT_LIST_DIR}/wine-prefix.cmake)
endif()
