#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs each from its seed corpus.
#   scripts/fuzz.sh            a short run of every target (part of the tests)
#   scripts/fuzz.sh 600        ten minutes per target
#   scripts/fuzz.sh 600 NAME   one target
# Findings are written to fuzz/findings/; keep each crash input as a
# regression case in fuzz/regressions/NAME/, which every run replays first.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"

seconds="${1:-${QZ_FUZZ_SECONDS:-10}}"
only="${2:-}"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" \
    -DCMAKE_C_COMPILER="clang-$CLANG_VERSION" -DQZ_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
    >/dev/null
cmake --build build-fuzz -j "$(jobs_count)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p fuzz/findings
status=0
for target in build-fuzz/fuzz/*_fuzz; do
    name=$(basename "$target")
    [ -n "$only" ] && [ "$name" != "$only" ] && continue
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    for d in "fuzz/seeds/$name" "fuzz/regressions/$name"; do
        [ -d "$d" ] && seeds+=("$d")
    done
    # A format's reader starts from real files made by others too, when the
    # shared test data has a suite for it (read recursively).
    case "$name" in
        *_read_fuzz) [ -d "../shared/testdata/${name%_read_fuzz}suite" ] &&
                         seeds+=("../shared/testdata/${name%_read_fuzz}suite") ;;
        # PNG's two ways of decoding, held to each other: from PNG's files.
        png_fast_fuzz)
            for d in fuzz/regressions/png_read_fuzz ../shared/testdata/pngsuite; do
                [ -d "$d" ] && seeds+=("$d")
            done ;;
    esac
    # A target that sets itself a memory ceiling (the readers: their
    # --max-memory and the sanitizers' share) runs under it.
    limit=()
    [ -f "build-fuzz/fuzz/$name.rss_limit" ] &&
        limit=("-rss_limit_mb=$(cat "build-fuzz/fuzz/$name.rss_limit")")
    # Replay every kept regression input first, then fuzz for a while. A
    # kept input that runs for long is a fault too: some are decoder bombs.
    if [ -d "fuzz/regressions/$name" ] && [ -n "$(ls -A "fuzz/regressions/$name")" ]; then
        "$target" -runs=0 -timeout=10 ${limit[@]+"${limit[@]}"} "fuzz/regressions/$name"/* \
                >/dev/null 2>&1 ||
            { echo "fuzz: $name fails on a kept regression input" >&2; status=1; continue; }
    fi
    # Every seed once as it stands: a harness that aborts on a valid file
    # would otherwise stop each fuzzing run at its first such seed.
    if [ -d "fuzz/seeds/$name" ] && [ -n "$(ls -A "fuzz/seeds/$name")" ]; then
        "$target" -runs=0 -timeout=10 ${limit[@]+"${limit[@]}"} "fuzz/seeds/$name"/* \
                >"build-fuzz/$name.seeds.log" 2>&1 ||
            { echo "fuzz: $name fails on a seed input; see build-fuzz/$name.seeds.log" >&2
              tail -20 "build-fuzz/$name.seeds.log" >&2; status=1; continue; }
    fi
    extra=()
    [ -f "fuzz/$name.options" ] && read -r -a extra < "fuzz/$name.options"
    if ! "$target" "$corpus" ${seeds[@]+"${seeds[@]}"} ${limit[@]+"${limit[@]}"} ${extra[@]+"${extra[@]}"} \
            -max_total_time="$seconds" -artifact_prefix="fuzz/findings/$name-" \
            -print_final_stats=1 >"build-fuzz/$name.log" 2>&1; then
        echo "fuzz: $name found a fault; see build-fuzz/$name.log and fuzz/findings/" >&2
        tail -40 "build-fuzz/$name.log" >&2
        status=1
    else
        echo "fuzz: $name ran ${seconds}s: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/$name.log" | grep -o '[0-9]*$') inputs, no fault"
    fi
done
exit $status
