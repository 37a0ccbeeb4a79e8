#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes docs/gimp-dialog.png: GIMP's GEGL tool showing the qz:noise
# operation, the module installed as the README says (copied into the user's
# GEGL plug-in folder, here a throw-away home), GIMP on a virtual X server,
# driven by xdotool as a user clicks. Then applies the filter with its
# defaults, has GIMP write the picture, and checks its pixels against the
# tool's. Installs what it needs on Debian when run as root. The clicks are
# placed for GIMP 2.10's default layout on a 1280 x 900 screen.
#   scripts/screenshot-gimp.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${NATIVE_PACKAGES[@]}" gimp xvfb xdotool imagemagick

output="${1:-docs/gimp-dialog.png}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(jobs_count)" --target qz-noise-gegl qz-noise

work=$(mktemp -d /tmp/qz-gimp-shot.XXXXXX)
mkdir -p "$work/data/gegl-0.4/plug-ins"
cp build/gegl-0.4/qz-noise.so "$work/data/gegl-0.4/plug-ins/"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache" GEGL_SWAP=RAM
unset GEGL_PATH
mkdir -p "$HOME"

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
gimp_pid=
cleanup() {
    [ -n "$gimp_pid" ] && kill "$gimp_pid" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "qz-noise: Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"

cp samples/testcard.png "$work/testcard.png"
gimp -n --no-splash "$work/testcard.png" >"$work/gimp.log" 2>&1 &
gimp_pid=$!

# wait_window NAME: the id of the first window whose name matches, once shown.
wait_window() {
    local id
    for _ in $(seq 120); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.5
    done
    echo "qz-noise: no window \"$1\" appeared; GIMP said: $(tail -3 "$work/gimp.log")" >&2
    return 1
}
# click WINDOW X Y: a left click at X, Y inside the window.
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 1.5; }

# The image window is named after the picture once it has loaded.
main=$(wait_window 'testcard.* GIMP$')
sleep 3
click "$main" 360 13     # Tools
click "$main" 430 167    # GEGL Operation...
tool=$(wait_window '^GEGL Operation$')
click "$tool" 185 61     # the list of operations
# The list is sorted by title, capitals first: Add qz Noise comes second,
# after Absolute. (Another operation picked would fail the pixel check below.)
xdotool key Home
sleep 0.5
xdotool key Down
sleep 0.5
xdotool key Return
xdotool mousemove 0 0    # no brush outline over the canvas
sleep 4                  # the dialog grows and the canvas shows the preview
# The dialog and the canvas beneath it.
eval "$(xdotool getwindowgeometry --shell "$tool")"
import-im6.q16 -window root -crop "$((WIDTH + 180))x$((HEIGHT + 130))+$((X - 10))+$((Y - 10))" +repage "$output"
echo "qz-noise: wrote $output"

click "$tool" 345 331    # OK
sleep 2
click "$main" 18 13      # File
click "$main" 96 324     # Overwrite testcard.png
sleep 2
build/tools/qz-noise/qz-noise -q samples/testcard.png "$work/tool.png"
if cmp -s <(convert-im6.q16 "$work/testcard.png" -depth 8 rgb:-) \
          <(convert-im6.q16 "$work/tool.png" -depth 8 rgb:-); then
    echo "qz-noise: GIMP's pixels are the tool's"
else
    echo "qz-noise: GIMP's pixels differ from the tool's" >&2
    exit 1
fi
