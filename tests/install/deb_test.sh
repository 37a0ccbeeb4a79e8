#!/usr/bin/env bash
# The Debian package `cpack -G DEB` makes of the build: its control fields,
# Depends read from the binaries it holds, its files, and its qz-noise run
# from the package's own tree (dpkg -x), without installing it.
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

"${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
version=$("$build/tools/qz-noise/qz-noise" --version | cut -d' ' -f2)
arch=$(dpkg --print-architecture)
deb=$work/pkg/qz-noise_${version}_$arch.deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/pkg")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qz-noise ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no Maintainer or Description"

# The files, and nothing else: no tests, static libraries or build leftovers.
# The library's folder is the one the build was configured with.
lib=usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
config=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" | tr '[:upper:]' '[:lower:]')
dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sed 's|^\./||' | sort >"$work/files"
cat >"$work/expected" <<EOF
usr/bin/qz-noise
usr/include/qznoise.h
$lib/cmake/qznoise/qznoiseConfig.cmake
$lib/cmake/qznoise/qznoiseConfigVersion.cmake
$lib/cmake/qznoise/qznoiseTargets-${config:-noconfig}.cmake
$lib/cmake/qznoise/qznoiseTargets.cmake
$lib/libqznoise.so
$lib/libqznoise.so.1
$lib/libqznoise.so.$version
$lib/pkgconfig/qznoise.pc
usr/share/bash-completion/completions/qz-noise
usr/share/man/man1/qz-noise.1
EOF
diff -u "$work/expected" "$work/files" >"$work/files.diff" ||
    fail "the package's files differ from the list: $(cat "$work/files.diff")"
[ "$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)" = root/root ] ||
    fail "files not owned by root"
echo "ok: $(basename "$deb"), $(wc -l <"$work/files") files"

root=$work/root
dpkg -x "$deb" "$root"

# Depends names the package of every library the binaries load, as found on
# this machine, with no dependency written by hand beside them.
# owner PATH: the package that holds PATH, asked by every name dpkg may know
# it under (on a merged /usr, /lib and /usr/lib are one folder).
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

depends=$(field Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
for binary in "$root/usr/bin/qz-noise" "$root/$lib/libqznoise.so.$version"; do
    for needed in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(ldconfig -p | awk -v lib="$needed" '$1 == lib && !found { print $NF; found = 1 }')
        [ -n "$path" ] || fail "$needed, which $(basename "$binary") needs, is not on this machine"
        package=$(owner "$path")
        [ -n "$package" ] || fail "no package holds $path"
        grep -qxF "$package" <<<"$depends_names" ||
            fail "Depends ($depends) lacks $package, which holds $needed"
    done
done
grep -qE "(^|, )libpng16-16 \(>= " <<<"$depends" || fail "Depends has no versioned libpng16-16"
# The library's shlibs entry, so that packages built against it depend on it.
dpkg-deb -I "$deb" shlibs | grep -qx "libqznoise 1 qz-noise (>= $version)" ||
    fail "shlibs: $(dpkg-deb -I "$deb" shlibs)"
echo "ok: Depends: $depends"

# The packaged binary runs and gives the build's bytes, and the packaged
# library is the one the loader finds by its SONAME.
tool=$root/usr/bin/qz-noise
[ "$("$tool" --version)" = "qz-noise $version" ] || fail "packaged qz-noise says $("$tool" --version)"
for mode in $("$tool" --list-modes | awk '{ print $2 }'); do
    "$tool" -q --mode "$mode" --strength 80 "$source_dir/samples/testcard.png" "$work/deb-$mode.png"
    "$build/tools/qz-noise/qz-noise" -q --mode "$mode" --strength 80 \
        "$source_dir/samples/testcard.png" "$work/build-$mode.png"
    cmp -s "$work/deb-$mode.png" "$work/build-$mode.png" ||
        fail "the packaged qz-noise gives other bytes in $mode mode"
done
[ "$(readlink "$root/$lib/libqznoise.so.1")" = "libqznoise.so.$version" ] ||
    fail "libqznoise.so.1 points to $(readlink "$root/$lib/libqznoise.so.1")"
echo "ok: the packaged qz-noise runs and gives the build's bytes"
