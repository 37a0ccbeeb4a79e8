// PNG read through libpng: every colour type and bit depth, interlaced or not.
// Gray and palette pictures are expanded to 8-bit colour, 16-bit samples are
// scaled to 8 bits (rounded), and an alpha channel or a tRNS transparency is
// kept as the picture's alpha. Colour-space chunks (gAMA, cHRM, iCCP, sRGB)
// are not applied: the samples are taken as stored. Written as 8-bit RGB or
// RGBA by png_deflate.cpp.
//
// libpng reports errors by longjmp. Each setjmp sits in a function of its own
// whose state lives in a record owned by the caller, so that no C++ object is
// constructed between a setjmp and the longjmp that returns to it.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image.h"
#include "png_deflate.h"

namespace {

constexpr char kTruncated[] = "unexpected end of file";

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// zlib's inflate state and window, libpng's own records and tables: a
// little, whatever the picture.
constexpr uint64_t kFixedDecodeBytes = 256 << 10;

struct PngRead {
    const uint8_t* data;
    size_t size;
    size_t pos;
    const DecodeLimits* limits;
    Image* image;
    std::vector<uint8_t> buffer;  // B G R A: one row, or the whole interlaced picture
    std::string limit_error;      // set when the header asks too much
    char message[256];            // libpng's own message
};

void OnError(png_structp png, png_const_charp text) {
    char* message = static_cast<char*>(png_get_error_ptr(png));
    std::snprintf(message, 256, "%s", text);
    png_longjmp(png, 1);
}

// Warnings concern ancillary data (a bad CRC in a text chunk, say), which
// the tool does not use.
void OnWarning(png_structp, png_const_charp) {}

void ReadData(png_structp png, png_bytep out, size_t length) {
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    if (r->size - r->pos < length) png_error(png, kTruncated);
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

// What libpng allocates for a width-pixel row: the row being unfiltered,
// sized for the widest pixel its transformations pass through (8 bytes of
// 16-bit RGBA), and the previous row as stored.
uint64_t LibpngRowBytes(uint64_t width, int bit_depth, int channels) {
    const uint64_t widest = bit_depth == 16 ? 8 : 4;
    const uint64_t stored = (width * static_cast<uint64_t>(channels * bit_depth) + 7) / 8;
    return widest * ((width + 7) & ~uint64_t{7}) + 64 + stored + 1;
}

// B G R A rows into the picture's bgr and alpha.
void SplitAlpha(const uint8_t* bgra, size_t pixels, uint8_t* bgr, uint8_t* alpha) {
    for (size_t i = 0; i < pixels; ++i) {
        std::memcpy(&bgr[3 * i], &bgra[4 * i], 3);
        alpha[i] = bgra[4 * i + 3];
    }
}

bool DecodePng(png_structp png, png_infop info, PngRead* r) {
    if (setjmp(png_jmpbuf(png))) return false;
    const DecodeLimits& limits = *r->limits;
    png_set_read_fn(png, r, ReadData);
    // libpng's default caps width and height at a million each; the tool's
    // own limits apply instead.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Only IHDR, PLTE, tRNS, IDAT and IEND are read; every other chunk is
    // skipped unread, whatever length it claims, and none is kept. A chunk
    // libpng would still allocate may take no more than the memory left.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    const uint64_t left = limits.max_bytes > limits.held_bytes + kFixedDecodeBytes
                              ? limits.max_bytes - limits.held_bytes - kFixedDecodeBytes
                              : 1;
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(
                                      std::min<uint64_t>(left, PNG_UINT_31_MAX)));
    png_set_chunk_cache_max(png, 1);  // 1: no ancillary chunk is stored
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int color_type = png_get_color_type(png, info);
    const bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 ||
                       png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    // Rows go straight into the picture, except that alpha comes as B G R A
    // to be split: a row at a time, or the whole picture when interlaced,
    // since each pass adds pixels to rows already read.
    DecodeMemory memory;
    memory.fixed = kFixedDecodeBytes +
                   LibpngRowBytes(width, png_get_bit_depth(png, info), png_get_channels(png, info));
    if (alpha && interlaced) {
        memory.per_pixel = 4;
    } else if (alpha) {
        memory.fixed += uint64_t{4} * width;
    }
    if (!AllocateImage(width, height, memory, alpha, limits, r->image, &r->limit_error)) {
        return false;
    }
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t channels = alpha ? 4 : 3;
    if (png_get_rowbytes(png, info) != width * channels) png_error(png, "unexpected row layout");

    Image& image = *r->image;
    const size_t row_pixels = width;
    if (!alpha) {
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, image.bgr.data() + y * row_pixels * 3, nullptr);
            }
        }
    } else if (interlaced) {
        r->buffer.resize(row_pixels * height * 4);
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, r->buffer.data() + y * row_pixels * 4, nullptr);
            }
        }
        SplitAlpha(r->buffer.data(), row_pixels * height, image.bgr.data(), image.alpha.data());
    } else {
        r->buffer.resize(row_pixels * 4);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, r->buffer.data(), nullptr);
            SplitAlpha(r->buffer.data(), row_pixels, image.bgr.data() + y * row_pixels * 3,
                       image.alpha.data() + y * row_pixels);
        }
    }
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

SignatureMatch PngSignature(const uint8_t* data, size_t size) {
    if (size < 8) return SignatureMatch::kNo;
    // A byte or two changed, as a transfer in text mode or a flipped bit
    // leaves it: a damaged PNG rather than an unknown type.
    int32_t same = 0;
    for (size_t i = 0; i < 8; ++i) same += data[i] == kSignature[i] ? 1 : 0;
    return same == 8 ? SignatureMatch::kYes : same >= 6 ? SignatureMatch::kDamaged
                                                        : SignatureMatch::kNo;
}

bool ReadPng(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error) {
    PngRead r{data, size, 0, &limits, image, {}, {}, {}};
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, r.message, OnError, OnWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        *error = "out of memory";
        return false;
    }
    bool ok = false;
    try {
        ok = DecodePng(png, info, &r);
    } catch (const std::bad_alloc&) {
        // The picture itself was allocated: its decode buffer was not.
        r.limit_error = "out of memory (" + std::to_string(image->width) + " x " +
                        std::to_string(image->height) + " pixels)";
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        if (!r.limit_error.empty()) {
            *error = r.limit_error;
        } else if (std::strcmp(r.message, kTruncated) == 0) {
            *error = "truncated PNG file";
        } else {
            *error = std::string("corrupt PNG file (") + r.message + ")";
        }
        image->bgr.clear();
        image->alpha.clear();
        return false;
    }
    return true;
}

// The writer filters and compresses on every core itself (png_deflate.cpp).
bool WritePng(const Image& image, const EncodeOptions& options, ByteSink* sink,
              std::string* error) {
    return WritePngFile(image, options, sink, error);
}
