// SPDX-License-Identifier: MIT
// BMP: Windows and OS/2 bitmaps, uncompressed (1, 2, 4, 8, 16, 24 and 32
// bits per pixel, with or without bit fields) and RLE4/RLE8. The reader is
// strict about anything that makes the file's meaning doubtful: a header that
// promises more than the file holds, a palette index with no colour, an RLE
// code that leaves the picture. Uncompressed rows are read one block after
// another straight from the file's bytes, whichever way up it is stored;
// RLE pictures are painted whole. Written bottom-up, front to back, or rows
// at their places when the sink can write at an offset.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "byte_order.h"
#include "codec.h"
#include "image.h"
#include "pixel_rows.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;

// Header sizes: OS/2 1.x, OS/2 2.x (short and full), Windows 3.x, its two
// extensions with masks in the header, and the V4 and V5 headers.
constexpr uint32_t kCoreHeader = 12;
constexpr uint32_t kOs2ShortHeader = 16;
constexpr uint32_t kInfoHeader = 40;
constexpr uint32_t kInfoHeaderRgbMasks = 52;
constexpr uint32_t kInfoHeaderRgbaMasks = 56;
constexpr uint32_t kOs2Header = 64;
constexpr uint32_t kV4Header = 108;
constexpr uint32_t kV5Header = 124;

enum Compression : uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitFields = 3,   // OS/2 2.x: Huffman 1D
    kJpeg = 4,        // OS/2 2.x: RLE24
    kPng = 5,
    kAlphaBitFields = 6,
};

int32_t LeS32(const uint8_t* p) { return static_cast<int32_t>(Le32(p)); }

struct Rgb {
    uint8_t b, g, r;
};

// One channel of a bit-field pixel: where it lies and how to widen it to 8 bits.
struct Channel {
    uint32_t mask;
    uint32_t shift;
    uint32_t max;  // largest value the field can hold
};

bool MakeChannel(uint32_t mask, Channel* channel) {
    channel->mask = mask;
    channel->shift = 0;
    channel->max = 0;
    if (mask == 0) return true;
    uint32_t shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    const uint32_t field = mask >> shift;
    if ((field & (field + 1)) != 0) return false;  // not one run of ones
    channel->shift = shift;
    channel->max = field;
    return true;
}

// Rounded to the nearest 8-bit value: a 5-bit 31 gives 255, 16 gives 132.
uint8_t ChannelValue(const Channel& channel, uint32_t pixel) {
    if (channel.max == 0) return 0;
    const uint64_t v = (pixel & channel.mask) >> channel.shift;
    return static_cast<uint8_t>((v * 255 + channel.max / 2) / channel.max);
}

struct Bitmap {
    uint32_t header_size = 0;
    bool os2 = false;  // OS/2 2.x header: compressions 3 and 4 mean other things
    int64_t width = 0;
    int64_t height = 0;  // as stored: negative for top-down
    uint32_t planes = 0;
    uint32_t bit_count = 0;
    uint32_t compression = kRgb;
    uint32_t image_size = 0;
    int32_t x_density = 0;
    int32_t y_density = 0;
    uint32_t colours_used = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A
    bool has_alpha = false;
    Rgb palette[256] = {};
    uint32_t palette_size = 0;  // entries a pixel may index
};


// Pixel density is only a hint, but values this far apart (the picture would
// be stretched a thousandfold) say the header is not to be trusted. The
// writer holds itself to the same rule, so that what it writes reads back.
bool PlausibleDensity(int64_t x, int64_t y) {
    if (x < 0 || y < 0) return false;
    return x == 0 || y == 0 || std::max(x, y) / std::min(x, y) <= 1000;
}

