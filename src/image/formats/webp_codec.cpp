// WebP through libwebp: lossy and lossless still pictures, with alpha, and
// their ICC profile, Exif and XMP chunks. Written lossless by default, so
// that the filter's pixels are kept exactly (the colour under fully
// transparent pixels too), or lossy at a quality.
//
// Pictures are held whole both ways. libwebp's encoder takes a whole
// picture. Its incremental decoder gives the rows decoded so far, but into
// an output buffer of the whole picture; how many rows one more piece of
// input completes has no bound, and a lossless picture is decoded whole
// inside it anyway. Decoding bands by cropping starts over from the top for
// each band.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec.h"
#include "image.h"

namespace {

// The decoder's records and tables, a few rows of macroblocks.
constexpr uint64_t kFixedDecodeBytes = 512 << 10;
constexpr char kExifId[] = "Exif\0\0";

// The metadata chunks, copied; `bytes` gets their size, counted before
// they are.
void ReadMetadata(const uint8_t* data, size_t size, ImageMetadata* m, uint64_t* bytes) {
    const WebPData whole{data, size};
    WebPDemuxer* demux = WebPDemux(&whole);
    if (demux == nullptr) return;
    const uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
    struct Wanted {
        uint32_t flag;
        const char* id;
        std::vector<uint8_t>* into;
    };
    const Wanted wanted[] = {{ICCP_FLAG, "ICCP", &m->icc},
                             {EXIF_FLAG, "EXIF", &m->exif},
                             {XMP_FLAG, "XMP ", &m->xmp}};
    for (const Wanted& w : wanted) {
        WebPChunkIterator chunk;
        if ((flags & w.flag) == 0 || !WebPDemuxGetChunk(demux, w.id, 1, &chunk)) continue;
        if (bytes != nullptr) {
            *bytes += chunk.chunk.size;
        } else {
            w.into->assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        }
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
    if (bytes != nullptr) return;
    // Some writers keep the JPEG segment's "Exif\0\0" before the block.
    if (m->exif.size() >= 6 && std::memcmp(m->exif.data(), kExifId, 6) == 0) {
        m->exif.erase(m->exif.begin(), m->exif.begin() + 6);
    }
    if (!m->exif.empty() && !IsExifBlock(m->exif)) {
        m->exif.clear();
        m->warnings.push_back("damaged Exif block dropped");
    }
    if (!m->icc.empty() && !IsIccProfile(m->icc)) {
        m->icc.clear();
        m->warnings.push_back("damaged ICC profile dropped");
    }
}

// libwebp's progress in percent, as rows of the picture.
int OnEncodeProgress(int percent, const WebPPicture* picture) {
    const auto* options = static_cast<const EncodeOptions*>(picture->user_data);
    ReportRowsWritten(*options, static_cast<int32_t>(int64_t{picture->height} * percent / 100),
                      picture->height);
    return 1;
}

const char* EncodeProblem(WebPEncodingError code) {
    switch (code) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "image too large for a WebP file";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "picture too detailed for lossy WebP";
        default: return "libwebp failed";
    }
}

// The encoded picture with the metadata chunks added, as one file.
bool AddMetadata(const ImageMetadata& m, const WebPMemoryWriter& encoded,
                 std::vector<uint8_t>* out) {
    const WebPData image{encoded.mem, encoded.size};
    WebPMux* mux = WebPMuxCreate(&image, 0);
    if (mux == nullptr) return false;
    bool ok = true;
    const std::pair<const char*, const std::vector<uint8_t>*> chunks[] = {
        {"ICCP", &m.icc}, {"EXIF", &m.exif}, {"XMP ", &m.xmp}};
    for (const auto& c : chunks) {
        if (c.second->empty()) continue;
        const WebPData data{c.second->data(), c.second->size()};
        ok = ok && WebPMuxSetChunk(mux, c.first, &data, 0) == WEBP_MUX_OK;
    }
    WebPData assembled{nullptr, 0};
    ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    if (ok) {
        try {
            out->assign(assembled.bytes, assembled.bytes + assembled.size);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    WebPDataClear(&assembled);
    return ok;
}

}  // namespace

SignatureMatch WebpSignature(const uint8_t* data, size_t size) {
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0
               ? SignatureMatch::kYes
               : SignatureMatch::kNo;
}

bool ReadWebp(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
              std::string* error) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(data, size, &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) return Fail(error, "truncated WebP file");
    if (status != VP8_STATUS_OK) return Fail(error, "corrupt WebP file (bad header)");
    if (features.has_animation) return Fail(error, "unsupported WebP variant (animation)");
    const bool alpha = features.has_alpha != 0;
    const bool lossless = features.format == 2;
    // A lossless picture is decoded whole as 32-bit pixels; alpha comes as
    // B G R A to be split, and a lossy picture's alpha plane is held whole.
    DecodeMemory memory;
    memory.per_pixel = (lossless ? 4u : 0u) + (alpha ? 5u : 0u);
    memory.fixed = kFixedDecodeBytes + uint64_t{256} * static_cast<uint32_t>(features.width);
    uint64_t metadata = 0;
    ReadMetadata(data, size, &image->metadata, &metadata);
    memory.fixed += metadata;
    if (!AllocateImage(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height),
                       memory, alpha, limits, image, error)) {
        return false;
    }
    const size_t pixels = static_cast<size_t>(image->width) * static_cast<size_t>(image->height);
    bool decoded = false;
    try {
        if (alpha) {
            std::vector<uint8_t> bgra(pixels * 4);
            decoded = WebPDecodeBGRAInto(data, size, bgra.data(), bgra.size(),
                                         static_cast<int>(image->width) * 4) != nullptr;
            for (size_t i = 0; decoded && i < pixels; ++i) {
                std::memcpy(&image->bgr[3 * i], &bgra[4 * i], 3);
                image->alpha[i] = bgra[4 * i + 3];
            }
        } else {
            decoded = WebPDecodeBGRInto(data, size, image->bgr.data(), image->bgr.size(),
                                        static_cast<int>(image->width) * 3) != nullptr;
        }
    } catch (const std::bad_alloc&) {
        image->bgr.clear();
        image->alpha.clear();
        return Fail(error, "out of memory");
    }
    if (!decoded) {
        image->bgr.clear();
        image->alpha.clear();
        image->metadata = ImageMetadata{};
        return Fail(error, "corrupt or truncated WebP file");
    }
    ReadMetadata(data, size, &image->metadata, nullptr);
    return true;
}

