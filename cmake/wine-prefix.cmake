# SPDX-License-Identifier: MIT
# Two roles. Included from the build (QZ_WINE_PREFIX set by the toolchain):
# adds the target that creates the build's Wine prefix. Run as a script
# (cmake -DQZ_WINE_LOADER=... -DQZ_WINE_PREFIX=... -DQZ_WINE_DLLOVERRIDES=...
# -DSTAMP=... -P this file): creates the prefix and switches it to the null graphics driver, so that
# windows, dialogs and message loops work with no display at all.
if(CMAKE_SCRIPT_MODE_FILE)
  set(ENV{WINEPREFIX} ${QZ_WINE_PREFIX})
  set(ENV{WINEDEBUG} -all)
  set(ENV{WINEDLLOVERRIDES} ${QZ_WINE_DLLOVERRIDES})
  unset(ENV{DISPLAY})
  unset(ENV{WAYLAND_DISPLAY})
  get_filename_component(wine_dir ${QZ_WINE_LOADER} DIRECTORY)
  find_program(wineserver NAMES wineserver64 wineserver HINTS ${wine_dir} REQUIRED)
  execute_process(COMMAND ${QZ_WINE_LOADER} wineboot --init
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "wineboot could not create ${QZ_WINE_PREFIX}:\n${errors}")
  endif()
  execute_process(COMMAND ${QZ_WINE_LOADER} reg add "HKCU\\Software\\Wine\\Drivers"
                          /v Graphics /d null /f
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not select the null graphics driver in ${QZ_WINE_PREFIX}:\n${errors}")
  endif()
  # The registry reaches the prefix's files only when the server ends.
  execute_process(COMMAND ${wineserver} -w)
  file(TOUCH ${STAMP})
  return()
endif()

set(QZ_WINE_PREFIX_STAMP ${QZ_WINE_PREFIX}/.qz-prefix-ready)
add_custom_command(
  OUTPUT ${QZ_WINE_PREFIX_STAMP}
  COMMAND ${CMAKE_COMMAND} -DQZ_WINE_LOADER=${QZ_WINE_LOADER}
          -DQZ_WINE_PREFIX=${QZ_WINE_PREFIX} -DQZ_WINE_DLLOVERRIDES=${QZ_WINE_DLLOVERRIDES}
          -DSTAMP=${QZ_WINE_PREFIX_STAMP} -P ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Creating the Wine prefix ${QZ_WINE_PREFIX}"
  VERBATIM)
add_custom_target(wine_prefix ALL DEPENDS ${QZ_WINE_PREFIX_STAMP})
