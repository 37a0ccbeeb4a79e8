#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: builds the native tool and the Windows module, then applies the
# filter to the bundled sample, every kind of noise, through QZ_NOISE.dll under
# Wine and through the native qz-noise. Outputs go to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}"
. scripts/windows-env.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(jobs_count)" --target qz-noise
build_windows --target QZ_NOISE filter-host wine_prefix
start_wine

mkdir -p out
tool=build/tools/qz-noise/qz-noise
host=build-win/tools/filter-host/filter-host.exe
# Every kind of noise the tool knows: its settings value and its name.
"$tool" --list-modes | while read -r m mode; do
    # The module takes its settings from qz_noise.dat: strength 50, the mode.
    settings="out/settings-$mode"
    mkdir -p "$settings"
    printf "$(printf '\\x32\\x00\\x00\\x00\\x%02x\\x00\\x00\\x00' "$m")" > "$settings/qz_noise.dat"
    wine_run "$host" build-win/QZ_NOISE.dll run "$(winepath -w "$settings")" \
        samples/testcard.bmp "out/testcard-$mode-dll.bmp"
    "$tool" --mode "$mode" samples/testcard.bmp "out/testcard-$mode-native.bmp"
    "$tool" --mode "$mode" samples/testcard.png "out/testcard-$mode-native.png"
    if cmp -s "out/testcard-$mode-dll.bmp" "out/testcard-$mode-native.bmp"; then
        same="the same pixels"
    else
        same="DIFFERENT pixels"
    fi
    echo "$mode noise, strength 50: out/testcard-$mode-dll.bmp (QZ_NOISE.dll under Wine)" \
         "and out/testcard-$mode-native.bmp (qz-noise): $same"
done
echo "module: build-win/QZ_NOISE.dll   tool: $tool   test host: $host"
