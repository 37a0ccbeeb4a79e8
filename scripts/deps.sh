# SPDX-License-Identifier: MIT
# Sourced by the other scripts: installs missing Debian packages.
# need_packages PKG...: installs those not yet installed, with apt-get when
# running as root; otherwise says which are missing and stops.
need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "qz-noise: missing packages: ${missing[*]}" >&2
        echo "qz-noise: install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    # apt's own lines go to standard error: on a fresh machine the first run
    # downloads several hundred megabytes, which should not look like a hang.
    echo "qz-noise: installing ${missing[*]}" >&2
    if [ -z "${QZ_APT_UPDATED:-}" ]; then
        apt-get update >&2
        export QZ_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

# Packages of the native build, its tool and its tests.
# dpkg-dev, debhelper, lintian and the Build-Depends of debian/control
# (libjpeg-dev, zlib1g-dev, nettle-dev among them): the Debian packages the
# tests build and check; man-db and bash-completion: the tests of the man
# page and of the completion; libgegl-dev and gegl: the qz:noise GEGL
# operation and the gegl command its tests run; imagemagick: an independent
# reader of the PNG files the tool writes (and writer of RLE BMPs, which
# Pillow, below, reads back); nettle-dev: MD5, which names a JPEG's extended
# XMP; libdeflate-dev and libisal-dev: TIFF's strips compressed, PNG's image
# data inflated; libheif-examples, libjxl-tools and giflib-tools:
# HEIF's, JPEG XL's and GIF's own tools, which make the tests' files and read
# the tool's.
NATIVE_PACKAGES=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev libpng-dev libjpeg62-turbo-dev
                 libtiff-dev libwebp-dev libdeflate-dev libisal-dev libimage-exiftool-perl libtiff-tools webp
                 dpkg-dev file man-db bash-completion libgegl-dev gegl imagemagick
                 debhelper lintian libjpeg-dev zlib1g-dev nettle-dev
                 libheif-dev libjxl-dev libgif-dev libheif-examples libjxl-tools giflib-tools)
# The qznoise Python package, its pip install into a venv, and its tests
# (Pillow, pytest, Dask's distributed scheduler).
NATIVE_PACKAGES+=(python3-dev python3-numpy pybind11-dev python3-pip python3-setuptools python3-venv
                  python3-pil python3-pytest python3-dask python3-distributed)

# What bench/tool-speed.sh runs beside qz-noise: the other tools and
# /usr/bin/time for their peak memory.
BENCH_PACKAGES=(time imagemagick graphicsmagick libvips-tools)
# What bench/python-speed.sh sets the qznoise package beside.
PYTHON_BENCH_PACKAGES=(python3-skimage python3-opencv)

# The clang of the fuzz targets (libFuzzer and its sanitizers come with it).
CLANG_VERSION=14
FUZZ_PACKAGES=("clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev")

jobs_count() { nproc 2>/dev/null || echo 2; }

# need_locale NAME: makes sure the locale NAME (such as ja_JP.UTF-8) exists;
# the dialog's tests run Wine under it, so that its ANSI code page is 932.
need_locale() {
    local name="$1" pattern
    pattern=$(printf '%s' "$name" | sed 's/\./\\./; s/UTF-8/utf-\\?8/I')
    locale -a 2>/dev/null | grep -qix "$pattern" && return 0
    need_packages locales
    if [ "$(id -u)" -ne 0 ]; then
        echo "qz-noise: the locale $name is missing: add it to /etc/locale.gen and run locale-gen" >&2
        exit 1
    fi
    grep -qx "$name UTF-8" /etc/locale.gen 2>/dev/null || echo "$name UTF-8" >> /etc/locale.gen
    locale-gen >/dev/null
}
