// SPDX-License-Identifier: MIT
// PNG read through libpng: every colour type and bit depth, interlaced or not.
// Gray and palette pictures are expanded to 8-bit colour, 16-bit samples are
// scaled to 8 bits (rounded), and an alpha channel or a tRNS transparency is
// kept as the picture's alpha. Colour-space chunks (gAMA, cHRM, iCCP, sRGB)
// are not applied: the samples are taken as stored, and the chunks are kept
// with the text chunks, eXIf and pHYs. An eXIf orientation is applied as a
// JPEG's is. Written as 8-bit RGB or RGBA by png_write.cpp, metadata chunks
// and all.
//
// A file that is not interlaced is decoded row by row as the caller asks
// for its rows, as stored, its Exif orientation told with the header. Its
// metadata is all read when it is opened, also the chunks after the pixels:
// the chunk headers of the image data are walked to find them, and they are
// read by a second libpng reader over a stand-in file of one pixel followed
// by those chunks, which libpng then treats exactly as it treats them at the
// end of the real file. A fault found there is told only once every row has
// been read, as a reader going through the file front to back meets it.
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
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "byte_order.h"
#include "image.h"
#include "pixel_rows.h"
#include "png_read.h"
#include "png_read_fast.h"
#include "png_write.h"

namespace {

constexpr char kTruncated[] = "unexpected end of file";

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// An empty IEND chunk, CRC and all.
constexpr uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// zlib's inflate state and window, libpng's own records and tables: a
// little, whatever the picture.
constexpr uint64_t kFixedDecodeBytes = 256 << 10;

// The input behind the decoder is let go in pieces of at least this much.
constexpr size_t kReleaseStep = size_t{4} << 20;

// What one libpng reader reads: a piece of bytes and, after it, a second.
struct PngSource {
    const uint8_t* first = nullptr;
    size_t first_size = 0;
    const uint8_t* second = nullptr;
    size_t second_size = 0;
    size_t pos = 0;  // in the two together
    std::vector<std::string>* warnings = nullptr;  // libpng's, about chunks it dropped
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
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (source == nullptr || source->warnings == nullptr) return;
    std::vector<std::string>& warnings = *source->warnings;
    if (warnings.size() < kMaxWarnings) {
        warnings.push_back(std::string("PNG chunk dropped (") + text + ")");
    } else if (warnings.size() == kMaxWarnings) {
        warnings.push_back("more PNG chunks dropped");
    }
}

void ReadData(png_structp png, png_bytep out, size_t length) {
    auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
    if (s->first_size + s->second_size - s->pos < length) png_error(png, kTruncated);
    if (s->pos < s->first_size) {
        const size_t n = std::min(length, s->first_size - s->pos);
        std::memcpy(out, s->first + s->pos, n);
        out += n;
        length -= n;
        s->pos += n;
    }
    if (length > 0) {
        std::memcpy(out, s->second + (s->pos - s->first_size), length);
        s->pos += length;
    }
}

// The chunks kept as their bytes; the profile too, inflated here within
// a bound of its own rather than libpng's one for every chunk. libpng reads
// pHYs itself.
constexpr png_byte kKeptChunks[] = "gAMA\0cHRM\0sRGB\0tEXt\0zTXt\0iTXt\0eXIf\0iCCP";
constexpr int kKeptChunkCount = 8;
constexpr png_byte kReadChunks[] = "pHYs";
constexpr int kReadChunkCount = 1;
// Stored chunks at most: more are dropped with a warning.
constexpr int kMaxKeptChunks = 1000;

// Besides IHDR, PLTE, tRNS, IDAT and IEND only the metadata kept is read;
// every other chunk is skipped unread, whatever length it claims. A chunk
// libpng allocates may take no more than `chunk_max` bytes.
void SetChunkHandling(png_structp png, PngSource* source, uint64_t chunk_max,
                      png_uint_32 cache_max) {
    png_set_read_fn(png, source, ReadData);
    // libpng's default caps width and height at a million each; the tool's
    // own limits apply instead.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kReadChunks, kReadChunkCount);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks, kKeptChunkCount);
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(
                                      std::min<uint64_t>(chunk_max, PNG_UINT_31_MAX)));
    png_set_chunk_cache_max(png, cache_max);
}

