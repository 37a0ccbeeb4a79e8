#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages as a user makes them, from a copy of the source tree
# (`dpkg-buildpackage -us -uc -b`, so the tree itself stays clean): lintian
# on every binary package, with no error and no warning; each package's
# files and control fields; and all of them unpacked into a scratch root
# (dpkg -x), where the tool runs and gives the build's bytes, a program finds
# the library through the packaged CMake and pkg-config files, and GEGL finds
# the module in its own plug-in folder.
#
# deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qz-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- Build, from a copy of the tracked and new files ---------------------
tree=$work/qz-noise
mkdir "$tree"
if git -C "$source_dir" rev-parse --show-toplevel >/dev/null 2>&1; then
    # Tracked files and new ones not ignored; a tracked file deleted in the
    # tree stays out, as it would be in the next commit.
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard) |
        tar -C "$source_dir" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$tree" -xf -
else
    (cd "$source_dir" && find . -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name out ! -name .git \
        -exec cp -a -t "$tree" {} +)
fi
[ -f "$tree/debian/control" ] || fail "no debian/control copied from $source_dir"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
# The symbols file must name every call the library exports, new ones too:
# dpkg-gensymbols, which only warns by default, fails the build here.
(cd "$tree" && DPKG_GENSYMBOLS_CHECK_LEVEL=4 dpkg-buildpackage -us -uc -b -J"$jobs") >"$work/build.log" 2>&1 ||
    fail "dpkg-buildpackage failed: $(grep -A20 'dpkg-gensymbols: error' "$work/build.log" || tail -30 "$work/build.log")"

version=$(cd "$tree" && dpkg-parsechangelog -S Version)
[ "qz-noise $version" = "$("$build/tools/qz-noise/qz-noise" --version)" ] ||
    fail "debian/changelog's version $version is not the tool's: $("$build/tools/qz-noise/qz-noise" --version)"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages="qz-noise libqznoise1 libqznoise-dev gegl-qz-noise"
for package in $packages; do
    [ -f "$work/${package}_${version}_$arch.deb" ] ||
        fail "no ${package}_${version}_$arch.deb: $(cd "$work" && ls -- *.deb)"
done
built=$(cd "$work" && ls -- *.deb | grep -v -- '-dbgsym_' | sed 's/_.*//' | sort | tr '\n' ' ')
[ "$built" = "$(tr ' ' '\n' <<<"$packages" | sort | tr '\n' ' ')" ] || fail "built: $built"
echo "ok: dpkg-buildpackage made $packages"

deb() { echo "$work/${1}_${version}_$arch.deb"; }

# --- lintian: nothing above information ----------------------------------
for package in $packages; do
    status=0
    lintian --fail-on error,warning --tag-display-limit 0 "$(deb "$package")" \
        >"$work/lintian-$package.txt" 2>&1 || status=$?
    [ "$status" -eq 0 ] && ! grep -qE '^[EW]: ' "$work/lintian-$package.txt" ||
        fail "lintian on $package (status $status): $(cat "$work/lintian-$package.txt")"
done
echo "ok: lintian finds no error and no warning in any package"

# --- Each package's files ---------------------------------------------
# files PACKAGE: the paths of the package's files and links, sorted.
files() {
    dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ { sub(/ -> .*/, ""); print $6 }' | sed 's|^\./||' | sort
}
lib=usr/lib/$multiarch
plugins=$(pkg-config --variable=pluginsdir gegl-0.4)
expect_files() {
    local package=$1
    shift
    printf '%s\n' "$@" "usr/share/doc/$package/changelog.gz" "usr/share/doc/$package/copyright" |
        sort >"$work/expected"
    files "$package" >"$work/files"
    diff -u "$work/expected" "$work/files" >"$work/files.diff" ||
        fail "$package's files differ from the list: $(cat "$work/files.diff")"
}
expect_files qz-noise usr/bin/qz-noise usr/share/man/man1/qz-noise.1.gz \
    usr/share/bash-completion/completions/qz-noise
