#!/usr/bin/env bash
# Times FilterProc in the cross-built QZ_NOISE.dll under Wine against the
# same build's NoiseRow called in-process (bench/filter_proc_speed.cpp).
#
#   bench/dll-speed.sh [Windows build directory, default build-win]
#
# The build directory must hold a finished cross build (scripts/test-windows.sh
# makes one), with QZ_NOISE.dll, libnoise.a and the Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
for f in "$build/QZ_NOISE.dll" "$build/src/noise/libnoise.a" "$build/CMakeCache.txt"; do
    [ -e "$f" ] || { echo "dll-speed.sh: $f is missing; build $build first" >&2; exit 1; }
done

out="$build/bench"
mkdir -p "$out"
cxx=x86_64-w64-mingw32-g++-posix  # as cmake/mingw-w64-x86_64.cmake
"$cxx" -std=c++17 -O2 -Wall -Wextra -static -Isrc/noise -Ibench \
    bench/filter_proc_speed.cpp bench/filter_module_win32.cpp "$build/src/noise/libnoise.a" \
    -o "$out/filter_proc_speed.exe"
cp "$build/QZ_NOISE.dll" "$out/"

unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES
WINEPREFIX=$(cached QZ_WINE_PREFIX)
WINEDLLOVERRIDES=$(cached QZ_WINE_DLLOVERRIDES)
settings=$(mktemp -d)
trap 'rm -rf "$settings"' EXIT
# Wine maps the Unix root to drive Z:.
"$(cached QZ_WINE_LOADER)" "$out/filter_proc_speed.exe" "Z:${settings//\//\\}\\" </dev/null
