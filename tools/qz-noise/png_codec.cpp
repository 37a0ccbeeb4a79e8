// PNG read through libpng: every colour type and bit depth, interlaced or not.
// Gray and palette pictures are expanded to 8-bit colour, 16-bit samples are
// scaled to 8 bits (rounded), and an alpha channel or a tRNS transparency is
// kept as the picture's alpha. Colour-space chunks (gAMA, cHRM, iCCP, sRGB)
// are not applied: the samples are taken as stored, and the chunks are kept
// with the text chunks, eXIf and pHYs. An eXIf orientation is applied as a
// JPEG's is. Written as 8-bit RGB or RGBA by png_deflate.cpp, with the
// metadata chunks from here.
//
// libpng reports errors by longjmp. Each setjmp sits in a function of its own
// whose state lives in a record owned by the caller, so that no C++ object is
// constructed between a setjmp and the longjmp that returns to it.
#include <png.h>
#include <zlib.h>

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
    std::vector<std::string> warnings;  // libpng's about chunks it dropped
};

void OnError(png_structp png, png_const_charp text) {
    char* message = static_cast<char*>(png_get_error_ptr(png));
    std::snprintf(message, 256, "%s", text);
    png_longjmp(png, 1);
}

// Warnings concern ancillary data (a bad CRC in a text chunk, say): the
// chunk is dropped, and the tool says so.
constexpr size_t kMaxWarnings = 8;

void OnReadWarning(png_structp png, png_const_charp text) {
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    if (r == nullptr) return;
    if (r->warnings.size() < kMaxWarnings) {
        r->warnings.push_back(std::string("PNG chunk dropped (") + text + ")");
    } else if (r->warnings.size() == kMaxWarnings) {
        r->warnings.push_back("more PNG chunks dropped");
    }
}

// The chunks kept as their bytes. libpng reads iCCP (a compressed profile
// it checks) and pHYs itself.
constexpr png_byte kKeptChunks[] = "gAMA\0cHRM\0sRGB\0tEXt\0zTXt\0iTXt\0eXIf";
constexpr int kKeptChunkCount = 7;
constexpr png_byte kReadChunks[] = "iCCP\0pHYs";
constexpr int kReadChunkCount = 2;
constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
// Stored chunks at most: more are dropped with a warning.
constexpr int kMaxKeptChunks = 1000;

// The text of a zlib stream, no more than `limit` bytes; false when it is
// damaged or longer.
bool Inflate(const uint8_t* data, size_t size, uint64_t limit, std::vector<uint8_t>* out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    uint8_t buffer[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        const size_t got = sizeof buffer - z.avail_out;
        if (out->size() + got > limit) result = Z_MEM_ERROR;
        if (result == Z_OK || result == Z_STREAM_END) out->insert(out->end(), buffer, buffer + got);
        if (result == Z_OK && got == 0 && z.avail_in == 0) result = Z_DATA_ERROR;
    }
    inflateEnd(&z);
    return result == Z_STREAM_END;
}

// XMP from an iTXt chunk's data: keyword, compression flag and method,
// language, translated keyword, then the text. False when the chunk is
// other text.
bool XmpText(const std::vector<uint8_t>& chunk, uint64_t limit, ImageMetadata* m) {
    const size_t key = sizeof kXmpKeyword;  // with its NUL
    if (chunk.size() < 4 + key + 2 || std::memcmp(&chunk[4], kXmpKeyword, key) != 0) return false;
    size_t pos = 4 + key;
    const bool compressed = chunk[pos] != 0;
    pos += 2;
    for (int field = 0; field < 2; ++field) {
        while (pos < chunk.size() && chunk[pos] != 0) ++pos;
        if (pos >= chunk.size()) return false;
        ++pos;
    }
    std::vector<uint8_t> text;
    if (!compressed) {
        text.assign(chunk.begin() + static_cast<std::ptrdiff_t>(pos), chunk.end());
    } else if (!Inflate(&chunk[pos], chunk.size() - pos, limit, &text)) {
        m->warnings.push_back("damaged XMP packet dropped");
        return true;
    }
    m->xmp = std::move(text);
    return true;
}

