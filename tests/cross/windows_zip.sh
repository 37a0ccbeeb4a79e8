#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The zip for Windows users, made as a user of the build makes it (cpack -G
# ZIP with the build's configuration) and then opened: exactly the files
# listed; the DLL and filter-host stripped of their symbol table and debug
# sections but naming the debug file that stays in the build; README.txt and
# LICENSE.txt as Notepad reads them (CRLF line ends, README.txt with a UTF-8
# byte-order mark); and README.txt's filter-host commands run as written in
# the unpacked folder, on the sample picture the zip holds (under Wine, in
# the build's prefix).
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
wanted=$(printf "$folder/%s\n" QZ_NOISE.dll README.txt LICENSE.txt filter-host.exe testcard.bmp | sort)
[ "$listed" = "$wanted" ] || fail "the zip holds:
$listed
instead of:
$wanted"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
unpacked="$work/unpacked/$folder"

# windows_text FILE SOURCE BOM: FILE is SOURCE with CRLF line ends, and starts
# with a UTF-8 byte-order mark when BOM is "bom".
windows_text() {
    local file="$1" source="$2" bom="$3" head
    head=$(head -c 3 "$file" | od -An -tx1 | tr -d ' ')
    if [ "$bom" = bom ]; then
        [ "$head" = efbbbf ] || fail "$(basename "$file") starts with $head, not a UTF-8 byte-order mark"
    else
        [ "$head" != efbbbf ] || fail "$(basename "$file") starts with a byte-order mark"
    fi
    # Every line ends in CR LF, the last one too; none holds a CR of its own.
    local lines crlf
    lines=$(tail -c +"$([ "$bom" = bom ] && echo 4 || echo 1)" "$file" | LC_ALL=C awk 'END { print NR }')
    crlf=$(LC_ALL=C grep -c $'\r$' "$file" || true)
    [ "$lines" = "$crlf" ] || fail "$(basename "$file"): $crlf of $lines lines end in CR LF"
    [ "$(tail -c 2 "$file" | od -An -tx1 | tr -d ' ')" = 0d0a ] ||
        fail "$(basename "$file") does not end with CR LF"
    [ "$(LC_ALL=C tr -cd '\r' <"$file" | wc -c)" = "$crlf" ] || fail "$(basename "$file") has a CR inside a line"
    # And the text is the source's.
    tail -c +"$([ "$bom" = bom ] && echo 4 || echo 1)" "$file" | tr -d '\r' >"$work/text"
    cmp -s "$work/text" "$source" || fail "$(basename "$file") is not $(basename "$source") with CRLF line ends"
}
windows_text "$unpacked/README.txt" "$source/docs/README-windows.txt" bom
windows_text "$unpacked/LICENSE.txt" "$source/LICENSE" no-bom
grep -q "MIT" "$unpacked/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"
cmp -s "$unpacked/testcard.bmp" "$source/samples/testcard.bmp" || fail "testcard.bmp is not the sample"

for file in QZ_NOISE.dll filter-host.exe; do
    headers=$("$objdump" -h "$unpacked/$file")
    if grep -q ' \.debug_' <<<"$headers"; then
        fail "$file in the zip has debug sections: $(grep -o '\.debug_[a-z_]*' <<<"$headers" | tr '\n' ' ')"
    fi
    grep -q ' \.gnu_debuglink ' <<<"$headers" || fail "$file names no debug file"
    grep -q 'file format pei-x86-64' <<<"$headers" || fail "$file is not a 64-bit PE file"
    # No COFF symbol table.
    "$objdump" -t "$unpacked/$file" | grep -qx 'no symbols' ||
        fail "$file in the zip has a symbol table of $("$objdump" -t "$unpacked/$file" | grep -c '^\[') symbols"
    debug="$build/release/$file.debug"
    if [ ! -f "$debug" ] || ! "$objdump" -h "$debug" | grep -q ' \.debug_info '; then
        fail "no debug information in $debug"
    fi
    # The link names the file beside the stripped binary in the build.
    "$objcopy" --dump-section .gnu_debuglink="$work/link" "$unpacked/$file" "$work/scratch" &&
        grep -aq "$file.debug" "$work/link" ||
        fail "$file's debug link does not name $file.debug"
    echo "$file: $(stat -c %s "$unpacked/$file") bytes stripped, $(stat -c %s "$debug") of debug information in the build"
done

# README.txt's commands as written, with Wine in front, in the unpacked
# folder: each indented line that starts with mkdir or filter-host.exe, but
# the dialog's, which needs someone at a display.
tr -d '\r' <"$unpacked/README.txt" | sed -n 's/^    \(mkdir .*\|filter-host\.exe .*\)$/\1/p' |
    grep -v ' options ' >"$work/commands"
grep -q ' run ' "$work/commands" && grep -q ' title$' "$work/commands" && grep -qx 'mkdir settings' "$work/commands" ||
    fail "README.txt's commands are not the ones this test knows: $(cat "$work/commands")"
cd "$unpacked"
while read -r command args; do
    case "$command" in
    mkdir) mkdir $args ;;
    filter-host.exe)
        # shellcheck disable=SC2086  # the README's words
        "$wine" filter-host.exe $args </dev/null >"$work/said" || fail "README.txt's '$command $args' failed"
        [ "${args##* }" != title ] || title=$(head -1 "$work/said" | tr -d '\r') ;;
    esac
done <"$work/commands"
[ "${title:-}" = "ノイズ付加" ] || fail "title from the zip: '${title:-}'"
output=$(sed -n 's/.* run [^ ]* [^ ]* \([^ ]*\)$/\1/p' "$work/commands")
[ -s "$output" ] || fail "README.txt's run wrote no $output"
# The same pixels as the build's own module and host give.
"$wine" "$build/tools/filter-host/filter-host.exe" "$build/QZ_NOISE.dll" run settings testcard.bmp \
    "$work/built.bmp" </dev/null || fail "run with the build's binaries"
cmp -s "$output" "$work/built.bmp" || fail "the zip's module gives other pixels than the build's"
cmp -s "$output" testcard.bmp && fail "the run left the picture as it was"
[ -z "$(ls settings)" ] || fail "a run wrote settings"
echo "README.txt's commands ran; the zip's module gives the build's pixels"
[ "$failures" -eq 0 ]
