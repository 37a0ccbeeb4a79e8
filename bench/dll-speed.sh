#!/usr/bin/env bash
# Times FilterProc in the cross-built QZ_NOISE.dll under Wine against the
# same build's NoiseRow and plain loop called in-process
# (bench/filter_proc_speed.cpp, the Windows build's filter_proc_speed.exe,
# which it builds first).
#
#   bench/dll-speed.sh [Windows build directory, default build-win]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] && WINDOWS_BUILD=$1
. scripts/deps.sh
. scripts/windows-env.sh

build_windows --target filter_proc_speed wine_prefix
start_wine
# The program writes each run's settings file here for FilterProc to load.
settings="$WINDOWS_BUILD/bench/settings"
mkdir -p "$settings"
dir=$("$WINE_LOADER" winepath -w "$(cd "$settings" && pwd)" </dev/null | tr -d '\r')
wine_run "$WINDOWS_BUILD/filter_proc_speed.exe" "$dir\\"
