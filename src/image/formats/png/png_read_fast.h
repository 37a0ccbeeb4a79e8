// SPDX-License-Identifier: MIT
// The rows of the most common PNG files (8-bit RGB, RGBA, gray, gray with
// alpha, not interlaced, no tRNS) decoded without libpng: the image data's chunks
// checked by their CRC-32 and inflated by ISA-L's inflate, the filters
// undone by UnfilterPngRow. It takes only what is pristine: a chunk, a
// stream or a filter byte it does not expect stops it, and the reader
// hands the file to libpng from the start, which then decides as it always
// has; so that what is accepted and refused, and the reasons, are libpng's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image.h"

struct PngFastRows;

// Whether the fast rows take a picture of this layout.
bool PngFastLayout(int bit_depth, int color_type, bool interlaced, bool transparency);

// What the fast rows hold besides the caller's rows, for a picture of
// `width` pixels of `bpp` bytes.
uint64_t PngFastBytes(uint32_t width, int32_t bpp);

// Starts on the image data of `data`, whose first IDAT chunk starts at
// `first_idat` and whose last ends at `pixels_end`; null when memory runs
// out or the rows are too wide for it. `bpp` is the bytes of a stored
// pixel: 1 (gray), 2 (gray and alpha), 3 (RGB) or 4 (RGBA).
PngFastRows* StartPngFastRows(const uint8_t* data, size_t size, size_t first_idat,
                              size_t pixels_end, uint32_t width, uint32_t height, int32_t bpp);

// The next row as B G R (and alpha, when the file has it); false when the
// data is not as expected, and nothing is to be asked of the fast rows then
// but to end.
bool PngFastRow(PngFastRows* fast, uint8_t* bgr, uint8_t* alpha);

// Once every row is read: whether the stream ended there, its Adler-32
// right, at the end of the last IDAT chunk, every chunk's CRC right.
bool PngFastEnd(PngFastRows* fast);

// The file's bytes read so far, from its start.
size_t PngFastPosition(const PngFastRows* fast);

void EndPngFastRows(PngFastRows* fast);

// The PNG decoder through libpng alone, for the fuzz target and the tests
// that hold the two ways to the same pixels and verdicts.
RowStream OpenPngDecoderThroughLibpng(const uint8_t* data, size_t size, const DecodeLimits& limits,
                                      ImageHeader* header, RowDecoder* decoder, std::string* error);
