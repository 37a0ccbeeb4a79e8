#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times FilterProc in the cross-built QZ_NOISE.dll under Wine against the
# same build's NoiseRow and plain loop called in-process
# (bench/filter_proc_speed.cpp, the Windows build's filter_proc_speed.exe,
# which it builds first), and the same program built natively, the two
# taking turns; then the module's run against the native kernel with the
# host's row copies, best against best.
#
#   bench/dll-speed.sh [Windows build directory, default build-win]
#
# QZ_BENCH_ROUNDS sets how many turns each takes (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] && WINDOWS_BUILD=$1
. scripts/deps.sh
. scripts/windows-env.sh

build_windows --target filter_proc_speed wine_prefix
native=build/bench/filter_proc_speed
if [ ! -x "$native" ]; then
    need_packages "${NATIVE_PACKAGES[@]}"
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build -j "$(jobs_count)" --target filter_proc_speed >/dev/null
fi
start_wine
# The program writes each run's settings file here for FilterProc to load.
settings="$WINDOWS_BUILD/bench/settings"
mkdir -p "$settings"
dir=$("$WINE_LOADER" winepath -w "$(cd "$settings" && pwd)" </dev/null | tr -d '\r')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= ${QZ_BENCH_ROUNDS:-3}; round++)); do
    wine_run "$WINDOWS_BUILD/filter_proc_speed.exe" "$dir\\" | tr -d '\r' | sed 's/^/module /' | tee -a "$log"
    "$native" "$settings/" | sed 's/^/native /' | tee -a "$log"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
# Lines: "module|native MODE RUN ns/px NOISEROW ns/px ..."; the best of each.
awk '$3 ~ /^[0-9.]+$/ {
        key = $1 " " $2
        if (!(key in run) || $3 < run[key]) run[key] = $3
        if (!(key in row) || $5 < row[key]) row[key] = $5
        modes[$2] = 1
    }
    END {
        print ""
        printf "%-12s %18s %22s %8s\n", "mode", "module run", "native NoiseRow+copies", "ratio"
        for (m in modes) {
            printf "%-12s %12.3f ns/px %16.3f ns/px %7.2fx\n", m, run["module " m], row["native " m],
                   run["module " m] / row["native " m]
        }
    }' "$log"
