#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes docs/dialog.png, the options dialog as a user sees it: QZ_NOISE.dll
# cross-built, its dialog opened through FilterOption by a small host program
# under Wine's X11 driver on a virtual X server, in a Japanese locale with a
# Japanese font. Installs what it needs on Debian when run as root.
#   scripts/screenshot-dialog.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/windows-env.sh
need_packages "${WINDOWS_PACKAGES[@]}" xvfb fonts-noto-cjk imagemagick
# The dialog's texts are code page 932, which Wine takes from the locale.
need_locale ja_JP.UTF-8

output="${1:-docs/dialog.png}"
work="$PWD/$WINDOWS_BUILD/shot"

build_windows --target dialog_preview
find_wine
wine="$WINE_LOADER" wineserver="$WINE_SERVER"
# A prefix of its own, on Wine's X11 driver: the test prefix runs the null one.
prefix="$PWD/$WINDOWS_BUILD/x11-prefix"
export WINEPREFIX="$prefix" LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8

# The virtual X server picks a free display and tells its number on fd 3.
rm -rf "$work" && mkdir -p "$work"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "qz-noise: Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"

if [ ! -f "$prefix/.qz-x11-ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    # Wine's own Marlett draws the caption's close box; without it in the
    # prefix's font folder the box shows a plain letter r.
    cp /usr/share/wine/fonts/marlett.ttf "$prefix/drive_c/windows/Fonts/"
    # The caption and the dialog font resolve through MS UI Gothic, which is
    # not there: name a Japanese font for it so the caption never falls back
    # on a face without Japanese glyphs.
    for face in "MS UI Gothic" "MS Shell Dlg" "Tahoma"; do
        "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" \
            /d "Noto Sans CJK JP" /f >/dev/null 2>&1
    done
    "$wineserver" -w
    touch "$prefix/.qz-x11-ready"
fi

rect_file=$("$wine" winepath -w "$work/rect.txt" 2>/dev/null)
done_file=$("$wine" winepath -w "$work/done" 2>/dev/null)
program=$("$wine" winepath -w "$PWD/$WINDOWS_BUILD/dialog_preview.exe" 2>/dev/null)
# Without a window manager, the virtual desktop draws frames and captions.
(cd "$WINDOWS_BUILD" && "$wine" explorer /desktop=qz-noise,640x480 "$program" "$rect_file" "$done_file" \
    >"$work/wine.log" 2>&1) &
runner=$!

for _ in $(seq 300); do [ -f "$work/rect.txt" ] && break; sleep 0.2; done
[ -f "$work/rect.txt" ] || { echo "qz-noise: the dialog did not open; see $work/wine.log" >&2; exit 1; }
read -r left top right bottom < <(tr -d '\r' < "$work/rect.txt")
sleep 2  # the X server has the last strokes of the first paint

# The virtual desktop lies at the root window's origin, so screen pixels are
# root pixels. No time stamps: the same dialog gives the same file.
mkdir -p "$(dirname "$output")"
import -display "$DISPLAY" -window root -crop "$((right - left))x$((bottom - top))+$left+$top" \
    +repage -strip -define png:exclude-chunks=date,time "$output"
touch "$work/done"
wait "$runner" || true
echo "qz-noise: wrote $output ($((right - left))x$((bottom - top)))"
