// SPDX-License-Identifier: MIT
// HEIC (HEVC) and AVIF (AV1) through libheif: two rows of the registry, one
// reader and one writer. The primary picture is read with its alpha, its
// ICC profile, Exif and XMP; libheif applies the file's own rotation,
// mirroring and cropping, which are what orient a HEIF picture. Cameras
// that write those also write the same turn as an Exif orientation, for
// readers that know only Exif: turning by it too would turn their photos
// twice, so it is set to 1 instead, as other converters do. Samples of more
// than 8 bits are reduced to 8, rounded.
//
// Written lossless unless --quality is given: 4:4:4 with the colour samples
// stored as they are (no YCbCr matrix, full range), so that the filter's
// pixels come back exactly; at a quality, lossy 4:2:0 YCbCr. The picture is
// held whole both ways: libheif decodes and encodes whole pictures.
#include <libheif/heif.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image.h"

namespace {

// The decoder's own: the coded planes and libheif's conversion to RGB, as
// much as 16 bytes a pixel at 16 bits with alpha, and its tables.
constexpr uint64_t kDecodeBytesPerPixel = 16;
constexpr uint64_t kFixedDecodeBytes = 4 << 20;

bool Fail(std::string* error, const std::string& message) {
    *error = message;
    return false;
}

// libheif's message, lower case at its start, for "corrupt HEIF file (...)".
std::string Said(const heif_error& e) {
    std::string text = e.message != nullptr && e.message[0] != '\0' ? e.message : "libheif failed";
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

// libheif registers its codecs once; left registered to the process's end.
heif_context* NewContext() {
    static const bool initialised = heif_init(nullptr).code == heif_error_Ok;
    (void)initialised;
    return heif_context_alloc();
}

struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderFree {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleFree>;
using HeifImage = std::unique_ptr<heif_image, ImageFree>;
using Encoder = std::unique_ptr<heif_encoder, EncoderFree>;

// The box type at `at` and the brand after it.
bool IsFileType(const uint8_t* data, size_t size) {
    return size >= 12 && std::memcmp(data + 4, "ftyp", 4) == 0;
}

heif_brand2 Brand(const char* fourcc) {
    return static_cast<heif_brand2>(heif_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]));
}

bool IsAvif(const uint8_t* data, size_t size) {
    const int n = static_cast<int>(std::min<size_t>(size, 1 << 16));
    const heif_brand2 main = heif_read_main_brand(data, n);
    return main == Brand("avif") || main == Brand("avis") ||
           heif_has_compatible_brand(data, n, "avif") == 1;
}

bool IsHeic(const uint8_t* data, size_t size) {
    const int n = static_cast<int>(std::min<size_t>(size, 1 << 16));
    const heif_brand2 main = heif_read_main_brand(data, n);
    for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}) {
        if (main == Brand(brand)) return !IsAvif(data, size);
    }
    return false;
}

// The Exif block without the offset HEIF puts before its TIFF header.
void TakeExif(const std::vector<uint8_t>& stored, ImageMetadata* m) {
    if (stored.size() < 4) return;
    const uint32_t skip = uint32_t{stored[0]} << 24 | uint32_t{stored[1]} << 16 |
                          uint32_t{stored[2]} << 8 | stored[3];
    if (skip > stored.size() - 4) {
        m->warnings.push_back("damaged Exif block dropped");
        return;
    }
    m->exif.assign(stored.begin() + 4 + skip, stored.end());
    if (!IsExifBlock(m->exif)) {
        m->exif.clear();
        m->warnings.push_back("damaged Exif block dropped");
    }
}

// The profile, Exif and XMP of the primary picture; `bytes` gets their
// size instead, counted before they are copied.
void ReadMetadata(heif_image_handle* handle, ImageMetadata* m, uint64_t* bytes) {
    const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle);
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
        const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
        if (bytes != nullptr) {
            *bytes += size;
        } else if (size > 0) {
            m->icc.resize(size);
            if (heif_image_handle_get_raw_color_profile(handle, m->icc.data()).code != heif_error_Ok ||
                !IsIccProfile(m->icc)) {
                m->icc.clear();
                m->warnings.push_back("damaged ICC profile dropped");
            }
        }
    }
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    if (count <= 0) return;
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
    bool exif_seen = false;
    for (const heif_item_id id : ids) {
        const std::string type = heif_image_handle_get_metadata_type(handle, id);
        const char* content = heif_image_handle_get_metadata_content_type(handle, id);
        const bool exif = type == "Exif";
        const bool xmp = type == "mime" && content != nullptr &&
                         std::strcmp(content, "application/rdf+xml") == 0;
        if ((!exif && !xmp) || (exif && exif_seen) || (xmp && !m->xmp.empty())) continue;
        const size_t size = heif_image_handle_get_metadata_size(handle, id);
        if (bytes != nullptr) {
            *bytes += size;
            continue;
        }
        std::vector<uint8_t> block(size);
        if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) {
            m->warnings.push_back(std::string("damaged ") + (exif ? "Exif" : "XMP") + " block dropped");
            continue;
        }
        if (exif) {
            exif_seen = true;
            TakeExif(block, m);
        } else {
            m->xmp = std::move(block);
        }
    }
}

