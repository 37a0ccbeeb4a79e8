#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `cmake --install` into a fresh prefix, then everything there used as its
# users use it: the installed qz-noise, its man page through man, its bash
# completion in bash, and the installed library from a separate CMake project
# (find_package) and from a plain C program built with pkg-config, whose
# pixels must be the installed tool's.
#
# install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qz-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$work/install.log"

# --- What is installed where ----------------------------------------------
libdir=$(dirname "$(find "$prefix" -name libqznoise.so -print -quit)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "no libqznoise.so installed"
example=share/doc/qz_noise/examples/qznoise_example.c
for file in bin/qz-noise share/man/man1/qz-noise.1 share/bash-completion/completions/qz-noise \
            include/qznoise.h "$example"; do
    [ -f "$prefix/$file" ] || fail "$file not installed"
done
for file in libqznoise.so.1 pkgconfig/qznoise.pc cmake/qznoise/qznoiseConfig.cmake \
            cmake/qznoise/qznoiseConfigVersion.cmake cmake/qznoise/qznoiseTargets.cmake; do
    [ -e "$libdir/$file" ] || fail "$libdir/$file not installed"
done
[ -x "$prefix/bin/qz-noise" ] || fail "bin/qz-noise is not executable"
echo "ok: files in place (library in ${libdir#"$prefix"/})"

tool=$prefix/bin/qz-noise
version=$("$tool" --version)
[ "$version" = "qz-noise $("$build/tools/qz-noise/qz-noise" --version | cut -d' ' -f2)" ] ||
    fail "installed tool says '$version'"

# The library's name for the loader, and nothing exported but the API.
soname=$(readelf -d "$libdir/libqznoise.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libqznoise.so.1 ] || fail "SONAME is '$soname'"
exports=$(nm -D --defined-only "$libdir/libqznoise.so" | awk '$2 == "T" || $2 == "D" || $2 == "B" || $2 == "R" { sub(/@.*/, "", $3); print $3 }' | sort | tr '\n' ' ')
[ "$exports" = "qz_noise_draws_per_pixel qz_noise_error_string qz_noise_image qz_noise_jump qz_noise_version " ] ||
    fail "the library exports: $exports"
# The first release's calls keep their version node; later ones have nodes of their own.
versions=$(nm -D --defined-only "$libdir/libqznoise.so" | awk '/ qz_noise_/ { print $3 }' | sort | tr '\n' ' ')
[ "$versions" = "qz_noise_draws_per_pixel@@QZNOISE_1 qz_noise_error_string@@QZNOISE_1.1 qz_noise_image@@QZNOISE_1 qz_noise_jump@@QZNOISE_1 qz_noise_version@@QZNOISE_1 " ] ||
    fail "the library's symbol versions: $versions"
echo "ok: $soname exports only the API"

# --- The man page ------------------------------------------------------
man_page=$prefix/share/man/man1/qz-noise.1
MANWIDTH=80 man --warnings -l "$man_page" >"$work/man.txt" 2>"$work/man.err" ||
    fail "man -l failed: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man -l warns: $(cat "$work/man.err")"
groff -ww -z -man "$man_page" 2>"$work/groff.err" && [ ! -s "$work/groff.err" ] ||
    fail "groff -ww warns: $(cat "$work/groff.err")"
if command -v mandoc >/dev/null; then
    mandoc -Tlint -Wwarning "$man_page" >"$work/mandoc.err" 2>&1 ||
        fail "mandoc -Tlint: $(cat "$work/mandoc.err")"
fi
col -b <"$work/man.txt" >"$work/man-plain.txt"
# Every option the tool's help lists, so that the page keeps up with the tool.
options=$("$tool" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u)
[ -n "$options" ] || fail "no options found in qz-noise --help"
for option in $options; do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" "$work/man-plain.txt" ||
        fail "the man page does not describe $option"
done
for heading in SYNOPSIS OPTIONS "EXIT STATUS" EXAMPLES REPRODUCIBILITY; do
    grep -q "^$heading" "$work/man-plain.txt" || fail "the man page has no $heading section"
done
echo "ok: man page renders without warnings and lists all $(echo "$options" | wc -w) options"

# --- The bash completion -----------------------------------------------
# complete WORD...: what the installed completion offers for the last word,
# completing for the installed tool.
complete_words() {
    (cd "$work" && bash --norc --noprofile -c '
        source "$1" || exit 1
        tool=$2
        shift 2
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        registered=$(complete -p qz-noise) || exit 1
        func=${registered#*-F }
        func=${func%% *}
        "$func" "$tool" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/qz-noise" "$tool" "$@")
}
expect_completion() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@" | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "completing '$*' gives '$got', not '$want'"
}
mkdir -p "$work/settings-a" "$work/settings-b"
touch "$work/settings-file"
expect_completion "--sampling --seed --settings-dir --strength --strip " qz-noise --s
expect_completion "4:2:0 4:2:2 4:4:4 " qz-noise --sampling ""
expect_completion "0 2 " qz-noise --sampling 4 : 2 :
expect_completion "--max-memory --max-pixels --mode " qz-noise -q --m
# The kinds and formats as the tool lists them, "VALUE NAME" and
# "NAME EXTENSION..." a line: those starting with a prefix, sorted.
listed() {  # listed OPTION COLUMN PREFIX [WORD_PREFIX]
    "$tool" "$1" | awk -v c="$2" -v p="$3" -v w="${4:-}" \
        'index($c, p) == 1 { print w $c }' | sort | tr '\n' ' '
}
[ -n "$(listed --list-modes 2 "")" ] && [ -n "$(listed --list-formats 1 "")" ] ||
    fail "qz-noise lists no kinds or no formats"
expect_completion "$(listed --list-modes 2 "")" qz-noise --mode ""
expect_completion "$(listed --list-formats 1 j)" qz-noise --format j
expect_completion "$(listed --list-formats 1 p --format=)" qz-noise --format=p
expect_completion "settings-a settings-b " qz-noise --settings-dir sett
expect_completion "settings-a settings-b settings-file " qz-noise in.png sett
expect_completion "" qz-noise --strength ""
offered=$(complete_words qz-noise - | sort -u)
for option in $options; do
    grep -qx -- "$option" <<<"$offered" || fail "the completion does not offer $option"
done
# bash-completion's own loader finds it under the prefix by the command's name.
loader_found=$(XDG_DATA_DIRS="$prefix/share" bash --norc --noprofile -c '
    . /usr/share/bash-completion/bash_completion && __load_completion qz-noise
    complete -p qz-noise' 2>&1) || fail "bash-completion does not load it: $loader_found"
grep -q -- "-F _qz_noise qz-noise" <<<"$loader_found" || fail "bash-completion loaded: $loader_found"
echo "ok: completion loads in bash and completes options, values and files"

# --- The installed library, as its users build against it --------------
[ -f "$source_dir/samples/testcard.png" ] || fail "no samples/testcard.png"
# Strength 1 adds no noise (spread 0), so this is the sample as a PPM file;
# the second input is a noisy one, with every kind of colour in it.
"$tool" -q --strength 1 "$source_dir/samples/testcard.png" "$work/testcard.ppm"
"$tool" -q --mode brightness --strength 100 "$work/testcard.ppm" "$work/noisy.ppm"

"${CMAKE:-cmake}" -S "$source_dir/tests/install/user_project" -B "$work/user-cmake" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/user-cmake.log" 2>&1 ||
    fail "the user project does not configure: $(cat "$work/user-cmake.log")"
"${CMAKE:-cmake}" --build "$work/user-cmake" >>"$work/user-cmake.log" 2>&1 ||
    fail "the user project does not build: $(cat "$work/user-cmake.log")"
cmake_program=$work/user-cmake/ppm_noise

export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion qznoise)" = "${version#qz-noise }" ] ||
    fail "pkg-config gives version $(pkg-config --modversion qznoise)"
pc_program=$work/ppm_noise_pc
# shellcheck disable=SC2046  # the flags are words
cc -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags qznoise) \
    "$source_dir/tests/install/ppm_noise.c" -o "$pc_program" $(pkg-config --libs qznoise) ||
    fail "the pkg-config build failed"
pc_libdir=$(pkg-config --variable=libdir qznoise)

# The installed example, built as its comment says and run: it checks itself.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$prefix/$example" $(pkg-config --cflags --libs qznoise) \
    -o "$work/qznoise_example" || fail "the installed example does not build"
LD_LIBRARY_PATH=$pc_libdir "$work/qznoise_example" >"$work/example.out" ||
    fail "the installed example fails: $(cat "$work/example.out")"
grep -q "^libqznoise ${version#qz-noise } (built against ${version#qz-noise })$" "$work/example.out" ||
    fail "the installed example says: $(cat "$work/example.out")"
echo "ok: the installed example builds with pkg-config and runs"

# Both programs must run on the installed library, not on the build tree's.
loaded=$(ldd "$cmake_program")
grep -q "libqznoise.so.1 => $libdir/" <<<"$loaded" ||
    fail "the CMake user program does not load the installed library: $loaded"
loaded=$(LD_LIBRARY_PATH=$pc_libdir ldd "$pc_program")
grep -q "libqznoise.so.1 => $pc_libdir/" <<<"$loaded" ||
    fail "the pkg-config user program does not load the installed library: $loaded"

# le32 N: N as 4 little-endian bytes (two's complement).
le32() {
    local v=$(($1 & 0xFFFFFFFF)) i
    for i in 0 8 16 24; do
        printf '\\x%02x' $(((v >> i) & 0xFF))
    done
}
# settings STRENGTH MODE: a settings directory whose file holds those values.
settings() {
    local dir=$work/settings-$1-$2
    mkdir -p "$dir"
    printf "$(le32 "$1")$(le32 "$2")" >"$dir/qz_noise.dat"
    echo "$dir"
}

# The first mode past the listed kinds names none.
no_kind=$("$tool" --list-modes | awk '$1 >= n { n = $1 + 1 } END { print n + 0 }')
runs=0
for input in testcard noisy; do
    # Strength and mode as the dialog sets them, and as only a settings file
    # can hold them: spreads 0, 1 and negative, huge ones, a mode of no kind.
    for setting in "50 0" "100 1" "7 1" "3 0" "-10 0" "-10 1" "1000 1" "-2147483648 0" \
                   "2147483647 1" "50 $no_kind"; do
        read -r strength mode <<<"$setting"
        "$tool" -q --settings-dir "$(settings "$strength" "$mode")" "$work/$input.ppm" "$work/tool.ppm"
        for format in bgr24 rgb24 bgra32 rgba32; do
            "$cmake_program" "$format" "$strength" "$mode" "$work/$input.ppm" "$work/cmake.ppm" >/dev/null
            LD_LIBRARY_PATH=$pc_libdir "$pc_program" "$format" "$strength" "$mode" \
                "$work/$input.ppm" "$work/pc.ppm" >/dev/null
            cmp -s "$work/tool.ppm" "$work/cmake.ppm" ||
                fail "find_package program, $format, $input, strength $strength mode $mode: not the tool's pixels"
            cmp -s "$work/tool.ppm" "$work/pc.ppm" ||
                fail "pkg-config program, $format, $input, strength $strength mode $mode: not the tool's pixels"
            runs=$((runs + 1))
        done
    done
done
# The last run above: a mode of no kind leaves the picture as it was.
cmp -s "$work/noisy.ppm" "$work/tool.ppm" || fail "mode $no_kind changed the picture"
echo "ok: installed library through find_package and pkg-config, $runs runs each, the tool's pixels"
