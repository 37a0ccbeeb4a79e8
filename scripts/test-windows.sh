#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds QZ_NOISE.dll with mingw-w64 and runs the Windows build's tests under
# Wine, headless, in a Wine prefix of the build's own (build-win/wine-prefix,
# null graphics driver; nothing is written to the home directory).
# Installs the cross toolchain and Wine on Debian/Ubuntu when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/windows-env.sh
# The dialog's tests run under ja_JP.UTF-8, where Wine's ANSI code page is 932.
need_locale ja_JP.UTF-8

# The same-pixels test compares the DLL with the native tool: without the tool
# the suite would be incomplete, so stop rather than leave that test out.
native_tool=build/tools/qz-noise/qz-noise
if [ ! -x "$native_tool" ]; then
    echo "test-windows.sh: $native_tool is missing, which the same-pixels test needs;" \
         "build it first: cmake -S . -B build && cmake --build build --target qz-noise" >&2
    exit 1
fi

build_windows
start_wine
ctest --test-dir "$WINDOWS_BUILD" --output-on-failure -j "$(jobs_count)"
