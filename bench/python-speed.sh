#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The qznoise Python package on a 24-megapixel array against the C library's
# own call and against numpy, scikit-image and OpenCV (bench/python_noise.py),
# with the package and the library of build/, built first where missing.
#
#   bench/python-speed.sh [python_noise.py's options, such as --repeat 9]
#
# See docs/benchmarks.md for the figures and how to read them.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}" "${PYTHON_BENCH_PACKAGES[@]}"
if ! ls build/python/qznoise/_qznoise*.so >/dev/null 2>&1 || [ ! -f build/src/libqznoise/libqznoise.so ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build -j "$(jobs_count)" --target _qznoise qznoise >/dev/null
fi
# The system's Python, whose numpy, OpenCV and scikit-image packages these are.
PYTHONPATH=$PWD/build/python exec /usr/bin/python3 bench/python_noise.py --lib build/src/libqznoise/libqznoise.so "$@"