bool ParseHeader(const uint8_t* data, size_t size, Bitmap* bmp, std::string* error) {
    if (size < kFileHeaderSize + 4) {
        return Fail(error, "truncated file (" + std::to_string(size) + " bytes)");
    }
    const uint32_t file_size = Le32(data + 2);
    const uint32_t hs = Le32(data + 14);
    bmp->header_size = hs;
    if (hs != kCoreHeader && hs != kOs2ShortHeader && hs != kInfoHeader &&
        hs != kInfoHeaderRgbMasks && hs != kInfoHeaderRgbaMasks && hs != kOs2Header &&
        hs != kV4Header && hs != kV5Header) {
        return Fail(error, "invalid BMP header size " + std::to_string(hs));
    }
    if (size < kFileHeaderSize + hs) {
        return Fail(error, "truncated file (" + std::to_string(size) + " bytes)");
    }
    // Readers that trust the header's file size would read past the data;
    // a smaller one is a harmless slip that some writers make.
    if (file_size > size) {
        return Fail(error, "truncated or corrupt file (" + std::to_string(size) +
                               " bytes, the header says " + std::to_string(file_size) + ")");
    }
    const uint8_t* h = data + kFileHeaderSize;
    if (hs == kCoreHeader) {
        bmp->width = Le16(h + 4);
        bmp->height = Le16(h + 6);
        bmp->planes = Le16(h + 8);
        bmp->bit_count = Le16(h + 10);
    } else {
        bmp->os2 = hs == kOs2ShortHeader || hs == kOs2Header;
        bmp->width = LeS32(h + 4);
        bmp->height = LeS32(h + 8);
        bmp->planes = Le16(h + 12);
        bmp->bit_count = Le16(h + 14);
        if (hs >= 40) {
            bmp->compression = Le32(h + 16);
            bmp->image_size = Le32(h + 20);
            bmp->x_density = LeS32(h + 24);
            bmp->y_density = LeS32(h + 28);
            bmp->colours_used = Le32(h + 32);
        }
    }
    if (bmp->planes != 1) {
        return Fail(error, "invalid plane count " + std::to_string(bmp->planes));
    }
    if (bmp->width <= 0) return Fail(error, "invalid width " + std::to_string(bmp->width));
    if (bmp->height == 0 || bmp->height == INT32_MIN) {
        return Fail(error, "invalid height " + std::to_string(bmp->height));
    }
    if (!PlausibleDensity(bmp->x_density, bmp->y_density)) {
        return Fail(error, "implausible pixel density (" + std::to_string(bmp->x_density) +
                               " x " + std::to_string(bmp->y_density) + " pixels per metre)");
    }
    return true;
}

bool CheckEncoding(Bitmap* bmp, std::string* error) {
    const uint32_t bc = bmp->bit_count;
    const uint32_t c = bmp->compression;
    const std::string bits = std::to_string(bc) + "-bit";
    if (bc != 0 && bc != 1 && bc != 2 && bc != 4 && bc != 8 && bc != 16 && bc != 24 &&
        bc != 32 && bc != 64) {
        return Fail(error, "invalid bit count " + std::to_string(bc));
    }
    if (bmp->os2 && c == kBitFields) {
        return Fail(error, "unsupported BMP compression (OS/2 Huffman)");
    }
    if (bmp->os2 && c == kJpeg) return Fail(error, "unsupported BMP compression (OS/2 RLE24)");
    if (c == kJpeg) return Fail(error, "unsupported BMP compression (embedded JPEG)");
    if (c == kPng) return Fail(error, "unsupported BMP compression (embedded PNG)");
    if (c > kAlphaBitFields) return Fail(error, "invalid BMP compression " + std::to_string(c));
    if (bc == 64) return Fail(error, "unsupported BMP bit count 64");
    const bool fits = (c == kRgb && bc != 0) || (c == kRle8 && bc == 8) ||
                      (c == kRle4 && bc == 4) ||
                      ((c == kBitFields || c == kAlphaBitFields) && (bc == 16 || bc == 32));
    if (!fits) {
        return Fail(error, "invalid BMP: compression " + std::to_string(c) + " with " + bits +
                               " pixels");
    }
    if ((c == kRle8 || c == kRle4) && bmp->height < 0) {
        return Fail(error, "invalid BMP: RLE-compressed bitmap stored top-down");
    }
    return true;
}

// Bit fields: from the header (52 bytes and more), or just after it.
// Returns the offset of the first byte after the masks.
bool ReadMasks(const uint8_t* data, size_t size, Bitmap* bmp, size_t* after,
               std::string* error) {
    size_t pos = kFileHeaderSize + bmp->header_size;
    const uint8_t* h = data + kFileHeaderSize;
    const bool fields = bmp->compression == kBitFields || bmp->compression == kAlphaBitFields;
    if (fields) {
        if (bmp->header_size >= kInfoHeaderRgbMasks) {
            for (int i = 0; i < 3; ++i) bmp->masks[i] = Le32(h + 40 + 4 * i);
            if (bmp->header_size >= kInfoHeaderRgbaMasks) bmp->masks[3] = Le32(h + 52);
        } else {
            const size_t count = bmp->compression == kAlphaBitFields ? 4 : 3;
            if (size < pos + 4 * count) {
                return Fail(error, "truncated file (" + std::to_string(size) + " bytes)");
            }
            for (size_t i = 0; i < count; ++i) bmp->masks[i] = Le32(data + pos + 4 * i);
            pos += 4 * count;
        }
    } else if (bmp->bit_count == 16) {
        bmp->masks[0] = 0x7C00;
        bmp->masks[1] = 0x03E0;
        bmp->masks[2] = 0x001F;
    } else if (bmp->bit_count == 32) {
        bmp->masks[0] = 0x00FF0000;
        bmp->masks[1] = 0x0000FF00;
        bmp->masks[2] = 0x000000FF;
    }
    *after = pos;
    if (!fields) return true;

    const uint64_t limit = bmp->bit_count == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    uint32_t seen = 0;
    for (int i = 0; i < 4; ++i) {
        Channel channel;
        const uint32_t m = bmp->masks[i];
        const bool missing = i < 3 && m == 0;
        if (missing || !MakeChannel(m, &channel) || m > limit || (seen & m) != 0) {
            static const char* const kNames[] = {"red", "green", "blue", "alpha"};
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", m);
            return Fail(error, std::string("invalid BMP bit field for ") + kNames[i] + " (" +
                                   hex + ")");
        }
        seen |= m;
    }
    bmp->has_alpha = bmp->masks[3] != 0;
    return true;
}

