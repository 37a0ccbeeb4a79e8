// SPDX-License-Identifier: MIT
// PNG's row of the registry: the reader is png_read.cpp, the writer
// png_write.cpp.
#include "image.h"
#include "png_read.h"
#include "png_write.h"

extern const ImageFormat kPngFormat = {
    "png", "PNG", {"png"}, PngSignature, ReadPng, nullptr, OpenPngDecoder, OpenPngEncoder,
    {true, kKeepsIcc | kKeepsExif | kKeepsXmp | kKeepsResolution | kKeepsPngChunks, 16, 8, true},
    {18, 47},
    "reads every colour type and bit depth, interlaced or not, turned\n"
    "upright as its Exif orientation says. 16-bit samples are reduced to\n"
    "8 bits and written back as 8-bit, and an alpha channel (or tRNS\n"
    "transparency) passes through untouched. Writes 8-bit RGB or RGBA at\n"
    "--compression."};