enum class Inflated { kWhole, kDamaged, kTooLarge };

// The text of a zlib stream, no more than `limit` bytes.
Inflated Inflate(const uint8_t* data, size_t size, uint64_t limit, std::vector<uint8_t>* out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Inflated::kDamaged;
    bool too_large = false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    uint8_t buffer[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        const size_t got = sizeof buffer - z.avail_out;
        if (out->size() + got > limit) {
            too_large = true;
            result = Z_MEM_ERROR;
        }
        if (result == Z_OK || result == Z_STREAM_END) out->insert(out->end(), buffer, buffer + got);
        if (result == Z_OK && got == 0 && z.avail_in == 0) result = Z_DATA_ERROR;
    }
    inflateEnd(&z);
    if (too_large) return Inflated::kTooLarge;
    return result == Z_STREAM_END ? Inflated::kWhole : Inflated::kDamaged;
}

std::string MiBText(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// XMP from an iTXt chunk's data: keyword, compression flag and method,
// language, translated keyword, then the text. False when the chunk is
// other text.
bool XmpText(const std::vector<uint8_t>& chunk, uint64_t limit, bool keep, ImageMetadata* m) {
    const size_t key = sizeof kPngXmpKeyword;  // with its NUL
    if (chunk.size() < 4 + key + 2 || std::memcmp(&chunk[4], kPngXmpKeyword, key) != 0) return false;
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
        m->xmp = std::move(text);
        return true;
    }
    if (!keep) return true;  // dropped anyway: not inflated
    switch (Inflate(&chunk[pos], chunk.size() - pos,
                    std::min(limit, kMaxInflatedMetadataBytes), &text)) {
        case Inflated::kWhole: m->xmp = std::move(text); break;
        case Inflated::kDamaged: m->warnings.push_back("damaged XMP packet dropped"); break;
        case Inflated::kTooLarge:
            m->warnings.push_back(
                limit < kMaxInflatedMetadataBytes
                    ? "XMP packet dropped: larger once inflated than the memory left, limit " +
                          MiBText(limit)
                    : "XMP packet dropped (larger than " + MiBText(kMaxInflatedMetadataBytes) +
                          " once inflated)");
            break;
    }
    return true;
}

// The profile of an iCCP chunk's data: name, NUL, compression method 0,
// then the zlib stream. Inflated only where it will be kept.
void IccProfile(const std::vector<uint8_t>& chunk, uint64_t limit, bool keep, ImageMetadata* m) {
    if (!keep) return;
    if (!m->icc.empty()) {
        m->warnings.push_back("second ICC profile (iCCP chunk) dropped");
        return;
    }
    size_t pos = 0;
    while (pos < chunk.size() && pos < 80 && chunk[pos] != 0) ++pos;
    std::vector<uint8_t> profile;
    const Inflated result =
        pos == 0 || pos >= 80 || chunk.size() - pos < 2 || chunk[pos + 1] != 0
            ? Inflated::kDamaged
            : Inflate(&chunk[pos + 2], chunk.size() - pos - 2,
                      std::min(limit, kMaxInflatedMetadataBytes), &profile);
    if (result == Inflated::kWhole && IsIccProfile(profile)) {
        m->icc = std::move(profile);
    } else if (result == Inflated::kTooLarge) {
        m->warnings.push_back(
            limit < kMaxInflatedMetadataBytes
                ? "ICC profile dropped: larger once inflated than the memory left, limit " +
                      MiBText(limit)
                : "ICC profile dropped (larger than " + MiBText(kMaxInflatedMetadataBytes) +
                      " once inflated)");
    } else {
        m->warnings.push_back("damaged ICC profile dropped");
    }
}