bool ReadPalette(const uint8_t* data, size_t size, size_t start, uint32_t offset, Bitmap* bmp,
                 std::string* error) {
    if (bmp->bit_count > 8) return true;  // a palette beside direct colours is only a hint
    const size_t entry = bmp->header_size == kCoreHeader ? 3 : 4;
    const uint32_t full = 1u << bmp->bit_count;
    const size_t room = offset > start ? (offset - start) / entry : 0;
    uint64_t count;
    if (bmp->colours_used != 0) {
        count = bmp->colours_used;
        if (start + count * entry > offset || start + count * entry > size) {
            return Fail(error, "invalid BMP: palette of " + std::to_string(count) +
                                   " colours does not fit the file");
        }
    } else {
        // Without a count the palette is full, unless the pixels start sooner.
        count = std::min<uint64_t>(full, room);
    }
    if (count == 0) return Fail(error, "invalid BMP: no palette");
    bmp->palette_size = static_cast<uint32_t>(std::min<uint64_t>(count, full));
    for (uint32_t i = 0; i < bmp->palette_size; ++i) {
        const uint8_t* p = data + start + i * entry;
        bmp->palette[i] = Rgb{p[0], p[1], p[2]};
    }
    return true;
}

bool BadIndex(uint32_t index, const Bitmap& bmp, std::string* error) {
    return Fail(error, "invalid BMP: palette index " + std::to_string(index) +
                           " out of range (" + std::to_string(bmp.palette_size) + " colours)");
}

void Put(Image* image, int64_t x, int64_t row, Rgb c) {
    uint8_t* p = image->bgr.data() + (static_cast<size_t>(row) * static_cast<size_t>(image->width) +
                                      static_cast<size_t>(x)) * 3;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
}

// RLE pixels never written by the data (skipped by a delta or an early end
// of line or bitmap) keep palette entry 0, as the picture's background.
bool DecodeRle(const uint8_t* src, size_t size, const Bitmap& bmp, const DecodeLimits& limits,
               Image* image, std::string* error) {
    const int64_t w = bmp.width;
    const int64_t h = image->height;
    for (int64_t row = 0; row < h; ++row) {
        for (int64_t x = 0; x < w; ++x) Put(image, x, row, bmp.palette[0]);
    }
    const bool four = bmp.compression == kRle4;
    // Some writers encode each row's padding as pixels, as if compressing
    // the uncompressed rows (a row of 4 bytes' multiple): runs may reach
    // that far, and the pixels past the picture's width are dropped.
    const int64_t bits = four ? 4 : 8;
    const int64_t padded_w = (w * bits + 31) / 32 * 32 / bits;
    int64_t x = 0;
    int64_t y = 0;  // rows counted from the bottom, as stored
    size_t pos = 0;
    auto put = [&](uint32_t index) {
        if (index >= bmp.palette_size) return BadIndex(index, bmp, error);
        if (x < w) Put(image, x, h - 1 - y, bmp.palette[index]);
        ++x;
        return true;
    };
    auto room = [&](int64_t count) {
        if (y >= h) return Fail(error, "corrupt RLE data: pixels after the last row");
        if (x + count > padded_w) return Fail(error, "corrupt RLE data: run past the end of a row");
        return true;
    };
    for (;;) {
        if (size - pos < 2) return Fail(error, "truncated RLE data");
        const uint32_t count = src[pos];
        const uint32_t value = src[pos + 1];
        pos += 2;
        if (count > 0) {
            if (!room(count)) return false;
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t index = four ? (i % 2 == 0 ? value >> 4 : value & 15) : value;
                if (!put(index)) return false;
            }
        } else if (value == 0) {  // end of line
            x = 0;
            ++y;
            ReportRowsRead(limits, y, h);
        } else if (value == 1) {  // end of bitmap
            return true;
        } else if (value == 2) {  // delta
            if (size - pos < 2) return Fail(error, "truncated RLE data");
            x += src[pos];
            y += src[pos + 1];
            pos += 2;
            if (x > padded_w || y > h) return Fail(error, "corrupt RLE data: delta leaves the picture");
        } else {  // absolute run of `value` pixels, padded to 16 bits
            const size_t bytes = four ? (value + 1) / 2 : value;
            const size_t padded = (bytes + 1) & ~static_cast<size_t>(1);
            if (size - pos < padded) return Fail(error, "truncated RLE data");
            if (!room(value)) return false;
            for (uint32_t i = 0; i < value; ++i) {
                const uint32_t index =
                    four ? (i % 2 == 0 ? src[pos + i / 2] >> 4 : src[pos + i / 2] & 15) : src[pos + i];
                if (!put(index)) return false;
            }
            pos += padded;
        }
    }
}