// What libpng kept: the chunks as stored (type then data), the profile and
// the resolution. `limit` bounds what the XMP packet may grow to.
void CollectMetadata(png_structp png, png_infop info, uint64_t limit, PngRead* r) {
    ImageMetadata& m = r->image->metadata;
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(png, info, &chunks);
    for (int i = 0; i < count; ++i) {
        const png_unknown_chunk& c = chunks[i];
        const std::string type(reinterpret_cast<const char*>(c.name), 4);
        std::vector<uint8_t> data(c.data, c.data + c.size);
        if (type == "gAMA" && data.size() == 4) {
            m.png_gama = std::move(data);
        } else if (type == "cHRM" && data.size() == 32) {
            m.png_chrm = std::move(data);
        } else if (type == "sRGB" && data.size() == 1) {
            m.png_srgb = std::move(data);
        } else if (type == "eXIf") {
            if (IsExifBlock(data) && m.exif.empty()) {
                m.exif = std::move(data);
            } else {
                m.warnings.push_back("damaged Exif block dropped");
            }
        } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            data.insert(data.begin(), c.name, c.name + 4);
            if (type != "iTXt" || !XmpText(data, limit, &m)) m.png_text.push_back(std::move(data));
        } else {
            m.warnings.push_back("damaged " + type + " chunk dropped");
        }
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0) {
        m.icc.assign(profile, profile + length);
    }
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && x != 0 && y != 0) {
        m.resolution_unit =
            unit == PNG_RESOLUTION_METER ? ImageMetadata::Unit::kMetre : ImageMetadata::Unit::kAspect;
        m.x_resolution = x;
        m.y_resolution = y;
    }
    for (std::string& w : r->warnings) m.warnings.push_back(std::move(w));
    r->warnings.clear();
}

// The bytes of what libpng has kept so far.
uint64_t KeptBytes(png_structp png, png_infop info) {
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(png, info, &chunks);
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) total += chunks[i].size + 64;
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0) total += length;
    return total;
}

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
    // Besides IHDR, PLTE, tRNS, IDAT and IEND only the metadata kept is
    // read; every other chunk is skipped unread, whatever length it claims.
    // A chunk libpng allocates may take no more than the memory left.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kReadChunks, kReadChunkCount);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks, kKeptChunkCount);
    const uint64_t left = limits.max_bytes > limits.held_bytes + kFixedDecodeBytes
                              ? limits.max_bytes - limits.held_bytes - kFixedDecodeBytes
                              : 1;
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(
                                      std::min<uint64_t>(left, PNG_UINT_31_MAX)));
    png_set_chunk_cache_max(png, kMaxKeptChunks);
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
    // The chunks kept before the pixels are held with them (those after are
    // no more than the rest of the file); a picture its Exif turns needs a
    // second copy.
    DecodeMemory memory;
    memory.fixed = kFixedDecodeBytes +
                   LibpngRowBytes(width, png_get_bit_depth(png, info), png_get_channels(png, info)) +
                   2 * KeptBytes(png, info);
    int32_t orientation = 1;
    {
        png_unknown_chunkp chunks = nullptr;
        const int count = png_get_unknown_chunks(png, info, &chunks);
        for (int i = 0; i < count && orientation == 1; ++i) {
            if (std::memcmp(chunks[i].name, "eXIf", 4) == 0) {
                orientation = ExifOrientation(
                    std::vector<uint8_t>(chunks[i].data, chunks[i].data + chunks[i].size));
            }
        }
    }
    if (orientation != 1) memory.per_pixel += alpha ? 4 : 3;
    if (alpha && interlaced) {
        memory.per_pixel = 4;
    } else if (alpha) {
        memory.fixed += uint64_t{4} * width;
    }
    // Every pass of an interlaced file together, or every row of another,
    // sets every pixel.
    if (!AllocateImageForOverwrite(width, height, memory, alpha, limits, r->image,
                                   &r->limit_error)) {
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
    // Progress in 64ths of a row: the Adam7 passes hold 1, 1, 2, 4, 8, 16
    // and 32 of each 64 pixels, one pass all of them.
    static const int64_t kPassShare[7] = {1, 1, 2, 4, 8, 16, 32};
    const int64_t total = int64_t{64} * height;
    int64_t before_pass = 0;
    auto report = [&](int pass, png_uint_32 y) {
        const int64_t share = passes == 1 ? 64 : kPassShare[pass];
        ReportRowsRead(limits, before_pass + share * (int64_t{y} + 1), total);
        if (y + 1 == height) before_pass += share * height;
    };
    if (!alpha) {
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, image.bgr.data() + y * row_pixels * 3, nullptr);
                report(pass, y);
            }
        }
    } else if (interlaced) {
        r->buffer.resize(row_pixels * height * 4);
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, r->buffer.data() + y * row_pixels * 4, nullptr);
                report(pass, y);
            }
        }
        SplitAlpha(r->buffer.data(), row_pixels * height, image.bgr.data(), image.alpha.data());
    } else {
        r->buffer.resize(row_pixels * 4);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, r->buffer.data(), nullptr);
            SplitAlpha(r->buffer.data(), row_pixels, image.bgr.data() + y * row_pixels * 3,
                       image.alpha.data() + y * row_pixels);
            report(0, y);
        }
    }
    png_read_end(png, info);
    const uint64_t held = limits.held_bytes + image.bgr.size() + image.alpha.size();
    CollectMetadata(png, info, limits.max_bytes > held ? limits.max_bytes - held : 0, r);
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
    PngRead r{data, size, 0, &limits, image, {}, {}, {}, {}};
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, r.message, OnError, OnReadWarning);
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
        image->metadata = ImageMetadata{};
        return false;
    }
    // An eXIf after the pixels was not counted with them: the copy turning
    // takes is checked now.
    const int32_t orientation = ExifOrientation(image->metadata.exif);
    if (orientation != 1) {
        const bool alpha = !image->alpha.empty();
        DecodeMemory copy;
        copy.per_pixel = alpha ? 4 : 3;
        if (!CheckImageSize(static_cast<uint64_t>(image->width), static_cast<uint64_t>(image->height),
                            copy, alpha, limits, error)) {
            *image = Image{};
            return false;
        }
        OrientImage(image, orientation);
    }
    return true;
}

