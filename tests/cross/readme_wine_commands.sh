#!/usr/bin/env bash
# The README's Wine commands for filter-host, run as written: every line of
# the README that starts with "mkdir " or "WINEPREFIX=", from the top of a
# tree that looks like the source tree (build-win/ is the build, samples/ the
# source's), with no display.
#   readme_wine_commands.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source="$1" build="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$build" "$work/build-win"
ln -s "$source/samples" "$work/samples"
unset DISPLAY WAYLAND_DISPLAY WINEPREFIX
grep -E '^(mkdir |WINEPREFIX=)' "$source/README.md" > "$work/commands.sh"
[ "$(grep -c filter-host "$work/commands.sh")" -ge 2 ] || { echo "no commands found"; exit 1; }
cd "$work"
PATH="$(dirname "$(command -v wine)"):$PATH" timeout 120 bash -euo pipefail commands.sh </dev/null 2>&1
[ -s out/testcard-noise.bmp ] || { echo "no out/testcard-noise.bmp"; exit 1; }
cmp -s out/testcard-noise.bmp samples/testcard.bmp && { echo "unchanged picture"; exit 1; }
echo "the README's commands ran"