// The chunks libpng kept as stored (type then data). `limit` bounds what
// the XMP packet may grow to; unless `keep`, it is not inflated at all.
void CollectChunks(png_structp png, png_infop info, uint64_t limit, bool keep, ImageMetadata* m) {
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(png, info, &chunks);
    for (int i = 0; i < count; ++i) {
        const png_unknown_chunk& c = chunks[i];
        const std::string type(reinterpret_cast<const char*>(c.name), 4);
        std::vector<uint8_t> data(c.data, c.data + c.size);
        if (type == "gAMA" && data.size() == 4) {
            m->png_gama = std::move(data);
        } else if (type == "cHRM" && data.size() == 32) {
            m->png_chrm = std::move(data);
        } else if (type == "sRGB" && data.size() == 1) {
            m->png_srgb = std::move(data);
        } else if (type == "eXIf") {
            if (!m->exif.empty()) {
                m->warnings.push_back("second Exif block (eXIf chunk) dropped");
            } else if (IsExifBlock(data)) {
                m->exif = std::move(data);
            } else {
                m->warnings.push_back("damaged Exif block dropped");
            }
        } else if (type == "iCCP") {
            IccProfile(data, limit, keep, m);
        } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            data.insert(data.begin(), c.name, c.name + 4);
            if (type != "iTXt" || !XmpText(data, limit, keep, m)) m->png_text.push_back(std::move(data));
        } else {
            m->warnings.push_back("damaged " + type + " chunk dropped");
        }
    }
}

// The resolution libpng read itself.
void CollectResolution(png_structp png, png_infop info, ImageMetadata* m) {
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && x != 0 && y != 0) {
        m->resolution_unit =
            unit == PNG_RESOLUTION_METER ? ImageMetadata::Unit::kMetre : ImageMetadata::Unit::kAspect;
        m->x_resolution = x;
        m->y_resolution = y;
    }
}

// The bytes of what libpng has kept so far.
uint64_t KeptBytes(png_structp png, png_infop info) {
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(png, info, &chunks);
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) total += chunks[i].size + 64;
    return total;
}

// What libpng allocates for a width-pixel row: the row being unfiltered,
// sized for the widest pixel its transformations pass through (8 bytes of
// 16-bit RGBA), and the previous row as stored.
uint64_t LibpngRowBytes(uint64_t width, int bit_depth, int channels) {
    const uint64_t widest = bit_depth == 16 ? 8 : 4;
    const uint64_t stored = (width * static_cast<uint64_t>(channels * bit_depth) + 7) / 8;
    return widest * ((width + 7) & ~uint64_t{7}) + 64 + stored + 1;
}

void AppendChunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data,
                 size_t size) {
    uint8_t head[8];
    PutBe32(static_cast<uint32_t>(size), head);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    uint8_t tail[4];
    PutBe32(static_cast<uint32_t>(crc), tail);
    out->insert(out->end(), head, head + 8);
    out->insert(out->end(), data, data + size);
    out->insert(out->end(), tail, tail + 4);
}

// One decode: the file, libpng's reader of it, and what is known of it.
struct PngDecode {
    const uint8_t* data = nullptr;
    size_t size = 0;
    DecodeLimits limits;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource source;
    char message[256] = {};
    std::vector<std::string> warnings;
    std::string limit_error;  // set when the header asks too much

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int channels = 0;
    bool alpha = false;
    bool interlaced = false;
    std::vector<uint8_t> palette;  // R G B entries, for the stand-in file
    png_uint_32 cache_left = 0;    // of the chunk cache, after the chunks before the pixels
    uint64_t kept_before = 0;      // bytes of the chunks kept before the pixels
    size_t pixels_end = 0;         // where the chunks after the image data start
    bool pixels_cut = false;       // the image data runs past the end of the file
    uint64_t data_bytes = 0;       // in the IDAT chunks

    ImageMetadata metadata;
    int32_t orientation = 1;
    // A fault of the chunks after the pixels, told once every row is read.
    std::string after_error;
    DecodeMemory memory;

    size_t first_idat = 0;         // where the first IDAT chunk starts
    PngFastRows* fast = nullptr;   // the rows without libpng, while they last

    int passes = 1;
    std::vector<uint8_t> buffer;  // B G R A: a row, or the whole interlaced picture
    png_uint_32 next_row = 0;
    size_t released = 0;  // the input let go, from its start
    bool failed = false;
};

// What libpng's message says, as the reader's one-line reason.
std::string PngMessage(const char* message) {
    if (std::strcmp(message, kTruncated) == 0) return "truncated PNG file";
    return std::string("corrupt PNG file (") + message + ")";
}

std::string DecodeError(const PngDecode& d) {
    return d.limit_error.empty() ? PngMessage(d.message) : d.limit_error;
}

