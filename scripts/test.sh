#!/usr/bin/env bash
# Builds and runs every test: the native build, then the Windows module under
# Wine. Installs what it needs on Debian/Ubuntu when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(jobs_count)"
ctest --test-dir build --output-on-failure -j "$(jobs_count)"

for extra in scripts/test-windows.sh scripts/test-sanitizers.sh scripts/fuzz.sh; do
    if [ -f "$extra" ]; then
        bash "$extra"
    fi
done