// An OS/2 bitmap array: a "BA" header, then the first bitmap's file header
// with one of the signatures OS/2 gives bitmaps, icons and pointers. No
// array is read, but a user should hear that the file is a BMP variant, not
// of an unknown type.
bool IsOs2BitmapArray(const uint8_t* data, size_t size) {
    if (size < 16 || data[0] != 'B' || data[1] != 'A') return false;
    static const char* const kInner[] = {"BM", "CI", "CP", "IC", "PT"};
    for (const char* signature : kInner) {
        if (data[14] == signature[0] && data[15] == signature[1]) return true;
    }
    return false;
}

// Everything before the pixels, checked against the file: `*offset` is
// where they start, and an uncompressed bitmap's rows all lie in the file.
bool ParseBitmap(const uint8_t* data, size_t size, Bitmap* bmp, uint32_t* offset,
                 std::string* error) {
    if (IsOs2BitmapArray(data, size)) return Fail(error, "unsupported BMP variant (OS/2 bitmap array)");
    if (!ParseHeader(data, size, bmp, error) || !CheckEncoding(bmp, error)) return false;
    size_t palette_start = 0;
    if (!ReadMasks(data, size, bmp, &palette_start, error)) return false;
    *offset = Le32(data + 10);
    if (*offset < palette_start || *offset > size) {
        return Fail(error, "invalid BMP: pixel data offset " + std::to_string(*offset) +
                               " outside the file");
    }
    if (!ReadPalette(data, size, palette_start, *offset, bmp, error)) return false;
    const uint64_t width = static_cast<uint64_t>(bmp->width);
    const uint64_t height = static_cast<uint64_t>(bmp->height < 0 ? -bmp->height : bmp->height);
    const size_t available = size - *offset;
    if (bmp->image_size > available) {
        return Fail(error, "truncated or corrupt file (pixel data of " +
                               std::to_string(bmp->image_size) + " bytes, the file has " +
                               std::to_string(available) + ")");
    }
    if (bmp->compression != kRle8 && bmp->compression != kRle4) {
        // Checked before anything is allocated: a short file cannot claim a
        // huge picture.
        const uint64_t stride = (width * bmp->bit_count + 31) / 32 * 4;
        if (height > available / stride) {
            return Fail(error, "truncated pixel data (" + std::to_string(available) + " of " +
                                   std::to_string(stride * height) + " bytes)");
        }
    }
    return true;
}

void SetResolution(const Bitmap& bmp, ImageMetadata* metadata) {
    if (bmp.x_density > 0 && bmp.y_density > 0) {
        metadata->resolution_unit = ImageMetadata::Unit::kMetre;
        metadata->x_resolution = bmp.x_density;
        metadata->y_resolution = bmp.y_density;
    }
}

// --- Uncompressed rows, one after another --------------------------------------

// How a stored row becomes a picture row.
enum class RowKind {
    kCopy,     // 24-bit: stored B G R, as the picture keeps it
    kSplit,    // 32-bit of whole bytes B G R and alpha (or an unused byte)
    kPalette,  // 1, 2, 4 and 8-bit indexes
    kFields,   // 16 and 32-bit bit fields of other widths and places
};

// Bit fields no wider than this are widened by table, not by division.
constexpr uint32_t kMaxTableField = 0xFFFF;

struct BmpRows {
    const uint8_t* pixels;  // the first stored row
    uint32_t pixel_offset;  // its place in the file
    Bitmap bmp;
    RowKind kind;
    Channel channels[4];                // R, G, B, A
    std::vector<uint8_t> widened[4];    // each field value to 8 bits; empty: computed
    std::vector<uint8_t> unused_alpha;  // where the kSplit rows' fourth bytes go without alpha
    uint64_t stride;
    int32_t width;
    int32_t height;
    bool bottom_up;
    int32_t next = 0;  // picture rows handed out
    bool header_released = false;
    DecodeLimits limits;
};