// Signature, IHDR and the chunks up to the first IDAT, whose header is read.
bool ReadHeader(PngDecode* d) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    const uint64_t left = d->limits.max_bytes > d->limits.held_bytes + kFixedDecodeBytes
                              ? d->limits.max_bytes - d->limits.held_bytes - kFixedDecodeBytes
                              : 1;
    SetChunkHandling(d->png, &d->source, left, kMaxKeptChunks);
    png_read_info(d->png, d->info);
    d->width = png_get_image_width(d->png, d->info);
    d->height = png_get_image_height(d->png, d->info);
    d->bit_depth = png_get_bit_depth(d->png, d->info);
    d->color_type = png_get_color_type(d->png, d->info);
    d->channels = png_get_channels(d->png, d->info);
    d->alpha = (d->color_type & PNG_COLOR_MASK_ALPHA) != 0 ||
               png_get_valid(d->png, d->info, PNG_INFO_tRNS) != 0;
    d->interlaced = png_get_interlace_type(d->png, d->info) != PNG_INTERLACE_NONE;
    d->cache_left = png_get_chunk_cache_max(d->png);
    d->kept_before = KeptBytes(d->png, d->info);
    png_colorp palette = nullptr;
    int entries = 0;
    if (d->color_type == PNG_COLOR_TYPE_PALETTE &&
        png_get_PLTE(d->png, d->info, &palette, &entries) != 0) {
        d->palette.resize(3 * static_cast<size_t>(entries));
        for (int i = 0; i < entries; ++i) {
            d->palette[3 * static_cast<size_t>(i)] = palette[i].red;
            d->palette[3 * static_cast<size_t>(i) + 1] = palette[i].green;
            d->palette[3 * static_cast<size_t>(i) + 2] = palette[i].blue;
        }
    }
    return true;
}

// Where the chunks after the image data start: past the IDAT chunks that
// follow the first one (its header read at `first`), whose data add up to
// *data_bytes; the end of the file, and *cut set, when they run past it.
// Their pages are let go behind the walk, which touches only their headers:
// the rows read them again.
size_t PixelsEnd(const PngDecode& d, size_t first, uint64_t* data_bytes, bool* cut) {
    *cut = false;
    *data_bytes = 0;
    size_t pos = first;
    size_t let_go = first;
    while (d.size - pos >= 8 && std::memcmp(d.data + pos + 4, "IDAT", 4) == 0) {
        const uint64_t length = Be32(d.data + pos);
        if (length > PNG_UINT_31_MAX || d.size - pos - 8 < length + 4) {
            *cut = true;
            return d.size;
        }
        *data_bytes += length;
        pos += static_cast<size_t>(length) + 12;
        if (pos - let_go >= kReleaseStep) {
            ReleaseInput(d.limits, let_go, pos - let_go);
            let_go = pos;
        }
    }
    return pos;
}

// The stand-in for the file's start that the chunks after the pixels are
// read behind: signature, IHDR of one pixel of the file's colour type and
// depth, its palette, and image data of that pixel.
std::vector<uint8_t> StandInStart(const PngDecode& d) {
    std::vector<uint8_t> out(kSignature, kSignature + sizeof kSignature);
    uint8_t ihdr[13] = {0, 0, 0, 1, 0, 0, 0, 1};
    ihdr[8] = static_cast<uint8_t>(d.bit_depth);
    ihdr[9] = static_cast<uint8_t>(d.color_type);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    AppendChunk(&out, "IHDR", ihdr, sizeof ihdr);
    if (!d.palette.empty()) AppendChunk(&out, "PLTE", d.palette.data(), d.palette.size());
    const uint8_t row[9] = {};  // the filter type and at most 8 bytes of a pixel
    const size_t row_size = 1 + (static_cast<size_t>(d.channels * d.bit_depth) + 7) / 8;
    uint8_t idat[64];
    uLongf idat_size = sizeof idat;
    if (compress(idat, &idat_size, row, static_cast<uLong>(row_size)) != Z_OK) return {};
    AppendChunk(&out, "IDAT", idat, idat_size);
    return out;
}

