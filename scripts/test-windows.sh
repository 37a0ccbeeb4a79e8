#!/usr/bin/env bash
# Builds QZ_NOISE.dll with mingw-w64 and runs the Windows build's tests under
# Wine, headless, in a Wine prefix of the build's own (build-win/wine-prefix,
# null graphics driver; nothing is written to the home directory).
# Installs the cross toolchain and Wine on Debian/Ubuntu when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# Without its preloader, wine64 now and then fails to start a program ("failed
# to map the shared user data") when address space randomisation takes the
# range that Windows programs need.
need_packages cmake make g++-mingw-w64-x86-64-posix mingw-w64-tools googletest \
    wine64 wine64-preloader wine fonts-wine

build=build-win
cmake -S . -B "$build" --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    >/dev/null
# The build also creates the Wine prefix (target wine_prefix).
cmake --build "$build" -j "$(jobs_count)"

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
loader=$(cached QZ_WINE_LOADER)
wineserver="$(dirname "$loader")/wineserver64"
[ -x "$wineserver" ] || wineserver="$(dirname "$loader")/wineserver"
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# Nothing of the tests needs a display; keep Wine from looking for one.
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES
WINEPREFIX=$(cached QZ_WINE_PREFIX)
WINEDLLOVERRIDES=$(cached QZ_WINE_DLLOVERRIDES)
# One server for the whole run instead of one started for every test program;
# it is told to go when the tests are done, however they end. Wine's own
# service processes start with the first program: started here, they hold no
# pipe of ctest's open, which would keep ctest waiting for them.
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$loader" cmd.exe /c exit </dev/null >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure -j "$(jobs_count)"