uint8_t FieldValue(const BmpRows& r, int c, uint32_t pixel) {
    const Channel& ch = r.channels[c];
    if (r.widened[c].empty()) return ChannelValue(ch, pixel);
    return r.widened[c][(pixel & ch.mask) >> ch.shift];
}

bool DecodeRow(BmpRows* r, const uint8_t* src, uint8_t* bgr, uint8_t* alpha, std::string* error) {
    const size_t w = static_cast<size_t>(r->width);
    const Bitmap& bmp = r->bmp;
    switch (r->kind) {
        case RowKind::kCopy:
            std::memcpy(bgr, src, 3 * w);
            return true;
        case RowKind::kSplit:
            SplitBgra(src, bgr, alpha != nullptr ? alpha : r->unused_alpha.data(), w);
            return true;
        case RowKind::kPalette: {
            const uint32_t bc = bmp.bit_count;
            const uint32_t low = (1u << bc) - 1;
            for (size_t x = 0; x < w; ++x) {
                const size_t bit = x * bc;
                const uint32_t index = bc == 8 ? src[x] : (src[bit / 8] >> (8 - bc - bit % 8)) & low;
                if (index >= bmp.palette_size) return BadIndex(index, bmp, error);
                const Rgb c = bmp.palette[index];
                bgr[3 * x] = c.b;
                bgr[3 * x + 1] = c.g;
                bgr[3 * x + 2] = c.r;
            }
            return true;
        }
        case RowKind::kFields:
            for (size_t x = 0; x < w; ++x) {
                const uint32_t v = bmp.bit_count == 16 ? Le16(src + 2 * x) : Le32(src + 4 * x);
                bgr[3 * x] = FieldValue(*r, 2, v);
                bgr[3 * x + 1] = FieldValue(*r, 1, v);
                bgr[3 * x + 2] = FieldValue(*r, 0, v);
                if (alpha != nullptr) alpha[x] = FieldValue(*r, 3, v);
            }
            return true;
    }
    return true;
}

// Stored rows go by in file order for a top-down bitmap and from the last
// to the first for a bottom-up one: the file is in memory, so either is a
// plain read at the row's offset. The rows done with are let go about a
// megabyte at a time.
bool ReadBmpRows(RowDecoder* self, int32_t rows, uint8_t* bgr, uint8_t* alpha,
                 std::string* error) {
    auto* r = static_cast<BmpRows*>(self->state);
    if (rows < 0 || rows > r->height - r->next) {
        return Fail(error, "no more rows in the BMP file (" + std::to_string(r->height) + ")");
    }
    if (!r->header_released) {
        ReleaseInput(r->limits, 0, r->pixel_offset);
        r->header_released = true;
    }
    const size_t w = static_cast<size_t>(r->width);
    const uint64_t chunk = std::max<uint64_t>(1, (uint64_t{1} << 20) / r->stride);
    int32_t unreleased = 0;  // rows decoded since the last release, ending at r->next
    auto release = [&]() {
        if (unreleased == 0) return;
        // File rows of picture rows [next - unreleased, next).
        const uint64_t first = r->bottom_up ? static_cast<uint64_t>(r->height - r->next)
                                            : static_cast<uint64_t>(r->next - unreleased);
        ReleaseInput(r->limits, r->pixel_offset + first * r->stride,
                     static_cast<uint64_t>(unreleased) * r->stride);
        unreleased = 0;
    };
    for (int32_t i = 0; i < rows; ++i) {
        const int32_t y = r->next;
        const uint64_t stored = r->bottom_up ? static_cast<uint64_t>(r->height - 1 - y)
                                             : static_cast<uint64_t>(y);
        if (!DecodeRow(r, r->pixels + stored * r->stride, bgr + static_cast<size_t>(i) * 3 * w,
                       alpha != nullptr ? alpha + static_cast<size_t>(i) * w : nullptr, error)) {
            return false;
        }
        ++r->next;
        ++unreleased;
        ReportRowsRead(r->limits, r->next, r->height);
        if (static_cast<uint64_t>(unreleased) >= chunk) release();
    }
    release();
    return true;
}

void CloseBmpRows(RowDecoder* self) { delete static_cast<BmpRows*>(self->state); }

// Palette pictures of RLE4 and RLE8 are painted whole: their codes may
// jump ahead by rows (a delta), and they are stored bottom-up.
bool ReadRleBmp(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
                std::string* error) {
    Bitmap bmp;
    uint32_t offset = 0;
    if (!ParseBitmap(data, size, &bmp, &offset, error)) return false;
    const uint64_t width = static_cast<uint64_t>(bmp.width);
    const uint64_t height = static_cast<uint64_t>(bmp.height);
    // The decode paints the background before the codes, for the pixels
    // they skip.
    if (!AllocateImageForOverwrite(width, height, {}, false, limits, image, error)) return false;
    SetResolution(bmp, &image->metadata);
    return DecodeRle(data + offset, size - offset, bmp, limits, image, error);
}

}  // namespace

