// SPDX-License-Identifier: MIT
#include "png_read_fast.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "pixel_rows.h"
#include "png_unfilter.h"

namespace {

// Filtered bytes inflated at once: ISA-L's inflate runs fastest into a
// large buffer (into a small one it goes through its own), and a few
// hundred KiB keep the rows in the cache while they are unfiltered.
constexpr size_t kInflateBytes = 256 << 10;

uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

struct PngFastRows {
    const uint8_t* data = nullptr;
    size_t pos = 0;         // the next chunk's header
    size_t pixels_end = 0;  // past the last IDAT chunk
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t bpp = 3;
    size_t stride = 0;  // the filter byte and the row's bytes
    bool first_chunk = true;
    inflate_state z{};
    std::vector<uint8_t> inflated;  // rows as stored, filter byte first
    std::vector<uint8_t> above;     // the last row restored before `inflated`'s rows
    std::vector<uint8_t> scratch;   // R G B of an RGBA row
    size_t rows_ready = 0;          // in `inflated`, not yet handed out
    size_t row_at = 0;              // of the next of them
    uint32_t next_row = 0;
};

bool PngFastLayout(int bit_depth, int color_type, bool interlaced, bool transparency) {
    // Gray (0), RGB (2), gray and alpha (4), RGBA (6).
    const bool direct = color_type == 0 || color_type == 2 || color_type == 4 || color_type == 6;
    return bit_depth == 8 && direct && !interlaced && !transparency;
}

uint64_t PngFastBytes(uint32_t width, int32_t bpp) {
    const uint64_t stride = uint64_t{width} * static_cast<uint64_t>(bpp) + 1;
    return sizeof(PngFastRows) + std::max<uint64_t>(kInflateBytes, stride) + 2 * stride +
           uint64_t{3} * width;
}

PngFastRows* StartPngFastRows(const uint8_t* data, size_t, size_t first_idat, size_t pixels_end,
                              uint32_t width, uint32_t height, int32_t bpp) {
    // Rows inflate counts in 32 bits: wider ones are libpng's.
    if (uint64_t{width} * static_cast<uint64_t>(bpp) + 1 > 0x7FFFFFFFu) return nullptr;
    PngFastRows* f = new (std::nothrow) PngFastRows;
    if (f == nullptr) return nullptr;
    try {
        f->data = data;
        f->pos = first_idat;
        f->pixels_end = pixels_end;
        f->width = width;
        f->height = height;
        f->bpp = bpp;
        f->stride = size_t{width} * static_cast<size_t>(bpp) + 1;
        const size_t rows = std::max<size_t>(1, kInflateBytes / f->stride);
        f->inflated.resize(rows * f->stride);
        f->above.assign(f->stride, 0);
        if (bpp == 4) f->scratch.resize(size_t{3} * width);
    } catch (const std::bad_alloc&) {
        delete f;
        return nullptr;
    }
    isal_inflate_init(&f->z);
    f->z.crc_flag = ISAL_ZLIB;
    return f;
}

namespace {

// Gives inflate the next IDAT chunk's data, its CRC checked; false when
// there is none before the end of the image data, or it is damaged. The
// stream must start with the header of a 32 KiB window and no dictionary,
// the only one whose lookbacks every inflate takes alike.
bool NextChunk(PngFastRows* f) {
    if (f->pixels_end - f->pos < 12) return false;
    const uint8_t* head = f->data + f->pos;
    const uint32_t length = BigEndian32(head);
    if (length > 0x7FFFFFFFu || std::memcmp(head + 4, "IDAT", 4) != 0 ||
        f->pixels_end - f->pos - 12 < length) {
        return false;
    }
    const uint32_t crc = crc32_gzip_refl(0, head + 4, uint64_t{length} + 4);
    if (crc != BigEndian32(head + 8 + length)) return false;
    if (f->first_chunk) {
        if (length < 2) return false;
        const uint8_t cmf = head[8];
        const uint8_t flg = head[9];
        if (cmf != 0x78 || (flg & 0x20) != 0 || (cmf * 256u + flg) % 31 != 0) return false;
        f->first_chunk = false;
    }
    f->z.next_in = const_cast<uint8_t*>(head + 8);
    f->z.avail_in = length;
    f->pos += size_t{length} + 12;
    return true;
}

// Inflates into `out` until it is full; false on any fault, or when the
// stream ends first.
bool InflateInto(PngFastRows* f, uint8_t* out, size_t size) {
    f->z.next_out = out;
    f->z.avail_out = static_cast<uint32_t>(size);
    while (f->z.avail_out > 0) {
        if (f->z.block_state == ISAL_BLOCK_FINISH) return false;
        if (f->z.avail_in == 0 && !NextChunk(f)) return false;
        const uint32_t in_before = f->z.avail_in;
        const uint32_t out_before = f->z.avail_out;
        const int status = isal_inflate(&f->z);
        if (status < 0 || status == ISAL_NEED_DICT) return false;
        // Input left and room left but nothing moved: never from a stream
        // inflate takes.
        if (f->z.avail_in == in_before && f->z.avail_out == out_before && in_before > 0) return false;
    }
    return true;
}

}  // namespace

bool PngFastRow(PngFastRows* f, uint8_t* bgr, uint8_t* alpha) {
    if (f->next_row >= f->height) return false;
    if (f->rows_ready == 0) {
        if (f->next_row > 0) {
            std::memcpy(f->above.data(), f->inflated.data() + f->row_at - f->stride, f->stride);
        }
        const size_t rows =
            std::min<size_t>(f->inflated.size() / f->stride, f->height - f->next_row);
        if (!InflateInto(f, f->inflated.data(), rows * f->stride)) return false;
        f->rows_ready = rows;
        f->row_at = 0;
    }
    uint8_t* row = f->inflated.data() + f->row_at;
    const uint8_t* prev = f->row_at == 0 ? f->above.data() : row - f->stride;
    const uint8_t type = row[0];
    if (type > 4) return false;
    // The filter byte of the row above sits before its pixels: the pixels
    // of both start a byte in.
    UnfilterPngRow(type, row + 1, prev + 1, f->stride - 1, f->bpp);
    const uint8_t* pixels = row + 1;
    if (f->bpp == 3) {
        SwapRedBlue(pixels, bgr, f->width);
    } else if (f->bpp == 1) {
        for (size_t x = 0; x < f->width; ++x) bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = pixels[x];
    } else if (f->bpp == 2) {
        for (size_t x = 0; x < f->width; ++x) {
            bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = pixels[2 * x];
            alpha[x] = pixels[2 * x + 1];
        }
    } else {
        // R G B A split as if it were B G R A gives R G B, turned over
        // from a scratch row: the row itself is the next row's row above.
        SplitBgra(row + 1, f->scratch.data(), alpha, f->width);
        SwapRedBlue(f->scratch.data(), bgr, f->width);
    }
    f->row_at += f->stride;
    --f->rows_ready;
    ++f->next_row;
    return true;
}

bool PngFastEnd(PngFastRows* f) {
    if (f->next_row != f->height) return false;
    // Whatever is left of the stream must end it and give no byte more.
    uint8_t extra = 0;
    while (f->z.block_state != ISAL_BLOCK_FINISH) {
        if (f->z.avail_in == 0 && !NextChunk(f)) return false;
        f->z.next_out = &extra;
        f->z.avail_out = 1;
        const uint32_t in_before = f->z.avail_in;
        const int status = isal_inflate(&f->z);
        if (status < 0 || status == ISAL_NEED_DICT || f->z.avail_out == 0) return false;
        if (f->z.block_state != ISAL_BLOCK_FINISH && f->z.avail_in == in_before && in_before > 0) {
            return false;
        }
    }
    return f->z.avail_in == 0 && f->pos == f->pixels_end;
}

size_t PngFastPosition(const PngFastRows* f) {
    return f->z.avail_in > 0 ? static_cast<size_t>(f->z.next_in - f->data) : f->pos;
}

void EndPngFastRows(PngFastRows* f) { delete f; }