// The stand-in file read through: the pixel, then the file's own chunks
// after its image data, with the chunk cache left by those before.
bool ReadStandIn(png_structp png, png_infop info, PngSource* source, uint64_t chunk_max,
                 png_uint_32 cache_left) {
    if (setjmp(png_jmpbuf(png))) return false;
    SetChunkHandling(png, source, chunk_max, cache_left);
    png_read_info(png, info);
    uint8_t row[16];
    png_read_row(png, row, nullptr);
    png_read_end(png, info);
    return true;
}

// Reads the chunks after the pixels into d->metadata behind those before
// (or sets d->after_error), and lets their bytes go.
bool ReadChunksAfterPixels(PngDecode* d, uint64_t xmp_limit) {
    std::vector<uint8_t> start = StandInStart(*d);
    if (start.empty()) {
        d->limit_error = "out of memory";
        return false;
    }
    char message[256] = {};
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, message, OnError, OnReadWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        d->limit_error = "out of memory";
        return false;
    }
    PngSource source;
    source.first = start.data();
    source.first_size = start.size();
    source.second = d->data + d->pixels_end;
    source.second_size = d->size - d->pixels_end;
    source.warnings = &d->warnings;
    const uint64_t left = d->limits.max_bytes > d->limits.held_bytes + kFixedDecodeBytes
                              ? d->limits.max_bytes - d->limits.held_bytes - kFixedDecodeBytes
                              : 1;
    if (ReadStandIn(png, info, &source, left, d->cache_left)) {
        d->memory.fixed += 2 * KeptBytes(png, info);
        CollectChunks(png, info, xmp_limit, d->limits.metadata, &d->metadata);
    } else {
        d->after_error = PngMessage(message);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    ReleaseInput(d->limits, d->pixels_end, d->size - d->pixels_end);
    return true;
}

// libpng's transformations to 8-bit B G R (A), set once the picture's
// memory is granted, since libpng allocates its rows here.
bool StartRows(PngDecode* d) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    png_set_expand(d->png);
    png_set_scale_16(d->png);
    png_set_gray_to_rgb(d->png);
    png_set_bgr(d->png);
    d->passes = png_set_interlace_handling(d->png);
    png_read_update_info(d->png, d->info);
    const size_t channels = d->alpha ? 4 : 3;
    if (png_get_rowbytes(d->png, d->info) != d->width * channels) {
        png_error(d->png, "unexpected row layout");
    }
    return true;
}

// The IDAT chunks the rows left, read up to where the chunks after the
// pixels start: an IEND put there ends the file for libpng, since those
// chunks were read when the file was opened. Image data cut short is read
// to its end, which libpng finds too.
bool FinishRows(PngDecode* d) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    PngSource& s = d->source;
    if (s.pos <= d->pixels_end && !d->pixels_cut) {
        s.first_size = d->pixels_end;
        s.second = kIend;
        s.second_size = sizeof kIend;
    }
    png_read_end(d->png, d->info);
    return true;
}

void LetGoBehind(PngDecode* d, bool all) {
    const size_t pos = std::min(d->source.pos, d->size);
    if (pos > d->released && (all || pos - d->released >= kReleaseStep)) {
        ReleaseInput(d->limits, d->released, pos - d->released);
        d->released = pos;
    }
}

// The next `rows` rows of a picture that is not interlaced.
bool DecodeRows(PngDecode* d, png_uint_32 rows, uint8_t* bgr, uint8_t* alpha) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    const size_t width = d->width;
    for (png_uint_32 i = 0; i < rows; ++i) {
        if (!d->alpha) {
            png_read_row(d->png, bgr + i * width * 3, nullptr);
        } else {
            png_read_row(d->png, d->buffer.data(), nullptr);
            SplitBgra(d->buffer.data(), bgr + i * width * 3, alpha + i * width, width);
        }
        ++d->next_row;
        ReportRowsRead(d->limits, d->next_row, d->height);
        LetGoBehind(d, false);
    }
    return true;
}

// Rows decoded by libpng and dropped: those the fast rows gave already.
bool SkipRows(PngDecode* d, png_uint_32 rows) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    for (png_uint_32 i = 0; i < rows; ++i) png_read_row(d->png, d->buffer.data(), nullptr);
    return true;
}

