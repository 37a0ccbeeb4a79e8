#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The same pixels everywhere: one image through the native qz-noise and through
# filter-host.exe with QZ_NOISE.dll under Wine, for every kind of noise and
# several strengths, must give byte-identical files.
#   same_pixels.sh WINE FILTER_HOST_EXE DLL IMAGE.bmp [NATIVE_QZ_NOISE]
# Without the native tool (the last argument, so that an empty one is
# simply not there) the test is skipped.
set -euo pipefail
wine="$1" host="$2" dll="$3" image="$4" tool="${5:-}"
if [ -z "$tool" ]; then
    echo "no native qz-noise to compare with: configure with -DQZ_NATIVE_TOOL=PATH"
    exit 77  # skipped
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

title=$("$wine" "$host" "$dll" title | head -1 | tr -d '\r')
[ "$title" = "ノイズ付加" ] || { echo "title: got '$title'"; exit 1; }

failures=0
# Every kind of noise the tool knows, as its settings value and its name.
modes=$("$tool" --list-modes)
[ -n "$modes" ] || { echo "no kinds of noise listed by $tool"; exit 1; }
while read -r m mode; do
    for strength in 1 5 37 50 100; do
        dir="$work/$mode-$strength"
        mkdir -p "$dir"
        # qz_noise.dat: strength then mode, little-endian 32-bit.
        printf "$(printf '\\x%02x\\x%02x\\x00\\x00\\x%02x\\x00\\x00\\x00' \
            $((strength & 255)) $((strength >> 8)) "$m")" > "$dir/qz_noise.dat"
        "$wine" "$host" "$dll" run "$(winepath -w "$dir")" "$image" "$dir/dll.bmp" </dev/null
        "$tool" -q --strength "$strength" --mode "$mode" "$image" "$dir/native.bmp"
        if cmp -s "$dir/dll.bmp" "$dir/native.bmp"; then
            echo "same pixels: $mode noise, strength $strength"
        else
            echo "DIFFERENT: $mode noise, strength $strength"
            failures=$((failures + 1))
        fi
        # Both also differ from the input unless the noise is 0.
        if [ "$strength" -ge 10 ] && cmp -s "$image" "$dir/native.bmp"; then
            echo "unchanged image at strength $strength"
            failures=$((failures + 1))
        fi
    done
done <<< "$modes"
[ "$failures" -eq 0 ]