uint8_t Reduce(uint32_t v, uint32_t max) { return static_cast<uint8_t>((std::min(v, max) * 255 + max / 2) / max); }

// What libheif's error says of the file: a picture past its size limits
// (its own, or the one set below from the picture shown) is too large.
std::string DecodeProblem(const heif_error& e) {
    if (e.subcode == heif_suberror_Security_limit_exceeded) return "image too large: " + Said(e);
    if (e.code == heif_error_Memory_allocation_error) return "out of memory";
    if (e.code == heif_error_Unsupported_feature || e.code == heif_error_Unsupported_filetype) {
        return "unsupported HEIF variant (" + Said(e) + ")";
    }
    // Data that ends before what the file's boxes point at: cut short.
    if (e.subcode == heif_suberror_End_of_data) return "truncated HEIF file (" + Said(e) + ")";
    return "corrupt HEIF file (" + Said(e) + ")";
}

bool Decode(heif_image_handle* handle, const DecodeLimits& limits, Image* image, std::string* error) {
    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle);
    const bool deep = bits > 8;
    const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* decoded_raw = nullptr;
    const heif_error e = heif_decode_image(handle, &decoded_raw, heif_colorspace_RGB, chroma, nullptr);
    HeifImage decoded(decoded_raw);
    if (e.code != heif_error_Ok || decoded == nullptr) return Fail(error, DecodeProblem(e));
    const int w = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    if (plane == nullptr || w <= 0 || h <= 0) return Fail(error, "corrupt HEIF file (no picture decoded)");
    if (!AllocateImageForOverwrite(static_cast<uint64_t>(w), static_cast<uint64_t>(h), {}, alpha, limits,
                                   image, error)) {
        return false;
    }
    const int range = deep ? heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) : 8;
    const uint32_t max = (uint32_t{1} << std::clamp(range, 1, 16)) - 1;
    const bool premultiplied = alpha && heif_image_handle_is_premultiplied_alpha(handle) != 0;
    const size_t channels = alpha ? 4 : 3;
    const size_t width = static_cast<size_t>(w);
    for (size_t y = 0; y < static_cast<size_t>(h); ++y) {
        const uint8_t* row = plane + y * static_cast<size_t>(stride);
        uint8_t* out = &image->bgr[y * width * 3];
        for (size_t x = 0; x < width; ++x) {
            uint8_t s[4];
            for (size_t c = 0; c < channels; ++c) {
                if (deep) {
                    const uint8_t* p = row + (x * channels + c) * 2;
                    s[c] = Reduce(uint32_t{p[0]} | uint32_t{p[1]} << 8, max);
                } else {
                    s[c] = row[x * channels + c];
                }
            }
            if (premultiplied && s[3] != 0 && s[3] != 255) {
                for (size_t c = 0; c < 3; ++c) {
                    s[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (s[c] * 255u + s[3] / 2u) / s[3]));
                }
            }
            out[3 * x] = s[2];
            out[3 * x + 1] = s[1];
            out[3 * x + 2] = s[0];
            if (alpha) image->alpha[y * width + x] = s[3];
        }
        ReportRowsRead(limits, static_cast<int64_t>(y + 1), h);
    }
    return true;
}

