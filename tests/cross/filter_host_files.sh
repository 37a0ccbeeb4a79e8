#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# filter-host.exe's files under Wine, with what only the Unix side can set up:
# inputs that are not BMP files or are far too large (Z:\dev\zero, a sparse
# file), a link planted where a fixed temporary name would be, runs racing to
# one output, and a prefix whose graphics driver has no display to use.
#   filter_host_files.sh WINE FILTER_HOST_EXE DLL IMAGE.bmp
# WINEPREFIX is the build's prefix (null graphics driver).
set -euo pipefail
wine="$1" host="$2" dll="$3" image="$4"
work=$(mktemp -d)
nodisplay="$work/prefix-without-display"
cleanup() {
    [ -d "$nodisplay" ] && WINEPREFIX="$nodisplay" "$(dirname "$wine")/wineserver" -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# Wine maps Z: to /.
win() { printf 'Z:%s' "${1//\//\\}"; }
run() { timeout 60 "$wine" "$host" "$dll" run "$(win "$work")" "$@" </dev/null 2>&1; }

# Inputs refused at once, with what they are.
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR' > "$work/picture.png"
truncate -s 3G "$work/huge.bmp"
printf 'BM' | dd of="$work/huge.bmp" conv=notrunc status=none
for input in 'Z:\dev\zero' "$(win "$work/picture.png")" "$(win "$work/huge.bmp")"; do
    case "$input" in *huge*) want="file too large" ;; *) want="not a BMP file" ;; esac
    status=0
    out=$(run "$input" "$(win "$work/refused.bmp")") || status=$?
    if [ "$status" -ne 1 ] || [[ "$out" != *"$want"* ]]; then
        fail "$input: exit $status, '$out' (wanted exit 1 and '$want')"
    else
        echo "refused: $input: $out"
    fi
done
[ -e "$work/refused.bmp" ] && fail "a refused run left an output"
rm -f "$work/huge.bmp"

# A picture past the pixel limit (10001 x 10000 1-bit pixels, the rows a
# sparse 12 MB) is refused for what it is, and filter-host, which has no
# options, names none.
printf 'BM\x7e\x0a\xbf\0\0\0\0\0\x3e\0\0\0(\0\0\0\x11\x27\0\0\x10\x27\0\0\1\0\1\0' > "$work/wide.bmp"
printf '\0\0\0\0\0\0\0\0\x13\x0b\0\0\x13\x0b\0\0\2\0\0\0\0\0\0\0\0\0\0\0\xff\xff\xff\0' >> "$work/wide.bmp"
truncate -s 12520062 "$work/wide.bmp"
status=0
out=$(run "$(win "$work/wide.bmp")" "$(win "$work/refused.bmp")") || status=$?
want="image too large: 10001 x 10000 pixels, limit 100000000 pixels"
if [ "$status" -ne 1 ] || [[ "$out" != *"$want"* ]] || [[ "$out" == *--max* ]]; then
    fail "wide.bmp: exit $status, '$out' (wanted exit 1 and '$want', no option)"
else
    echo "refused: wide.bmp: $out"
fi
rm -f "$work/wide.bmp"

# The reference output, then a link planted where the fixed name once was.
run "$(win "$image")" "$(win "$work/reference.bmp")" >/dev/null || fail "the reference run"
echo "not to be touched" > "$work/victim"
ln -s "$work/victim" "$work/out.bmp.part"
run "$(win "$image")" "$(win "$work/out.bmp")" >/dev/null || fail "run beside a planted link"
cmp -s "$work/out.bmp" "$work/reference.bmp" || fail "output beside a planted link differs"
[ "$(cat "$work/victim")" = "not to be touched" ] || fail "written through the planted link"
[ -L "$work/out.bmp.part" ] || fail "the planted link was moved"
echo "planted link left alone"

# Runs at once to one output, beside another run's temporary file under the
# once fixed name: each completes, the output is whole, the other file stays.
echo "another run's" > "$work/shared.bmp.part"
pids=()
for _ in 1 2 3 4 5 6; do
    run "$(win "$image")" "$(win "$work/shared.bmp")" >"$work/race.$_" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a racing run failed: $(cat "$work"/race.*)"; done
