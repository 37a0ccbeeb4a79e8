#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the reference checksums of testdata_walk_test.cpp.

The pixels come from an independent decoder, ImageMagick, read at 16 bits
per sample and reduced to 8 bits with rounding, as the tool does. The colour
space is pinned to sRGB so that a gAMA chunk does not make ImageMagick
convert the samples. Each sum is FNV-1a (64-bit) over the rows top first,
pixel by pixel B, G, R, A, with A 255 where the file has no alpha.

    tests/tools/reference_sums.py ../shared/testdata pngsuite/basn0g01.png ...
"""
import subprocess
import sys

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def pixels(path):
    raw = subprocess.run(
        ["convert", path, "-set", "colorspace", "sRGB", "-depth", "16",
         "-endian", "LSB", "rgba:-"],
        check=True, capture_output=True).stdout
    samples = [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw), 2)]
    return [(v * 255 + 32767) // 65535 for v in samples]


def fnv1a(values):
    h = FNV_OFFSET
    for v in values:
        h = ((h ^ v) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    root = sys.argv[1]
    for name in sys.argv[2:]:
        rgba = pixels(root + "/" + name)
        bgra = []
        for i in range(0, len(rgba), 4):
            bgra += [rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]]
        size = subprocess.run(["identify", "-format", "%w %h", root + "/" + name],
                              check=True, capture_output=True, text=True).stdout.split()
        print('    {"%s", %s, %s, 0x%016XULL},' % (name, size[0], size[1], fnv1a(bgra)))


if __name__ == "__main__":
    main()
