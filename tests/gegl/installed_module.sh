#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The module as a user installs it: `cmake --install` puts it in GEGL's
# plug-in folder under the prefix, and that one file, copied into the user's
# own plug-in folder (where GIMP's GEGL looks too), gives the `gegl` command
# the operation with no GEGL_PATH at all.
# usage: installed_module.sh BUILD_DIR LIBDIR GEGL_EXE QZ_NOISE_EXE PICTURE.png
set -euo pipefail
build="$1" libdir="$2" gegl="$3" tool="$4" picture="$5"
work=$(mktemp -d /tmp/qz-gegl-install.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" --component gegl >/dev/null
module="$work/prefix/$libdir/gegl-0.4/qz-noise.so"
[ -f "$module" ] || { echo "not installed: $module" >&2; exit 1; }

mkdir -p "$work/data/gegl-0.4/plug-ins"
cp "$module" "$work/data/gegl-0.4/plug-ins/"
unset GEGL_PATH
export XDG_DATA_HOME="$work/data" GEGL_SWAP=RAM
"$gegl" --exists qz:noise
"$gegl" "$picture" -- qz:noise strength=80 mode=brightness \
    gegl:ppm-save path="$work/gegl.ppm" bitdepth=8
"$tool" -q --strength 80 --mode brightness "$picture" "$work/tool.ppm"

# Binary PPM from both: three header lines, then the same pixel bytes.
if ! cmp -s <(tail -n +4 "$work/gegl.ppm") <(tail -n +4 "$work/tool.ppm"); then
    echo "the installed module's pixels differ from the tool's" >&2
    exit 1
fi
echo "installed module: same pixels as the tool"