RowStream OpenBmpDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                         ImageHeader* header, RowDecoder* decoder, std::string* error) {
    auto rows = std::make_unique<BmpRows>();
    BmpRows& r = *rows;
    uint32_t offset = 0;
    if (!ParseBitmap(data, size, &r.bmp, &offset, error)) return RowStream::kFailed;
    const Bitmap& bmp = r.bmp;
    if (bmp.compression == kRle8 || bmp.compression == kRle4) return RowStream::kWhole;
    r.pixels = data + offset;
    r.pixel_offset = offset;
    r.width = static_cast<int32_t>(bmp.width);
    r.height = static_cast<int32_t>(bmp.height < 0 ? -bmp.height : bmp.height);
    r.bottom_up = bmp.height > 0;
    r.stride = (static_cast<uint64_t>(bmp.width) * bmp.bit_count + 31) / 32 * 4;
    r.limits = limits;
    for (int i = 0; i < 4; ++i) MakeChannel(bmp.masks[i], &r.channels[i]);
    const bool whole_bytes = bmp.masks[0] == 0x00FF0000 && bmp.masks[1] == 0x0000FF00 &&
                             bmp.masks[2] == 0x000000FF &&
                             (bmp.masks[3] == 0 || bmp.masks[3] == 0xFF000000);
    r.kind = bmp.bit_count == 24                    ? RowKind::kCopy
             : bmp.bit_count <= 8                   ? RowKind::kPalette
             : bmp.bit_count == 32 && whole_bytes ? RowKind::kSplit
                                                    : RowKind::kFields;
    DecodeMemory memory;
    memory.fixed = sizeof(BmpRows);
    if (r.kind == RowKind::kFields) {
        for (const Channel& ch : r.channels) {
            if (ch.max > 0 && ch.max <= kMaxTableField) memory.fixed += ch.max + 1;
        }
    }
    if (r.kind == RowKind::kSplit && !bmp.has_alpha) memory.per_pixel = 1;
    if (!CheckStreamedImageSize(static_cast<uint64_t>(r.width), static_cast<uint64_t>(r.height),
                                memory, limits, error)) {
        return RowStream::kFailed;
    }
    try {
        if (r.kind == RowKind::kFields) {
            for (int c = 0; c < 4; ++c) {
                const Channel& ch = r.channels[c];
                if (ch.max == 0 || ch.max > kMaxTableField) continue;
                r.widened[c].resize(ch.max + 1);
                for (uint32_t v = 0; v <= ch.max; ++v) {
                    r.widened[c][v] = ChannelValue(ch, v << ch.shift);
                }
            }
        }
        if (memory.per_pixel > 0) r.unused_alpha.resize(static_cast<size_t>(r.width));
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return RowStream::kFailed;
    }
    *header = ImageHeader{};
    header->width = r.width;
    header->height = r.height;
    header->alpha = bmp.has_alpha;
    SetResolution(bmp, &header->metadata);
    header->held_bytes = memory.fixed + memory.per_pixel * static_cast<uint64_t>(r.width);
    decoder->state = rows.release();
    decoder->read_rows = ReadBmpRows;
    decoder->close = CloseBmpRows;
    return RowStream::kRows;
}

bool ReadBmp(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error) {
    ImageHeader header;
    RowDecoder decoder;
    const RowStream opened = OpenBmpDecoder(data, size, limits, &header, &decoder, error);
    if (opened == RowStream::kFailed) return false;
    if (opened == RowStream::kWhole) return ReadRleBmp(data, size, limits, image, error);
    return ReadWholeImage(&decoder, &header, limits, image, error);
}

// --- Writing ---------------------------------------------------------------------

