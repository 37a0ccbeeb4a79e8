// PNG through libpng: every colour type and bit depth, interlaced or not.
// Gray and palette pictures are expanded to 8-bit colour, 16-bit samples are
// scaled to 8 bits (rounded), and an alpha channel or a tRNS transparency is
// kept as the picture's alpha. Colour-space chunks (gAMA, cHRM, iCCP, sRGB)
// are not applied: the samples are taken as stored.
//
// libpng reports errors by longjmp. Each setjmp sits in a function of its own
// whose state lives in a record owned by the caller, so that no C++ object is
// constructed between a setjmp and the longjmp that returns to it.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image.h"

namespace {

constexpr char kTruncated[] = "unexpected end of file";

struct PngRead {
    const uint8_t* data;
    size_t size;
    size_t pos;
    const DecodeLimits* limits;
    Image* image;
    std::vector<uint8_t> bgra;      // decode buffer when there is alpha
    std::vector<png_bytep> rows;
    std::string limit_error;        // set when the header asks too much
    char message[256];              // libpng's own message
};

struct PngWrite {
    const Image* image;
    std::vector<uint8_t>* out;
    std::vector<uint8_t> row;
    char message[256];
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

// No exception may cross libpng's C frames: a failed allocation becomes a
// libpng error, raised once the handler is left.
void WriteData(png_structp png, png_bytep data, size_t length) {
    auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
    bool stored = true;
    try {
        w->out->insert(w->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    if (!stored) png_error(png, "out of memory");
}

void FlushData(png_structp) {}

bool DecodePng(png_structp png, png_infop info, PngRead* r) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, r, ReadData);
    // The tool's own limits apply; libpng's default caps width and height at
    // a million each.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Text, profiles and suggested palettes are never used: skipped unread,
    // compressed ones are no decompression work either.
    static const png_byte kSkipped[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0,
                                        'i', 'T', 'X', 't', 0, 'i', 'C', 'C', 'P', 0,
                                        's', 'P', 'L', 'T', 0};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 5);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int color_type = png_get_color_type(png, info);
    const bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 ||
                       png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // With alpha the rows are decoded as B G R A and split afterwards.
    if (!AllocateImage(width, height, alpha ? 4 : 0, alpha, *r->limits, r->image,
                       &r->limit_error)) {
        return false;
    }
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t channels = alpha ? 4 : 3;
    if (png_get_rowbytes(png, info) != width * channels) png_error(png, "unexpected row layout");

    uint8_t* base = r->image->bgr.data();
    if (alpha) {
        r->bgra.resize(static_cast<size_t>(width) * height * 4);
        base = r->bgra.data();
    }
    r->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        r->rows[y] = base + static_cast<size_t>(y) * width * channels;
    }
    png_read_image(png, r->rows.data());
    png_read_end(png, nullptr);
    return true;
}

bool EncodePng(png_structp png, png_infop info, PngWrite* w) {
    if (setjmp(png_jmpbuf(png))) return false;
    const Image& image = *w->image;
    const bool alpha = !image.alpha.empty();
    const auto width = static_cast<png_uint_32>(image.width);
    const auto height = static_cast<png_uint_32>(image.height);
    png_set_write_fn(png, w, WriteData, FlushData);
    png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    w->row.resize(static_cast<size_t>(width) * 4);
    for (png_uint_32 y = 0; y < height; ++y) {
        const uint8_t* src = image.bgr.data() + static_cast<size_t>(y) * width * 3;
        if (alpha) {
            const uint8_t* a = image.alpha.data() + static_cast<size_t>(y) * width;
            for (size_t x = 0; x < width; ++x) {
                std::memcpy(&w->row[4 * x], src + 3 * x, 3);
                w->row[4 * x + 3] = a[x];
            }
            png_write_row(png, w->row.data());
        } else {
            png_write_row(png, const_cast<png_bytep>(src));
        }
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

bool ReadPng(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error) {
    PngRead r{data, size, 0, &limits, image, {}, {}, {}, {}};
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
    if (!image->alpha.empty()) {
        const size_t pixels = image->alpha.size();
        for (size_t i = 0; i < pixels; ++i) {
            std::memcpy(&image->bgr[3 * i], &r.bgra[4 * i], 3);
            image->alpha[i] = r.bgra[4 * i + 3];
        }
    }
    return true;
}

bool WritePng(const Image& image, std::vector<uint8_t>* out, std::string* error) {
    PngWrite w{&image, out, {}, {}};
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, w.message, OnError, OnWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        *error = "out of memory";
        return false;
    }
    bool ok = false;
    try {
        ok = EncodePng(png, info, &w);
    } catch (const std::bad_alloc&) {
        std::snprintf(w.message, sizeof w.message, "out of memory");
    }
    png_destroy_write_struct(&png, &info);
    if (!ok) *error = std::string("cannot encode PNG (") + w.message + ")";
    return ok;
}
