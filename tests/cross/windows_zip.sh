#!/usr/bin/env bash
# The zip for Windows users, made as a user of the build makes it (cpack -G
# ZIP with the build's configuration) and then opened: exactly the files
# listed, the DLL and filter-host without debug sections but naming the debug
# file that stays in the build, and the README's filter-host commands run as
# written in the unpacked folder (under Wine, in the build's prefix).
#   windows_zip.sh CPACK BUILD_DIR OBJDUMP OBJCOPY WINE SOURCE_DIR
set -euo pipefail
cpack="$1" build="$2" objdump="$3" objcopy="$4" wine="$5" source="$6"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

"$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
zips=("$work"/out/*.zip)
[ "${#zips[@]}" -eq 1 ] || { echo "cpack made ${#zips[@]} zips: ${zips[*]}"; exit 1; }
zip="${zips[0]}"
echo "made $(basename "$zip")"

# Exactly these files, in one folder named like the zip.
folder=$(basename "$zip" .zip)
listed=$(cd "$work" && cmake -E tar tf "$zip" | grep -v '/$' | sort)
wanted=$(printf '%s\n' "$folder/QZ_NOISE.dll" "$folder/README.txt" "$folder/filter-host.exe" | sort)
[ "$listed" = "$wanted" ] || fail "the zip holds:
$listed
instead of:
$wanted"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
unpacked="$work/unpacked/$folder"

cmp -s "$unpacked/README.txt" "$source/docs/README-windows.txt" || fail "README.txt is not docs/README-windows.txt"
for file in QZ_NOISE.dll filter-host.exe; do
    headers=$("$objdump" -h "$unpacked/$file")
    if grep -q ' \.debug_' <<<"$headers"; then
        fail "$file in the zip has debug sections: $(grep -o '\.debug_[a-z_]*' <<<"$headers" | tr '\n' ' ')"
    fi
    grep -q ' \.gnu_debuglink ' <<<"$headers" || fail "$file names no debug file"
    grep -q 'file format pei-x86-64' <<<"$headers" || fail "$file is not a 64-bit PE file"
    debug="$build/release/$file.debug"
    if [ ! -f "$debug" ] || ! "$objdump" -h "$debug" | grep -q ' \.debug_info '; then
        fail "no debug information in $debug"
    fi
    # The link names the file beside the stripped binary in the build.
    "$objcopy" --dump-section .gnu_debuglink="$work/link" "$unpacked/$file" "$work/scratch" &&
        grep -aq "$file.debug" "$work/link" ||
        fail "$file's debug link does not name $file.debug"
done

# The README's commands, with Wine in front, in the unpacked folder.
cp "$source/samples/testcard.bmp" "$unpacked/input.bmp"
cd "$unpacked"
mkdir settings
title=$("$wine" filter-host.exe QZ_NOISE.dll title </dev/null | head -1 | tr -d '\r')
[ "$title" = "ノイズ付加" ] || fail "title from the zip: '$title'"
"$wine" filter-host.exe QZ_NOISE.dll run settings input.bmp output.bmp </dev/null ||
    fail "run from the zip"
# The same pixels as the build's own module and host give.
"$wine" "$build/tools/filter-host/filter-host.exe" "$build/QZ_NOISE.dll" run settings input.bmp \
    "$work/built.bmp" </dev/null || fail "run with the build's binaries"
cmp -s output.bmp "$work/built.bmp" || fail "the zip's module gives other pixels than the build's"
cmp -s output.bmp input.bmp && fail "the run left the picture as it was"
[ -z "$(ls settings)" ] || fail "a run wrote settings"
echo "README commands ran; the zip's module gives the build's pixels"
[ "$failures" -eq 0 ]