namespace {

// The file a picture makes: 24-bit rows padded to 4 bytes, or 32-bit with
// an alpha mask; bottom-up, the last picture row first.
struct BmpLayout {
    bool alpha;
    uint64_t width;
    uint64_t height;
    uint64_t stride;
    uint64_t offset;  // of the pixels
    uint64_t total;
};

bool MakeLayout(int32_t width, int32_t height, bool alpha, BmpLayout* layout,
                std::string* error) {
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(height);
    layout->alpha = alpha;
    layout->width = w;
    layout->height = h;
    layout->stride = alpha ? w * 4 : (w * 3 + 3) / 4 * 4;
    layout->offset = kFileHeaderSize + (alpha ? kV4Header : kInfoHeader);
    layout->total = layout->offset + layout->stride * h;
    if (layout->total > INT32_MAX || w > INT32_MAX || h > INT32_MAX) {
        return Fail(error, "image too large for a BMP file");
    }
    return true;
}

std::vector<uint8_t> HeaderBytes(const BmpLayout& layout, const ImageMetadata& metadata) {
    const bool alpha = layout.alpha;
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(layout.offset));
    out.push_back('B');
    out.push_back('M');
    AppendLe32(&out, static_cast<uint32_t>(layout.total));
    AppendLe32(&out, 0);
    AppendLe32(&out, static_cast<uint32_t>(layout.offset));
    AppendLe32(&out, alpha ? kV4Header : kInfoHeader);
    AppendLe32(&out, static_cast<uint32_t>(layout.width));
    AppendLe32(&out, static_cast<uint32_t>(layout.height));  // positive: bottom-up
    AppendLe16(&out, 1);
    AppendLe16(&out, alpha ? 32 : 24);
    AppendLe32(&out, alpha ? kBitFields : kRgb);
    AppendLe32(&out, static_cast<uint32_t>(layout.stride * layout.height));
    // The picture's resolution, or 72 dots per inch.
    const double x_ppm = PixelsPerMetre(metadata.resolution_unit, metadata.x_resolution);
    const double y_ppm = PixelsPerMetre(metadata.resolution_unit, metadata.y_resolution);
    const bool in_range = x_ppm >= 0.5 && y_ppm >= 0.5 && x_ppm < INT32_MAX && y_ppm < INT32_MAX;
    const int64_t x_density = in_range ? static_cast<int64_t>(x_ppm + 0.5) : 0;
    const int64_t y_density = in_range ? static_cast<int64_t>(y_ppm + 0.5) : 0;
    const bool known = in_range && PlausibleDensity(x_density, y_density);
    AppendLe32(&out, known ? static_cast<uint32_t>(x_density) : 2835);
    AppendLe32(&out, known ? static_cast<uint32_t>(y_density) : 2835);
    AppendLe32(&out, 0);
    AppendLe32(&out, 0);
    if (alpha) {
        AppendLe32(&out, 0x00FF0000);
        AppendLe32(&out, 0x0000FF00);
        AppendLe32(&out, 0x000000FF);
        AppendLe32(&out, 0xFF000000);
        AppendLe32(&out, 0x73524742);  // 'sRGB': no endpoints or gamma follow
        for (int i = 0; i < 12; ++i) AppendLe32(&out, 0);
    }
    return out;
}

// Picture rows are packed into runs of stored rows of about this size, one
// write each.
constexpr uint64_t kRunBytes = 256 << 10;

// `rows` picture rows from `bgr` (and `alpha`) stored as the file holds
// them, the last of them first; `row_done` is called after each.
void PackRows(const BmpLayout& layout, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
              uint8_t* out, const std::function<void()>& row_done) {
    const size_t w = static_cast<size_t>(layout.width);
    const size_t stride = static_cast<size_t>(layout.stride);
    for (int32_t i = rows; i-- > 0;) {
        uint8_t* dst = out + static_cast<size_t>(rows - 1 - i) * stride;
        const uint8_t* src = bgr + static_cast<size_t>(i) * 3 * w;
        if (layout.alpha) {
            JoinBgra(src, alpha + static_cast<size_t>(i) * w, dst, w);
        } else {
            std::memcpy(dst, src, 3 * w);
            std::memset(dst + 3 * w, 0, stride - 3 * w);
        }
        row_done();
    }
}

size_t RunRows(const BmpLayout& layout) {
    return static_cast<size_t>(std::max<uint64_t>(1, kRunBytes / layout.stride));
}

// The whole picture front to back: rows from the bottom up.
bool WriteBmpRows(const Image& image, const EncodeOptions& options, ByteSink* sink,
                  std::string* error) {
    BmpLayout layout;
    if (!MakeLayout(image.width, image.height, !image.alpha.empty(), &layout, error)) return false;
    const std::vector<uint8_t> header = HeaderBytes(layout, image.metadata);
    if (!sink->write(sink, header.data(), header.size())) return Fail(error, "");
    const size_t w = static_cast<size_t>(image.width);
    const size_t run = RunRows(layout);
    std::vector<uint8_t> out(run * static_cast<size_t>(layout.stride));
    int32_t done = 0;
    for (size_t end = static_cast<size_t>(image.height); end > 0;) {
        const size_t first = end > run ? end - run : 0;
        const int32_t rows = static_cast<int32_t>(end - first);
        PackRows(layout, rows, image.bgr.data() + first * 3 * w,
                 layout.alpha ? image.alpha.data() + first * w : nullptr, out.data(),
                 [&] { ReportRowsWritten(options, ++done, image.height); });
        if (!sink->write(sink, out.data(), static_cast<size_t>(rows) * layout.stride)) {
            return Fail(error, "");
        }
        end = first;
    }
    return true;
}

