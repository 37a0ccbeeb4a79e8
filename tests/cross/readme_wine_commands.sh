#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's Wine commands for filter-host, run as written: every fenced
# block of the README with a line that starts with "WINEPREFIX=", whole and
# in order, from the top of a tree that looks like the source tree
# (build-win/ is the build, samples/ the source's), with no display.
#   readme_wine_commands.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source="$1" build="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$build" "$work/build-win"
ln -s "$source/samples" "$work/samples"
unset DISPLAY WAYLAND_DISPLAY WINEPREFIX
awk '/^```/ { if (inside) { if (wine) printf "%s", block; inside = 0 } else { inside = 1; block = ""; wine = 0 }; next }
     inside { block = block $0 "\n"; if ($0 ~ /^WINEPREFIX=/) wine = 1 }' "$source/README.md" > "$work/commands.sh"
[ "$(grep -c filter-host "$work/commands.sh")" -ge 2 ] || { echo "no commands found"; exit 1; }
# Wine's own notes stay off the user's terminal.
if grep '^WINEPREFIX=' "$work/commands.sh" | grep -v 'WINEDEBUG=-all'; then
    echo "a Wine command without WINEDEBUG=-all"; exit 1
fi
cd "$work"
PATH="$(dirname "$(command -v wine)"):$PATH" timeout 120 bash -euo pipefail commands.sh </dev/null 2>&1
[ -s out/testcard-noise.bmp ] || { echo "no out/testcard-noise.bmp"; exit 1; }
cmp -s out/testcard-noise.bmp samples/testcard.bmp && { echo "unchanged picture"; exit 1; }
echo "the README's commands ran"