expect_files libqznoise1 "$lib/libqznoise.so.1" "$lib/libqznoise.so.$version"
expect_files libqznoise-dev usr/include/qznoise.h "$lib/libqznoise.so" "$lib/pkgconfig/qznoise.pc" \
    "$lib/cmake/qznoise/qznoiseConfig.cmake" "$lib/cmake/qznoise/qznoiseConfigVersion.cmake" \
    "$lib/cmake/qznoise/qznoiseTargets.cmake" "$lib/cmake/qznoise/qznoiseTargets-none.cmake" \
    usr/share/doc/libqznoise-dev/examples/qznoise_example.c
expect_files gegl-qz-noise "${plugins#/}/qz-noise.so"
for package in $packages; do
    [ "$(dpkg-deb -c "$(deb "$package")" | awk '{ print $2 }' | sort -u)" = root/root ] ||
        fail "$package has files not owned by root"
    # The licence, in the machine-readable form Debian reads.
    dpkg-deb --fsys-tarfile "$(deb "$package")" |
        tar -xOf - "./usr/share/doc/$package/copyright" >"$work/copyright"
    grep -qx 'License: Expat' "$work/copyright" && grep -qx 'Copyright: 2026 the qz-noise authors' "$work/copyright" ||
        fail "$package's copyright file: $(cat "$work/copyright")"
done
echo "ok: every package holds its files and its copyright"

# --- Control fields -----------------------------------------------------
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for package in $packages; do
    [ "$(field "$package" Version)" = "$version" ] || fail "$package Version: $(field "$package" Version)"
    maintainer=$(field "$package" Maintainer)
    grep -qE '^[^<]+ <[^@ ]+@[a-z0-9-]+(\.[a-z0-9-]+)+>$' <<<"$maintainer" && ! grep -q localhost <<<"$maintainer" ||
        fail "$package's maintainer: $maintainer"
done
grep -qE "(^|, )libqznoise1 \(= $version\)" <<<"$(field libqznoise-dev Depends)" ||
    fail "libqznoise-dev Depends: $(field libqznoise-dev Depends)"
[ "$(field libqznoise1 Multi-Arch)" = same ] && [ "$(field libqznoise-dev Multi-Arch)" = same ] ||
    fail "the library's packages are not Multi-Arch: same"
# The shared library: ldconfig through dpkg's trigger, a shlibs entry and a
# symbols file naming every call the library exports, so that packages built
# against it depend on the version they need.
dpkg-deb -I "$(deb libqznoise1)" triggers | grep -qx 'activate-noawait ldconfig' ||
    fail "libqznoise1 triggers: $(dpkg-deb -I "$(deb libqznoise1)" triggers 2>&1)"
dpkg-deb -I "$(deb libqznoise1)" shlibs | grep -qE "^libqznoise 1 libqznoise1( \(>= [0-9.]+\))?$" ||
    fail "libqznoise1 shlibs: $(dpkg-deb -I "$(deb libqznoise1)" shlibs)"
dpkg-deb -I "$(deb libqznoise1)" symbols >"$work/symbols"
for package in qz-noise libqznoise1 gegl-qz-noise; do
    for script in postinst postrm; do
        if dpkg-deb -I "$(deb "$package")" "$script" >"$work/script" 2>/dev/null; then
            ! grep -q ldconfig "$work/script" || fail "$package's $script runs ldconfig by hand"
        fi
    done
done
echo "ok: control fields, the ldconfig trigger, shlibs and symbols"

# --- Unpacked into a scratch root -------------------------------------
root=$work/root
for package in $packages; do
    dpkg -x "$(deb "$package")" "$root"
done
exported=$(nm -D --defined-only "$root/$lib/libqznoise.so.1" | awk '$2 ~ /^[TDBR]$/ { print $3 }' | sort)
[ -n "$exported" ] || fail "the packaged library exports nothing"
for symbol in $exported; do
    grep -qE "^ ${symbol%%@*}@" "$work/symbols" || fail "the symbols file lacks $symbol: $(cat "$work/symbols")"