bool ReadHeif(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
              std::string* error) {
    if (!IsFileType(data, size)) return Fail(error, "not a HEIF file");
    try {
        Context ctx(NewContext());
        if (ctx == nullptr) return Fail(error, "out of memory");
        // One picture is decoded on the calling thread: starting the
        // decoders' threads costs more than a small picture's decoding.
        heif_context_set_max_decoding_threads(ctx.get(), 0);
        heif_error e = heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr);
        if (e.code != heif_error_Ok) return Fail(error, DecodeProblem(e));
        heif_image_handle* handle_raw = nullptr;
        e = heif_context_get_primary_image_handle(ctx.get(), &handle_raw);
        Handle handle(handle_raw);
        if (e.code != heif_error_Ok || handle == nullptr) return Fail(error, "corrupt HEIF file (" + Said(e) + ")");
        const int w = heif_image_handle_get_width(handle.get());
        const int h = heif_image_handle_get_height(handle.get());
        if (w <= 0 || h <= 0) {
            return Fail(error, "image has no pixels (" + std::to_string(w) + " x " + std::to_string(h) + ")");
        }
        // The coded pictures behind the one shown (its alpha, the picture
        // before cropping, a grid's tiles) may say larger sizes than it:
        // libheif refuses to decode any whose side is past the shown
        // picture's, or its stored size, by more than a coding block.
        const int side = std::max({w, h, heif_image_handle_get_ispe_width(handle.get()),
                                   heif_image_handle_get_ispe_height(handle.get())});
        heif_context_set_maximum_image_size_limit(ctx.get(), std::min(side, INT32_MAX - 128) + 128);
        uint64_t metadata = 0;
        ReadMetadata(handle.get(), &image->metadata, &metadata);
        const DecodeMemory memory{kDecodeBytesPerPixel, kFixedDecodeBytes + metadata};
        const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
        if (!CheckImageSize(static_cast<uint64_t>(w), static_cast<uint64_t>(h), memory, alpha, limits, error)) {
            return false;
        }
        DecodeLimits held = limits;
        held.held_bytes += memory.fixed + memory.per_pixel * static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
        if (!Decode(handle.get(), held, image, error)) {
            image->bgr.clear();
            image->alpha.clear();
            return false;
        }
        ReadMetadata(handle.get(), &image->metadata, nullptr);
        ClearExifOrientation(&image->metadata.exif);
    } catch (const std::bad_alloc&) {
        image->bgr.clear();
        image->alpha.clear();
        return Fail(error, "out of memory");
    }
    return true;
}

// --- Writing ---------------------------------------------------------------------

struct SinkWriter {
    ByteSink* sink;
    bool refused;
};

heif_error WriteToSink(heif_context*, const void* data, size_t size, void* user) {
    auto* w = static_cast<SinkWriter*>(user);
    if (!w->sink->write(w->sink, static_cast<const uint8_t*>(data), size)) {
        w->refused = true;
        return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "refused"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

bool WriteHeif(const Image& image, const EncodeOptions& options, ByteSink* sink, heif_compression_format codec,
               const char* label, std::string* error) {
    const std::string cannot = std::string("cannot encode ") + label + " (";
    ReportRowsWritten(options, 0, image.height);
    Context ctx(NewContext());
    if (ctx == nullptr) return Fail(error, cannot + "out of memory)");
    heif_encoder* encoder_raw = nullptr;
    heif_error e = heif_context_get_encoder_for_format(ctx.get(), codec, &encoder_raw);
    Encoder encoder(encoder_raw);
    if (e.code != heif_error_Ok || encoder == nullptr) {
        return Fail(error, cannot + "this libheif has no " + (codec == heif_compression_AV1 ? "AV1" : "HEVC") +
                               " encoder)");
    }
    const bool lossless = options.lossy_quality == 0;
    if (lossless) {
        e = heif_encoder_set_lossless(encoder.get(), 1);
        if (e.code == heif_error_Ok) e = heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");
        // x265's slower presets search hard for what noise does not have:
        // on the noised 384 x 256 sample its default took 3.5 s and its
        // fastest 0.8 s, for a file 14 % larger.
        if (e.code == heif_error_Ok && codec == heif_compression_HEVC) {
            e = heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast");
        }
    } else {
        e = heif_encoder_set_lossy_quality(encoder.get(), options.lossy_quality);
    }
    if (e.code != heif_error_Ok) return Fail(error, cannot + Said(e) + ")");
    const bool alpha = !image.alpha.empty();
    heif_image* picture_raw = nullptr;
    e = heif_image_create(image.width, image.height, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &picture_raw);
    HeifImage picture(picture_raw);
    if (e.code != heif_error_Ok) return Fail(error, cannot + Said(e) + ")");
    e = heif_image_add_plane(picture.get(), heif_channel_interleaved, image.width, image.height, 8);
    if (e.code != heif_error_Ok) return Fail(error, cannot + Said(e) + ")");
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
    const size_t width = static_cast<size_t>(image.width);
    const size_t channels = alpha ? 4 : 3;
    for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
        uint8_t* row = plane + y * static_cast<size_t>(stride);
        const uint8_t* in = &image.bgr[y * width * 3];
        for (size_t x = 0; x < width; ++x) {
            row[x * channels] = in[3 * x + 2];
            row[x * channels + 1] = in[3 * x + 1];
            row[x * channels + 2] = in[3 * x];
            if (alpha) row[x * channels + 3] = image.alpha[y * width + x];
        }
    }
    const ImageMetadata& m = image.metadata;
    if (!m.icc.empty()) heif_image_set_raw_color_profile(picture.get(), "prof", m.icc.data(), m.icc.size());
    std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options*)> how(heif_encoding_options_alloc(),
                                                                                 heif_encoding_options_free);
    std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> nclx(
        heif_nclx_color_profile_alloc(), heif_nclx_color_profile_free);
    if (how == nullptr || nclx == nullptr) return Fail(error, cannot + "out of memory)");
    if (lossless) {
        // The colour samples as they are: no matrix between them and the
        // coded planes, the whole range of values.
        nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
        nclx->full_range_flag = 1;
        how->output_nclx_profile = nclx.get();
        how->macOS_compatibility_workaround_no_nclx_profile = 0;
        heif_image_set_nclx_color_profile(picture.get(), nclx.get());
    }
    heif_image_handle* handle_raw = nullptr;
    e = heif_context_encode_image(ctx.get(), picture.get(), encoder.get(), how.get(), &handle_raw);
    Handle handle(handle_raw);
    if (e.code != heif_error_Ok) {
        return Fail(error, cannot + (e.code == heif_error_Memory_allocation_error ? "out of memory" : Said(e)) + ")");
    }
    if (!m.exif.empty()) e = heif_context_add_exif_metadata(ctx.get(), handle.get(), m.exif.data(),
                                                              static_cast<int>(m.exif.size()));
    if (e.code == heif_error_Ok && !m.xmp.empty()) {
        e = heif_context_add_XMP_metadata(ctx.get(), handle.get(), m.xmp.data(), static_cast<int>(m.xmp.size()));
    }
    if (e.code != heif_error_Ok) return Fail(error, cannot + "its metadata: " + Said(e) + ")");
    ReportRowsWritten(options, image.height, image.height);
    SinkWriter into{sink, false};
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = WriteToSink;
    e = heif_context_write(ctx.get(), &writer, &into);
    if (into.refused) {
        error->clear();
        return false;
    }
    if (e.code != heif_error_Ok) return Fail(error, cannot + Said(e) + ")");
    error->clear();
    return true;
}

