#!/usr/bin/env bash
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

build_windows
start_wine
ctest --test-dir "$WINDOWS_BUILD" --output-on-failure -j "$(jobs_count)"