cmp -s "$work/shared.bmp" "$work/reference.bmp" || fail "the raced output differs"
[ "$(cat "$work/shared.bmp.part")" = "another run's" ] || fail "another run's file was taken"
leftovers=$(find "$work" -name '*.part' ! -name out.bmp.part ! -name shared.bmp.part)
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
echo "racing runs: one whole output"

# Streams through a FIFO, which no size tells: "BM" and zeros is no BMP
# file, and a header asking for more than the limit is refused, both after
# the first bytes; a whole file followed by more is read as far as its
# rows go. None of them is read on to the limit.
fifo="$work/stream.bmp"
header_of() {  # WIDTH HEIGHT: a 24-bit uncompressed BMP header
    python3 -c 'import struct, sys
w, h = int(sys.argv[1]), int(sys.argv[2])
sys.stdout.buffer.write(b"BM" + struct.pack("<IHHI", 0, 0, 0, 54) +
    struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, 0, 0, 0, 0, 0))' "$1" "$2"
}
for feed in zeros huge-header whole-then-more; do
    rm -f "$fifo"
    mkfifo "$fifo"
    case "$feed" in
        zeros) { printf 'BM'; head -c 3000000000 /dev/zero; } > "$fifo" 2>/dev/null &
               want="not a BMP file" ;;
        huge-header) { header_of 30000 30000; head -c 3000000000 /dev/zero; } > "$fifo" 2>/dev/null &
                     want="file too large" ;;
        whole-then-more) { cat "$image"; head -c 3000000000 /dev/zero; } > "$fifo" 2>/dev/null &
                         want="" ;;
    esac
    feeder=$!
    status=0
    out=$(run "$(win "$fifo")" "$(win "$work/streamed.bmp")") || status=$?
    kill "$feeder" 2>/dev/null || true
    wait "$feeder" 2>/dev/null || true
    if [ -z "$want" ]; then
        if [ "$status" -ne 0 ] || ! cmp -s "$work/streamed.bmp" "$work/reference.bmp"; then
            fail "stream $feed: exit $status, '$out' (wanted the reference output)"
        else
            echo "stream $feed: read as far as its rows"
        fi
    elif [ "$status" -ne 1 ] || [[ "$out" != *"$want"* ]]; then
        fail "stream $feed: exit $status, '$out' (wanted exit 1 and '$want')"
    else
        echo "stream $feed: $out"
    fi
done
rm -f "$fifo" "$work/streamed.bmp"

# A prefix like the build's but with Wine's usual graphics driver and no
# display: registry of its own, the build prefix's drive C.
mkdir -p "$nodisplay/dosdevices"
cp "$WINEPREFIX/system.reg" "$WINEPREFIX/userdef.reg" "$WINEPREFIX/.update-timestamp" "$nodisplay/"
grep -v '^"Graphics"=' "$WINEPREFIX/user.reg" > "$nodisplay/user.reg"
ln -s "$WINEPREFIX/drive_c" "$nodisplay/drive_c"
ln -s ../drive_c "$nodisplay/dosdevices/c:"
ln -s / "$nodisplay/dosdevices/z:"
export WINEPREFIX="$nodisplay"
run "$(win "$image")" "$(win "$work/headless.bmp")" >/dev/null || fail "run without a display"
cmp -s "$work/headless.bmp" "$work/reference.bmp" || fail "output without a display differs"
mkdir "$work/settings"
status=0
out=$(timeout 60 "$wine" "$host" "$dll" options "$(win "$work/settings")" </dev/null 2>&1) || status=$?
if [ "$status" -ne 1 ] || [[ "$out" != *"no display"* ]] || [[ "$out" != *DISPLAY* ]] ||
   [[ "$out" != *"null graphics driver"* ]]; then
    fail "options without a display: exit $status, '$out'"
fi
[ -e "$work/settings/qz_noise.dat" ] && fail "options without a display saved the settings"
echo "without a display: run works; options says: $out"

[ "$failures" -eq 0 ]
