#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the README's before/after pictures from the bundled sample, at
# strength 100 so that the noise shows at a glance.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(jobs_count)" --target qz-noise
mkdir -p docs
cp samples/testcard.png docs/testcard.png
build/tools/qz-noise/qz-noise --list-modes | while read -r _ mode; do
    build/tools/qz-noise/qz-noise -q --strength 100 --mode "$mode" samples/testcard.png \
        "docs/testcard-$mode.png"
done
ls -l docs/testcard*.png
