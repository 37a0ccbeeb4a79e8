#!/usr/bin/env bash
# Builds and runs every test: the native suite, the same suite under ASan and
# UBSan, the Windows module under Wine, and a short run of every fuzz target.
# Installs what it needs on Debian/Ubuntu when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}"

logs=build/test-logs
mkdir -p "$logs"

# step NAME COMMAND...: runs one part, its output shown and kept in $logs.
step() {
    local name="$1"
    shift
    echo "== $name"
    "$@" 2>&1 | tee "$logs/$name.log"
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(jobs_count)"
step native ctest --test-dir build --output-on-failure -j "$(jobs_count)"
step windows bash scripts/test-windows.sh
step sanitizers bash scripts/test-sanitizers.sh
step fuzz bash scripts/fuzz.sh

# One closing line for the whole run: every CTest case and every fuzz target.
passed=$(cat "$logs"/*.log | sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' |
         awk '{ s += $1 } END { print s + 0 }')
fuzzed=$(grep -c '^fuzz: .* no fault$' "$logs/fuzz.log" || true)
echo "all tests: $((passed + fuzzed)) passed, 0 failed"