// The fast rows met what they do not take: libpng opened afresh on the
// file and brought to the row they stopped at, so that from there on, and
// for the file's verdict, libpng decides as if it had read every row.
bool ResumeWithLibpng(PngDecode* d) {
    EndPngFastRows(d->fast);
    d->fast = nullptr;
    d->source = PngSource{};
    d->source.first = d->data;
    d->source.first_size = d->size;
    d->source.warnings = &d->warnings;
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d->message, OnError, OnReadWarning);
    d->info = d->png != nullptr ? png_create_info_struct(d->png) : nullptr;
    if (d->info == nullptr) {
        d->limit_error = "out of memory";
        return false;
    }
    try {
        d->buffer.resize(size_t{4} * d->width);
    } catch (const std::bad_alloc&) {
        d->limit_error = "out of memory";
        return false;
    }
    return ReadHeader(d) && StartRows(d) && SkipRows(d, d->next_row);
}

// The next `rows` rows, by the fast rows while they last, then by libpng.
bool ReadRows(PngDecode* d, png_uint_32 rows, uint8_t* bgr, uint8_t* alpha) {
    const size_t width = d->width;
    png_uint_32 i = 0;
    if (d->fast != nullptr) {
        for (; i < rows; ++i) {
            if (!PngFastRow(d->fast, bgr + i * width * 3, d->alpha ? alpha + i * width : nullptr)) {
                break;
            }
            ++d->next_row;
            d->source.pos = PngFastPosition(d->fast);
            ReportRowsRead(d->limits, d->next_row, d->height);
            LetGoBehind(d, false);
        }
        if (i == rows) return true;
        if (!ResumeWithLibpng(d)) return false;
    }
    return DecodeRows(d, rows - i, bgr + i * width * 3, d->alpha ? alpha + i * width : nullptr);
}

// Every pass of an interlaced picture into *image, through the B G R A
// buffer of the whole when it has alpha, since each pass adds pixels to
// rows already read.
bool DecodeInterlaced(PngDecode* d, Image* image) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    const size_t width = d->width;
    const png_uint_32 height = d->height;
    // Progress in 64ths of a row: the Adam7 passes hold 1, 1, 2, 4, 8, 16
    // and 32 of each 64 pixels.
    static const int64_t kPassShare[7] = {1, 1, 2, 4, 8, 16, 32};
    const int64_t total = int64_t{64} * height;
    int64_t before_pass = 0;
    for (int pass = 0; pass < d->passes; ++pass) {
        const int64_t share = d->passes == 1 ? 64 : kPassShare[pass];
        for (png_uint_32 y = 0; y < height; ++y) {
            uint8_t* row = d->alpha ? d->buffer.data() + y * width * 4
                                    : image->bgr.data() + y * width * 3;
            png_read_row(d->png, row, nullptr);
            ReportRowsRead(d->limits, before_pass + share * (int64_t{y} + 1), total);
        }
        before_pass += share * height;
    }
    if (d->alpha) {
        SplitBgra(d->buffer.data(), image->bgr.data(), image->alpha.data(), width * height);
    }
    return true;
}

// The end of the rows: the rest of the image data checked, and a fault of
// the chunks after it told now.
bool EndRows(PngDecode* d, std::string* error) {
    if (d->fast != nullptr && PngFastEnd(d->fast)) {
        EndPngFastRows(d->fast);
        d->fast = nullptr;
        d->source.pos = d->pixels_end;
        LetGoBehind(d, true);
        if (!d->after_error.empty()) {
            *error = d->after_error;
            return false;
        }
        return true;
    }
    if (d->fast != nullptr && !ResumeWithLibpng(d)) {
        *error = DecodeError(*d);
        return false;
    }
    if (!FinishRows(d)) {
        *error = DecodeError(*d);
        return false;
    }
    LetGoBehind(d, true);
    if (!d->after_error.empty()) {
        *error = d->after_error;
        return false;
    }
    return true;
}

void ClosePng(PngDecode* d) {
    if (d->png != nullptr) png_destroy_read_struct(&d->png, &d->info, nullptr);
    d->png = nullptr;
    d->info = nullptr;
}