// What libwebp takes to encode a picture, measured on noise (its worst
// case): lossless about 32 bytes a pixel (its copy of the pixels, the
// transforms, the hash chain and the backward references of each trial)
// and 16 MiB of tables, lossy about 22 and 4 MiB; the file made in memory
// (at worst 4 bytes a pixel lossless); and the metadata, copied into the
// container and once more with the file around it.
uint64_t WebpEncodeBytes(const Image& image, bool lossless) {
    const uint64_t pixels = uint64_t{static_cast<uint32_t>(image.width)} *
                            static_cast<uint32_t>(image.height);
    const uint64_t file = lossless ? 4 * pixels : 2 * pixels;
    const uint64_t encoder = lossless ? 32 * pixels + (uint64_t{16} << 20)
                                      : 22 * pixels + (uint64_t{4} << 20);
    return encoder + file + 2 * MetadataBlockBytes(image.metadata);
}

bool WriteWebp(const Image& image, const EncodeOptions& options, ByteSink* sink,
               std::string* error) {
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
        return Fail(error, "cannot encode WebP (libwebp version mismatch)");
    }
    const int effort = std::clamp<int32_t>(options.webp_effort, 0, 9);
    if (options.webp_quality == 0) {
        // libwebp's lossless presets pair a method with how hard it looks
        // for matches; the default effort, 6, is method 4 at 75, libwebp's
        // and its command-line encoder's own default.
        if (!WebPConfigLosslessPreset(&config, effort)) {
            return Fail(error, "cannot encode WebP (libwebp version mismatch)");
        }
        config.lossless = 1;
        // The colour under fully transparent pixels is kept, not cleared.
        config.exact = 1;
    } else {
        config.quality = static_cast<float>(options.webp_quality);
        // Efforts 0..9 spread over methods 0..6; 6 is method 4, the default.
        config.method = (effort * 6 + 4) / 9;
    }
    // libwebp's own helper thread, where it has work for one; its output is
    // the same with or without it.
    config.thread_level = options.threads == 1 ? 0 : 1;
    if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
        return Fail(error, "image too large for a WebP file (at most " +
                               std::to_string(WEBP_MAX_DIMENSION) + " pixels a side)");
    }
    if (!CheckEncodeMemory("WebP", WebpEncodeBytes(image, config.lossless != 0), options, error)) {
        return false;
    }
    picture.use_argb = 1;
    picture.width = image.width;
    picture.height = image.height;
    if (!WebPPictureAlloc(&picture)) return Fail(error, "out of memory");
    const bool alpha = !image.alpha.empty();
    const size_t width = static_cast<size_t>(image.width);
    for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
        uint32_t* row = picture.argb + y * static_cast<size_t>(picture.argb_stride);
        for (size_t x = 0; x < width; ++x) {
            const uint8_t* p = &image.bgr[(y * width + x) * 3];
            const uint32_t a = alpha ? image.alpha[y * width + x] : 255;
            row[x] = a << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
        }
    }
    WebPMemoryWriter encoded;
    WebPMemoryWriterInit(&encoded);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &encoded;
    if (options.progress != nullptr) {
        picture.progress_hook = OnEncodeProgress;
        picture.user_data = const_cast<EncodeOptions*>(&options);
    }
    const bool ok = WebPEncode(&config, &picture) != 0;
    const WebPEncodingError code = picture.error_code;
    WebPPictureFree(&picture);
    if (!ok) {
        WebPMemoryWriterClear(&encoded);
        return Fail(error, std::string("cannot encode WebP (") + EncodeProblem(code) + ")");
    }
    const ImageMetadata& m = image.metadata;
    std::vector<uint8_t> file;
    const bool plain = m.icc.empty() && m.exif.empty() && m.xmp.empty();
    if (!plain && !AddMetadata(m, encoded, &file)) {
        WebPMemoryWriterClear(&encoded);
        return Fail(error, "cannot encode WebP (its metadata chunks)");
    }
    error->clear();
    const bool written = plain ? sink->write(sink, encoded.mem, encoded.size)
                               : sink->write(sink, file.data(), file.size());
    WebPMemoryWriterClear(&encoded);
    return written;
}

extern const ImageFormat kWebpFormat = {
    "webp", "WebP", {"webp"}, WebpSignature, ReadWebp, WriteWebp, nullptr, nullptr,
    {true, kKeepsIcc | kKeepsExif | kKeepsXmp, 8, 8, true},
    {21, 350},
    "reads lossy and lossless still images, with alpha; writes lossless\n"
    "(the filter's pixels exactly), or lossy when --quality is given."};
