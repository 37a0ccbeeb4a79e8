// SPDX-License-Identifier: MIT
// The PNG writer's compression: the rows are filtered and compressed in
// blocks of rows on several threads and joined into the one zlib stream the
// file's IDAT chunks carry. Every block but the last ends on a sync flush, so
// that the next block's deflate data follows it on a byte boundary; the
// Adler-32 of the whole is joined from the blocks' own. Block boundaries
// depend on the picture's row size only, never on the number of threads, so
// a file's bytes are the same on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image.h"

// Writes the whole file: signature, IHDR (8-bit RGB, or RGBA when the picture
// has alpha), the metadata chunks, IDAT, IEND. `options.png_compression` is 0 (stored) to 9,
// `options.threads` 0 for the machine's cores.
bool WritePngFile(const Image& image, const EncodeOptions& options, ByteSink* sink,
                  std::string* error);

// The same file made from rows as they come: the start of the file is
// written when it opens, each block of rows is compressed as soon as it is
// full, and the blocks go to the sink in order, a few per thread held at
// once. The bytes are WritePngFile's, however the rows are handed in.
RowStream OpenPngEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                         RowEncoder* encoder, std::string* error);

// One chunk: length, type, data, CRC. False when the sink refused it.
bool WritePngChunk(ByteSink* sink, const char type[4], const uint8_t* data, size_t size);

// The picture's metadata as chunks, between IHDR and the image data: gAMA,
// cHRM, iCCP or sRGB, pHYs, eXIf, XMP as iTXt, the text chunks kept. False
// when the sink refused them (or memory ran out compressing the profile).
bool WritePngMetadata(const ImageMetadata& metadata, ByteSink* sink);

// The keyword of the iTXt chunk that carries XMP.
inline constexpr char kPngXmpKeyword[] = "XML:com.adobe.xmp";

// Rows per compressed block for rows of `row_bytes` filtered bytes (the
// filter type byte included).
uint32_t PngRowsPerBlock(size_t row_bytes);

// --- Row filters --------------------------------------------------------------

// PNG's filter types.
enum PngFilter : uint8_t {
    kPngFilterNone = 0,
    kPngFilterSub = 1,
    kPngFilterUp = 2,
    kPngFilterAverage = 3,
    kPngFilterPaeth = 4,
};

// The Paeth predictor of a byte from its neighbours to the left (a), above
// (b) and above-left (c): whichever is nearest a + b - c, ties to a, then b.
inline uint8_t PngPaeth(int32_t a, int32_t b, int32_t c) {
    const int32_t pa = std::abs(b - c);
    const int32_t pb = std::abs(a - c);
    const int32_t pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Byte i of `row` (pixels of bpp bytes) filtered by `type` against `prev`.
inline uint8_t PngFilteredByte(int32_t type, const uint8_t* row, const uint8_t* prev, size_t i,
                               int32_t bpp) {
    const size_t step = static_cast<size_t>(bpp);
    const int32_t a = i >= step ? row[i - step] : 0;
    const int32_t b = prev[i];
    const int32_t c = i >= step ? prev[i - step] : 0;
    switch (type) {
        case kPngFilterSub: return static_cast<uint8_t>(row[i] - a);
        case kPngFilterUp: return static_cast<uint8_t>(row[i] - b);
        case kPngFilterAverage: return static_cast<uint8_t>(row[i] - ((a + b) >> 1));
        case kPngFilterPaeth: return static_cast<uint8_t>(row[i] - PngPaeth(a, b, c));
        default: return row[i];
    }
}

// Filters `row` (size bytes of pixels of bpp bytes each, bpp 3 or 4) against
// `prev`, the row above (zeros above the first row), the way whose bytes,
// read as signed, have the smallest sum of magnitudes; the lowest type wins
// a tie. Writes the type byte and then the filtered bytes to out[0..size].
void FilterPngRow(const uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp,
                  uint8_t* out);

// The plain reference FilterPngRow is held to, byte for byte.
void FilterPngRowScalar(const uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp,
                        uint8_t* out);

// The name of the FilterPngRow kernel this build and processor use ("plain"
// also when the plain paths are forced).
const char* PngFilterKernelName();

// The vector kernels this build holds, for tests and benchmarks to take one
// by one; call only those `supported` on this processor.
using PngFilterFn = void (*)(const uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp,
                             uint8_t* out);
struct PngFilterKernel {
    const char* name;
    PngFilterFn fn;
    bool supported;
};
size_t PngFilterKernels(PngFilterKernel* out, size_t capacity);