// Opens `d` on the file: the header and all the metadata read, the memory
// the decode holds besides the picture counted in d->memory. False with the
// reason in *error.
bool OpenPng(PngDecode* d, std::string* error) {
    d->source.first = d->data;
    d->source.first_size = d->size;
    d->source.warnings = &d->warnings;
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d->message, OnError, OnReadWarning);
    d->info = d->png != nullptr ? png_create_info_struct(d->png) : nullptr;
    if (d->info == nullptr) {
        ClosePng(d);
        *error = "out of memory";
        return false;
    }
    if (!ReadHeader(d)) {
        *error = DecodeError(*d);
        return false;
    }
    // Rows go straight into the caller's, except that alpha comes as
    // B G R A to be split. The chunks kept are held with them.
    d->memory.fixed = kFixedDecodeBytes + LibpngRowBytes(d->width, d->bit_depth, d->channels) +
                      2 * d->kept_before;
    if (d->alpha && !d->interlaced) d->memory.fixed += uint64_t{4} * d->width;
    d->first_idat = d->source.pos - 8;
    d->pixels_end = PixelsEnd(*d, d->first_idat, &d->data_bytes, &d->pixels_cut);
    const uint64_t held = d->limits.held_bytes + d->memory.fixed;
    const uint64_t xmp_limit = d->limits.max_bytes > held ? d->limits.max_bytes - held : 0;
    CollectChunks(d->png, d->info, xmp_limit, d->limits.metadata, &d->metadata);
    if (!ReadChunksAfterPixels(d, xmp_limit)) {
        *error = d->limit_error;
        return false;
    }
    CollectResolution(d->png, d->info, &d->metadata);
    for (std::string& w : d->warnings) d->metadata.warnings.push_back(std::move(w));
    d->warnings.clear();
    d->orientation = ExifOrientation(d->metadata.exif);
    return true;
}

// False with the reason when the image data is too short to hold the
// picture's samples, since deflate makes at most 1032 bytes of a byte (258
// bytes a match of two one-bit codes): a file claiming a picture far larger
// than it holds would otherwise stream rows until its data ran out.
bool EnoughImageData(const PngDecode& d, std::string* error) {
    const double samples = static_cast<double>(d.width) * static_cast<double>(d.height) *
                           d.channels * d.bit_depth / 8;
    if (d.pixels_cut || samples / 1032 <= static_cast<double>(d.data_bytes) + 64) return true;
    *error = "corrupt PNG file (too little image data for " + std::to_string(d.width) + " x " +
             std::to_string(d.height) + " pixels)";
    return false;
}

bool ReadPngRows(RowDecoder* self, int32_t rows, uint8_t* bgr, uint8_t* alpha,
                 std::string* error) {
    PngDecode& d = *static_cast<PngDecode*>(self->state);
    if (d.failed || rows < 0 || static_cast<uint64_t>(rows) > d.height - d.next_row) {
        *error = d.failed ? "the PNG decoder failed before"
                          : "more rows asked than the PNG file has";
        d.failed = true;
        return false;
    }
    // Told before the first row rather than at the open, so that a caller
    // holding the picture whole finds its own limits first.
    if (d.next_row == 0 && !EnoughImageData(d, error)) {
        d.failed = true;
        return false;
    }
    if (!ReadRows(&d, static_cast<png_uint_32>(rows), bgr, alpha)) {
        d.failed = true;
        *error = DecodeError(d);
        return false;
    }
    LetGoBehind(&d, false);
    if (d.next_row == d.height && rows > 0 && !EndRows(&d, error)) {
        d.failed = true;
        return false;
    }
    return true;
}

