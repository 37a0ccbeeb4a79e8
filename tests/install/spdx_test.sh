#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file names its licence in an SPDX line among its first lines,
# so that a file copied out of the project still says under which terms.
#   spdx_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
marker='SPDX-License-Identifier: MIT'
head_lines=5

cd "$source_dir"
dirs=()
for dir in src tools tests bench fuzz samples scripts cmake python res .ci; do
    [ -d "$dir" ] && dirs+=("$dir")
done
mapfile -d '' files < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \
    -o -name '*.py' -o -name '*.sh' -o -name CMakeLists.txt -o -name '*.cmake' -o -name '*.rc' \
    -o -name '*.def' -o -name '*.in' -o -name '*.map' -o -name '*.pyi' -o -name '*.bash' \
    -o -name '*.1' -o -path '.ci/run' \) -not -path '*/build/*' -print0 | sort -z)
[ "${#files[@]}" -gt 0 ] || { echo "FAIL: no source files found under ${dirs[*]}"; exit 1; }

missing=()
for file in "${files[@]}"; do
    head -n "$head_lines" "$file" | grep -qF "$marker" || missing+=("$file")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "FAIL: ${#missing[@]} of ${#files[@]} source files lack '$marker' in their first $head_lines lines:"
    printf '  %s\n' "${missing[@]}"
    exit 1
fi
echo "ok: all ${#files[@]} source files carry '$marker'"