bool WritePngMetadata(const ImageMetadata& m, ByteSink* sink) {
    auto chunk = [sink](const char* type, const std::vector<uint8_t>& data) {
        return data.empty() || WritePngChunk(sink, type, data.data(), data.size());
    };
    // The profile as iCCP: its name, the compression method, the profile
    // deflated. A profile with sRGB beside it would contradict it.
    std::vector<uint8_t> iccp;
    if (!m.icc.empty()) {
        static const char kName[] = "ICC profile";
        iccp.assign(kName, kName + sizeof kName);  // with its NUL
        iccp.push_back(0);
        uLongf size = compressBound(static_cast<uLong>(m.icc.size()));
        iccp.resize(iccp.size() + size);
        if (compress2(&iccp[sizeof kName + 1], &size, m.icc.data(), static_cast<uLong>(m.icc.size()),
                      9) != Z_OK) {
            return false;
        }
        iccp.resize(sizeof kName + 1 + size);
    }
    std::vector<uint8_t> phys;
    const double x = PixelsPerMetre(m.resolution_unit, m.x_resolution);
    const double y = PixelsPerMetre(m.resolution_unit, m.y_resolution);
    const bool aspect = m.resolution_unit == ImageMetadata::Unit::kAspect;
    const double px = aspect ? m.x_resolution : x + 0.5;
    const double py = aspect ? m.y_resolution : y + 0.5;
    if (px >= 1 && py >= 1 && px < 2147483648.0 && py < 2147483648.0) {
        phys.resize(9);
        for (int i = 0; i < 4; ++i) {
            phys[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(px) >> (24 - 8 * i));
            phys[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(static_cast<uint32_t>(py) >> (24 - 8 * i));
        }
        phys[8] = aspect ? 0 : 1;  // unit: the metre
    }
    // XMP as an uncompressed iTXt: keyword, no compression, no language,
    // no translated keyword, the packet.
    std::vector<uint8_t> xmp;
    if (!m.xmp.empty()) {
        xmp.assign(kXmpKeyword, kXmpKeyword + sizeof kXmpKeyword);
        xmp.insert(xmp.end(), {0, 0, 0, 0});
        xmp.insert(xmp.end(), m.xmp.begin(), m.xmp.end());
    }
    bool ok = chunk("gAMA", m.png_gama) && chunk("cHRM", m.png_chrm) && chunk("iCCP", iccp) &&
              (!m.icc.empty() || chunk("sRGB", m.png_srgb)) && chunk("pHYs", phys) &&
              chunk("eXIf", m.exif) && chunk("iTXt", xmp);
    for (const std::vector<uint8_t>& text : m.png_text) {
        ok = ok && (text.size() < 4 || WritePngChunk(sink, reinterpret_cast<const char*>(text.data()),
                                                     text.data() + 4, text.size() - 4));
    }
    return ok;
}

// The writer filters and compresses on every core itself (png_deflate.cpp).
bool WritePng(const Image& image, const EncodeOptions& options, ByteSink* sink,
              std::string* error) {
    return WritePngFile(image, options, sink, error);
}
