#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test, in the README's order: the native suite, the
# same suite under ASan and UBSan, the Windows module under Wine, and a short
# run of every fuzz target. Every part runs even when one before it failed;
# the closing line counts the cases of all of them, and the script fails when
# any case or any part failed. Installs what it needs on Debian/Ubuntu when
# run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}"

logs=build/test-logs
mkdir -p "$logs"
passed=0 failed=0 skipped=0
notes=()

# The logs hold test names and outputs in any encoding: read them as bytes.
logs_grep() { LC_ALL=C grep "$@"; }
logs_sed() { LC_ALL=C sed "$@"; }

# count_ctest NAME BUILD: adds the cases of the CTest run in $logs/NAME.log
# to the totals, and notes each skipped case with the reason it gave (its
# GoogleTest skip message, or the last line it printed).
count_ctest() {
    local name="$1" build="$2" log="$logs/$1.log" n case status reason
    n=$(logs_grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log" || true)
    passed=$((passed + n))
    n=$(logs_sed -n 's/.* \([0-9]*\) tests\{0,1\} failed out of [0-9]*$/\1/p' "$log" | tail -1)
    failed=$((failed + ${n:-0}))
    while IFS=$'\t' read -r case status; do
        [ -n "$case" ] || continue
        skipped=$((skipped + 1))
        reason=$(skip_reason "$build/Testing/Temporary/LastTest.log" "$case")
        notes+=("skipped ($name): $case: ${reason:-$status}")
    done < <(logs_sed -n '/^The following tests did not run:$/,/^$/ {
                 s/^[[:space:]]*[0-9]* - \(.*\) (\([^()]*\))$/\1\t\2/p }' "$log")
    while IFS= read -r case; do
        notes+=("failed ($name): $case")
    done < <(logs_sed -n '/^The following tests FAILED:$/,/^[^[:space:]]/ {
                 s/^[[:space:]]*[0-9]* - \(.*\) ([^()]*)$/\1/p }' "$log")
}

# skip_reason LASTTEST_LOG CASE: what CASE printed on being skipped.
skip_reason() {
    [ -f "$1" ] || return 0
    LC_ALL=C awk -v case="$2" '
        $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); mine = ($0 == case); next }
        !mine { next }
        /^Output:$/ { getline; out = 1; n = 0; next }
        /^<end of output>$/ { out = 0; next }
        out { line[++n] = $0 }
        END {
            # GoogleTest: "file:line: Skipped", the message, "[  SKIPPED ] ...".
            for (i = 1; i <= n; i++) if (line[i] ~ /: Skipped$/) {
                msg = ""
                for (j = i + 1; j <= n && line[j] !~ /^\[  SKIPPED \]/; j++)
                    msg = msg (msg == "" ? "" : " ") line[j]
                print msg; exit
            }
            for (i = n; i > 0; i--) if (line[i] ~ /[^[:space:]]/) { print line[i]; exit }
        }' "$1"
}

# count_fuzz NAME: each fuzz target is one case.
count_fuzz() {
    local log="$logs/$1.log" n
    n=$(logs_grep -c '^fuzz: .* no fault$' "$log" || true)
    passed=$((passed + n))
    while IFS= read -r line; do
        failed=$((failed + 1))
        notes+=("failed ($1): ${line#fuzz: }")
    done < <(logs_grep -E '^fuzz: .* (found a fault|fails on a kept regression input|fails on a seed input)' "$log" || true)
}

# step NAME COUNTER [BUILD] -- COMMAND...: runs one part, its output shown and
# kept in $logs/NAME.log, and counts its cases. A part that fails with no
# failed case counted (a build that breaks, a script that stops) counts as
# one failure itself.
step() {
    local name="$1" counter="$2" build="" status=0 before
    shift 2
    [ "$1" != -- ] && { build="$1"; shift; }
    shift
    echo "== $name"
    [ -n "$build" ] && rm -f "$build/Testing/Temporary/LastTest.log"
    "$@" 2>&1 | tee "$logs/$name.log" || status=$?
    before=$failed
    "$counter" "$name" "$build"
    if [ "$status" -ne 0 ] && [ "$failed" -eq "$before" ]; then
        failed=$((failed + 1))
        notes+=("failed ($name): the part stopped with status $status; see $logs/$name.log")
    fi
}

native_suite() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null &&
        cmake --build build -j "$(jobs_count)" &&
        ctest --test-dir build --output-on-failure -j "$(jobs_count)"
}

step native count_ctest build -- native_suite
step sanitizers count_ctest build-asan -- bash scripts/test-sanitizers.sh
step windows count_ctest build-win -- bash scripts/test-windows.sh
step fuzz count_fuzz -- bash scripts/fuzz.sh

# One closing line for the whole run: every CTest case and every fuzz target.
echo
for note in ${notes[@]+"${notes[@]}"}; do echo "$note"; done
echo "tests: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