bool WriteHeic(const Image& image, const EncodeOptions& options, ByteSink* sink, std::string* error) {
    return WriteHeif(image, options, sink, heif_compression_HEVC, "HEIC", error);
}

bool WriteAvif(const Image& image, const EncodeOptions& options, ByteSink* sink, std::string* error) {
    return WriteHeif(image, options, sink, heif_compression_AV1, "AVIF", error);
}

}  // namespace

SignatureMatch HeicSignature(const uint8_t* data, size_t size) {
    return IsFileType(data, size) && IsHeic(data, size) ? SignatureMatch::kYes : SignatureMatch::kNo;
}

SignatureMatch AvifSignature(const uint8_t* data, size_t size) {
    return IsFileType(data, size) && IsAvif(data, size) ? SignatureMatch::kYes : SignatureMatch::kNo;
}

// The leak checker of a sanitized build is told of the HEVC and AV1 codecs'
// own process-wide tables, which they set up once and never free; nothing
// calls this otherwise.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\nleak:libdav1d.so\nleak:libaom.so\nleak:libde265.so\n";
}
// ...without a list of them on standard error at every exit.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern const ImageFormat kHeicFormat = {
    "heic", "HEIC", {"heic", "heif", "hif"}, HeicSignature, ReadHeif, WriteHeic, nullptr, nullptr,
    {true, kKeepsIcc | kKeepsExif | kKeepsXmp, 16, 8, true}, {650, 4500},
    "reads the primary picture, 8 to 16-bit, with alpha, shown as the file's\n"
    "own rotation, mirroring and cropping say (its Exif orientation,\n"
    "which says the same for readers of Exif alone, is set to 1);\n"
    "writes HEVC lossless (4:4:4, RGB), or lossy at --quality."};

extern const ImageFormat kAvifFormat = {
    "avif", "AVIF", {"avif"}, AvifSignature, ReadHeif, WriteAvif, nullptr, nullptr,
    {true, kKeepsIcc | kKeepsExif | kKeepsXmp, 16, 8, true}, {400, 1700},
    "reads the primary picture, 8 to 16-bit, with alpha, shown as the file's\n"
    "own rotation, mirroring and cropping say (its Exif orientation,\n"
    "which says the same for readers of Exif alone, is set to 1);\n"
    "writes AV1 lossless (4:4:4, RGB), or lossy at --quality."};