void ClosePngRows(RowDecoder* self) {
    auto* d = static_cast<PngDecode*>(self->state);
    EndPngFastRows(d->fast);
    ClosePng(d);
    delete d;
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

namespace {

// The row decoder, its rows by the fast rows where `fast` allows it and the
// layout is theirs.
RowStream OpenPngRows(const uint8_t* data, size_t size, const DecodeLimits& limits,
                      ImageHeader* header, RowDecoder* decoder, std::string* error, bool fast) {
    std::unique_ptr<PngDecode> state;
    try {
        state.reset(new PngDecode);
        PngDecode& d = *state;
        d.data = data;
        d.size = size;
        d.limits = limits;
        if (!OpenPng(&d, error)) {
            ClosePng(&d);
            return RowStream::kFailed;
        }
        // An interlaced picture is complete only after its last pass. A
        // turned one is given as stored, its orientation said.
        if (d.interlaced) {
            ClosePng(&d);
            return RowStream::kWhole;
        }
        if (!CheckStreamedImageSize(d.width, d.height, d.memory, limits, error)) {
            ClosePng(&d);
            return RowStream::kFailed;
        }
        // The fast rows where they take the layout and the limits leave
        // room for them beside what libpng would take over with.
        const bool transparency = png_get_valid(d.png, d.info, PNG_INFO_tRNS) != 0;
        DecodeMemory with_fast = d.memory;
        with_fast.fixed += PngFastBytes(d.width, d.channels);
        std::string too_much;
        if (fast && !d.pixels_cut &&
            PngFastLayout(d.bit_depth, d.color_type, d.interlaced, transparency) &&
            CheckStreamedImageSize(d.width, d.height, with_fast, limits, &too_much)) {
            d.fast = StartPngFastRows(data, size, d.first_idat, d.pixels_end, d.width, d.height,
                                      d.channels);
            if (d.fast != nullptr) {
                d.memory = with_fast;
                ClosePng(&d);
            }
        }
        if (d.alpha) d.buffer.resize(size_t{4} * d.width);
        if (d.fast == nullptr && !StartRows(&d)) {
            *error = DecodeError(d);
            ClosePng(&d);
            return RowStream::kFailed;
        }
        header->width = static_cast<int32_t>(d.width);
        header->height = static_cast<int32_t>(d.height);
        header->alpha = d.alpha;
        header->metadata = std::move(d.metadata);
        header->held_bytes = d.memory.fixed;
        header->orientation = d.orientation;
    } catch (const std::bad_alloc&) {
        if (state) {
            EndPngFastRows(state->fast);
            ClosePng(state.get());
        }
        *error = "out of memory";
        return RowStream::kFailed;
    }
    decoder->state = state.release();
    decoder->read_rows = ReadPngRows;
    decoder->close = ClosePngRows;
    return RowStream::kRows;
}

}  // namespace

RowStream OpenPngDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                         ImageHeader* header, RowDecoder* decoder, std::string* error) {
    return OpenPngRows(data, size, limits, header, decoder, error, true);
}

RowStream OpenPngDecoderThroughLibpng(const uint8_t* data, size_t size, const DecodeLimits& limits,
                                      ImageHeader* header, RowDecoder* decoder,
                                      std::string* error) {
    return OpenPngRows(data, size, limits, header, decoder, error, false);
}

// The whole picture of an interlaced file, which is complete only after its
// last pass, turned upright as its Exif says. Every other file goes row by
// row through OpenPngDecoder, which hands only interlaced ones back whole.
bool ReadPng(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error) {
    PngDecode d;
    d.data = data;
    d.size = size;
    d.limits = limits;
    bool ok = false;
    try {
        ok = OpenPng(&d, error);
        if (ok && !d.interlaced) {
            *error = "unsupported PNG layout (not interlaced: read it by rows)";
            ok = false;
        }
        if (ok) {
            // A picture its Exif turns needs a second copy, one with alpha
            // its B G R A whole.
            DecodeMemory memory = d.memory;
            if (d.orientation != 1) memory.per_pixel += d.alpha ? 4 : 3;
            if (d.alpha) memory.per_pixel += 4;
            // Every pass together sets every pixel.
            ok = AllocateImageForOverwrite(d.width, d.height, memory, d.alpha, limits, image,
                                           error);
        }
        if (ok) {
            if (d.alpha) d.buffer.resize(size_t{4} * d.width * d.height);
            ok = StartRows(&d) && DecodeInterlaced(&d, image);
            if (!ok) *error = DecodeError(d);
            ok = ok && EndRows(&d, error);
        }
    } catch (const std::bad_alloc&) {
        // The picture itself was allocated: its decode buffer was not.
        *error = "out of memory (" + std::to_string(d.width) + " x " + std::to_string(d.height) +
                 " pixels)";
        ok = false;
    }
    ClosePng(&d);
    if (!ok) {
        *image = Image{};
        return false;
    }
    image->metadata = std::move(d.metadata);
    if (d.orientation != 1) OrientImage(image, d.orientation);
    return true;
}
