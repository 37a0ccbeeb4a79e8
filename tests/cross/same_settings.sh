#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The same settings everywhere: whatever stands at qz_noise.dat in a settings
# folder (a short file, a folder, a FIFO, a device, a dangling link, a file it
# may not read), the native qz-noise --settings-dir and QZ_NOISE.dll under
# Wine read the same strength and mode from it, so they write byte-identical
# files.
#   same_settings.sh WINE FILTER_HOST_EXE DLL IMAGE.bmp [NATIVE_QZ_NOISE]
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

entry() {  # entry NAME: the settings folder NAME, holding what NAME says
    local dir="$work/$1"
    mkdir -p "$dir"
    case "$1" in
        eight) printf '\x25\x00\x00\x00\x01\x00\x00\x00' > "$dir/qz_noise.dat" ;;
        twelve) printf '\x40\x00\x00\x00\x01\x00\x00\x00\x09\x09\x09\x09' > "$dir/qz_noise.dat" ;;
        short) printf '\x14\x00\x00\x00' > "$dir/qz_noise.dat" ;;
        empty) : > "$dir/qz_noise.dat" ;;
        missing) ;;
        folder) mkdir "$dir/qz_noise.dat" ;;
        fifo) mkfifo "$dir/qz_noise.dat" ;;
        zero) ln -s /dev/zero "$dir/qz_noise.dat" ;;
        null) ln -s /dev/null "$dir/qz_noise.dat" ;;
        dangling) ln -s "$work/gone" "$dir/qz_noise.dat" ;;
        unreadable)  # as root both still read it; as anyone else neither can
            printf '\x0a\x00\x00\x00\x01\x00\x00\x00' > "$dir/qz_noise.dat"
            chmod 000 "$dir/qz_noise.dat" ;;
    esac
}

failures=0
for name in eight twelve short empty missing folder fifo zero null dangling unreadable; do
    entry "$name"
    dir="$work/$name"
    # A reader that waited for the FIFO's writer would wait for ever.
    timeout 120 "$wine" "$host" "$dll" run "$(winepath -w "$dir")" "$image" "$work/$name-dll.bmp" \
        </dev/null
    timeout 60 "$tool" -q --settings-dir "$dir" "$image" "$work/$name-native.bmp" </dev/null
    if cmp -s "$work/$name-dll.bmp" "$work/$name-native.bmp"; then
        echo "same pixels: qz_noise.dat $name"
    else
        echo "DIFFERENT: qz_noise.dat $name"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