done
# Depends names the package of every library that the binaries load, as
# found on this machine.
owner() {
    local path candidate package
    for path in "$1" "$(readlink -f "$1")"; do
        for candidate in "$path" "${path#/usr}" "/usr$path"; do
            package=$(dpkg -S "$candidate" 2>/dev/null | grep -v '^diversion' | head -1 | cut -d: -f1) || true
            [ -n "$package" ] && echo "$package" && return 0
        done
    done
    return 0
}
for check in "qz-noise usr/bin/qz-noise" "libqznoise1 $lib/libqznoise.so.$version" \
             "gegl-qz-noise ${plugins#/}/qz-noise.so"; do
    read -r package binary <<<"$check"
    depends_names=$(field "$package" Depends | tr ',' '\n' | awk '{ print $1 }')
    for needed in $(readelf -d "$root/$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(ldconfig -p | awk -v lib="$needed" '$1 == lib && !found { print $NF; found = 1 }')
        [ -n "$path" ] || fail "$needed, which $binary needs, is not on this machine"
        owner=$(owner "$path")
        [ -n "$owner" ] || fail "no package holds $path"
        grep -qxF "$owner" <<<"$depends_names" ||
            fail "$package's Depends ($(field "$package" Depends)) lacks $owner, which holds $needed"
    done
done
echo "ok: Depends of every binary package, and the symbols of every exported call"

# The packaged tool runs and gives the build's bytes.
tool=$root/usr/bin/qz-noise
[ "$("$tool" --version)" = "qz-noise $version" ] || fail "packaged qz-noise says $("$tool" --version)"
for mode in $("$tool" --list-modes | awk '{ print $2 }'); do
    "$tool" -q --mode "$mode" --strength 80 "$source_dir/samples/testcard.png" "$work/deb-$mode.png"
    "$build/tools/qz-noise/qz-noise" -q --mode "$mode" --strength 80 \
        "$source_dir/samples/testcard.png" "$work/build-$mode.png"
    cmp -s "$work/deb-$mode.png" "$work/build-$mode.png" ||
        fail "the packaged qz-noise gives other bytes in $mode mode"
done
zcat "$root/usr/share/man/man1/qz-noise.1.gz" | grep -q '^\.TH QZ-NOISE 1' || fail "the man page is not qz-noise(1)"
echo "ok: the packaged qz-noise runs and gives the build's bytes"

# pkg-config: plain paths under the package's prefix, which pkg-config sees
# as the system's folders and leaves out of the flags.
pc=$root/$lib/pkgconfig/qznoise.pc
grep -qx 'prefix=/usr' "$pc" && grep -qx 'includedir=${prefix}/include' "$pc" &&
    grep -qx "libdir=\${prefix}/lib/$multiarch" "$pc" || fail "qznoise.pc: $(cat "$pc")"
cflags=$(PKG_CONFIG_LIBDIR=$root/$lib/pkgconfig pkg-config --cflags qznoise)
libs=$(PKG_CONFIG_LIBDIR=$root/$lib/pkgconfig pkg-config --libs qznoise)
[ -z "${cflags// /}" ] && [ "$(echo $libs)" = -lqznoise ] ||
    fail "pkg-config gives '$cflags' and '$libs' instead of '' and '-lqznoise'"
# The CMake package from the root, in a program whose pixels are the tool's.
"$tool" -q --strength 1 "$source_dir/samples/testcard.png" "$work/testcard.ppm"
"$tool" -q --mode brightness --strength 90 "$work/testcard.ppm" "$work/tool.ppm"
cmake -S "$source_dir/tests/install/user_project" -B "$work/user" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_BUILD_TYPE=Release >"$work/user.log" 2>&1 && cmake --build "$work/user" >>"$work/user.log" 2>&1 ||
    fail "a program does not build against the packaged library: $(tail -20 "$work/user.log")"
ldd "$work/user/ppm_noise" | grep -q "libqznoise.so.1 => $root/$lib/" ||
    fail "the program does not load the packaged library: $(ldd "$work/user/ppm_noise")"
"$work/user/ppm_noise" rgb24 90 1 "$work/testcard.ppm" "$work/user.ppm" >/dev/null
cmp -s "$work/tool.ppm" "$work/user.ppm" || fail "the program on the packaged library gives other pixels than the tool"
echo "ok: a program builds with the packaged CMake files and gives the tool's pixels"

# GEGL finds the module where the package puts it, GEGL's own plug-in folder.
GEGL_PATH=$root$plugins gegl --list-all 2>/dev/null | grep -qx 'qz:noise' ||
    fail "gegl --list-all does not list qz:noise from $plugins"
echo "ok: GEGL lists qz:noise from $plugins"
