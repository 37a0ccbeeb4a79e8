# SPDX-License-Identifier: MIT
# Sourced after deps.sh by the scripts that build the Windows side and run it
# under Wine: build-win/ with mingw-w64, Wine in the build's own prefix
# (build-win/wine-prefix, null graphics driver; nothing in the home directory).

WINDOWS_BUILD=${WINDOWS_BUILD:-build-win}
# Without its preloader, wine64 now and then fails to start a program ("failed
# to map the shared user data") when address space randomisation takes the
# range that Windows programs need.
WINDOWS_PACKAGES=(cmake make g++-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32 mingw-w64-tools googletest
                  wine64 wine64-preloader wine fonts-wine)

# build_windows [ARGS...]: configures and builds build-win, passing ARGS to
# cmake --build (such as --target NAME). The build also creates the prefix.
build_windows() {
    need_packages "${WINDOWS_PACKAGES[@]}"
    local native_tool=()
    [ -x build/tools/qz-noise/qz-noise ] &&
        native_tool=(-DQZ_NATIVE_TOOL="$PWD/build/tools/qz-noise/qz-noise")
    cmake -S . -B "$WINDOWS_BUILD" --toolchain cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=Release ${native_tool[@]+"${native_tool[@]}"} >/dev/null
    cmake --build "$WINDOWS_BUILD" -j "$(jobs_count)" "$@"
}

windows_cached() { sed -n "s/^$1:[A-Z]*=//p" "$WINDOWS_BUILD/CMakeCache.txt"; }

# find_wine: WINE_LOADER and WINE_SERVER, the Wine that the build found, and
# the Wine settings of its prefix exported (WINEPREFIX, WINEDEBUG,
# WINEDLLOVERRIDES).
find_wine() {
    WINE_LOADER=$(windows_cached QZ_WINE_LOADER)
    [ -x "$WINE_LOADER" ] || { echo "qz-noise: $WINDOWS_BUILD found no Wine loader" >&2; exit 1; }
    local dir
    dir=$(dirname "$WINE_LOADER")
    WINE_SERVER="$dir/wineserver64"
    [ -x "$WINE_SERVER" ] || WINE_SERVER="$dir/wineserver"
    [ -x "$WINE_SERVER" ] || WINE_SERVER=$(command -v wineserver)
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES
    WINEPREFIX=$(windows_cached QZ_WINE_PREFIX)
    WINEDLLOVERRIDES=$(windows_cached QZ_WINE_DLLOVERRIDES)
}

# start_wine: one Wine server for the rest of the script, told to go when the
# script ends, however it ends. Wine's own service processes start with the
# first program: started here, they hold no pipe of a test runner's open,
# which would keep it waiting for them.
start_wine() {
    find_wine
    # Nothing here needs a display; keep Wine from looking for one.
    unset DISPLAY WAYLAND_DISPLAY
    "$WINE_SERVER" -p 2>/dev/null || true  # one may be running already
    trap '"$WINE_SERVER" -k 2>/dev/null || true' EXIT
    "$WINE_LOADER" cmd.exe /c exit </dev/null >/dev/null 2>&1
}

# wine_run PROGRAM ARGS...: runs a Windows program of the build.
wine_run() { "$WINE_LOADER" "$@" </dev/null; }