// Rows as they come, top first, each run of them written at its place from
// the end of the file back.
struct BmpEncoder {
    BmpLayout layout;
    ByteSink* sink;
    EncodeOptions options;
    std::vector<uint8_t> run;
    int32_t next = 0;  // picture rows written
};

bool WriteBmpEncoderRows(RowEncoder* self, int32_t rows, const uint8_t* bgr,
                         const uint8_t* alpha, std::string* error) {
    auto* e = static_cast<BmpEncoder*>(self->state);
    const int32_t height = static_cast<int32_t>(e->layout.height);
    if (rows < 0 || rows > height - e->next) {
        return Fail(error, "more rows than the picture's " + std::to_string(height));
    }
    const size_t w = static_cast<size_t>(e->layout.width);
    const size_t run = RunRows(e->layout);
    for (int32_t i = 0; i < rows;) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(run, static_cast<size_t>(rows - i)));
        int32_t packed = 0;
        PackRows(e->layout, n, bgr + static_cast<size_t>(i) * 3 * w,
                 e->layout.alpha ? alpha + static_cast<size_t>(i) * w : nullptr, e->run.data(),
                 [&] { ReportRowsWritten(e->options, e->next + ++packed, height); });
        // Picture rows next .. next + n - 1 are stored rows
        // height - next - n .. height - next - 1.
        const uint64_t at = e->layout.offset +
                            static_cast<uint64_t>(height - e->next - n) * e->layout.stride;
        if (!e->sink->write_at(e->sink, at, e->run.data(), static_cast<size_t>(n) * e->layout.stride)) {
            return Fail(error, "");
        }
        e->next += n;
        i += n;
    }
    return true;
}

bool FinishBmpEncoder(RowEncoder* self, std::string* error) {
    auto* e = static_cast<BmpEncoder*>(self->state);
    if (e->next != static_cast<int32_t>(e->layout.height)) {
        return Fail(error, "the picture's last " +
                               std::to_string(static_cast<int32_t>(e->layout.height) - e->next) +
                               " rows never came");
    }
    return true;
}

void CloseBmpEncoder(RowEncoder* self) { delete static_cast<BmpEncoder*>(self->state); }

}  // namespace

// A bottom-up file made top row first needs a sink that writes at an offset;
// for one that cannot, the whole writer makes it front to back.
RowStream OpenBmpEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                         RowEncoder* encoder, std::string* error) {
    if (sink->write_at == nullptr) return RowStream::kWhole;
    auto e = std::make_unique<BmpEncoder>();
    if (!MakeLayout(header.width, header.height, header.alpha, &e->layout, error)) {
        return RowStream::kFailed;
    }
    e->sink = sink;
    e->options = options;
    try {
        e->run.resize(RunRows(e->layout) * static_cast<size_t>(e->layout.stride));
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return RowStream::kFailed;
    }
    const std::vector<uint8_t> bytes = HeaderBytes(e->layout, header.metadata);
    if (!sink->write_at(sink, 0, bytes.data(), bytes.size())) {
        error->clear();
        return RowStream::kFailed;
    }
    encoder->state = e.release();
    encoder->write_rows = WriteBmpEncoderRows;
    encoder->finish = FinishBmpEncoder;
    encoder->close = CloseBmpEncoder;
    return RowStream::kRows;
}

bool WriteBmp(const Image& image, ByteSink* sink, std::string* error) {
    return WriteBmpRows(image, EncodeOptions{}, sink, error);
}

bool WriteBmp(const Image& image, std::vector<uint8_t>* out, std::string* error) {
    VectorSink sink = MakeVectorSink(out);
    if (WriteBmp(image, &sink.sink, error)) return true;
    if (error->empty()) *error = "out of memory";
    return false;
}

// The registry's entries.

SignatureMatch BmpSignature(const uint8_t* data, size_t size) {
    const bool bitmap = size >= 2 && data[0] == 'B' && data[1] == 'M';
    return bitmap || IsOs2BitmapArray(data, size) ? SignatureMatch::kYes : SignatureMatch::kNo;
}

bool WriteBmpImage(const Image& image, const EncodeOptions& options, ByteSink* sink,
                   std::string* error) {
    return WriteBmpRows(image, options, sink, error);
}

extern const ImageFormat kBmpFormat = {
    "bmp", "BMP", {"bmp", "dib"}, BmpSignature, ReadBmp, WriteBmpImage, OpenBmpDecoder,
    OpenBmpEncoder,
    {true, kKeepsResolution, 8, 8, true},
    {1, 3},
    "reads 1, 2, 4 and 8-bit palette images (also RLE4 and RLE8) and 16, 24\n"
    "and 32-bit images (also with bit fields), stored bottom-up or top-down;\n"
    "writes 24-bit, or 32-bit when the image has alpha. Keeps the resolution."};
