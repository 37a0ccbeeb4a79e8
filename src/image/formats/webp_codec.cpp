// SPDX-License-Identifier: MIT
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

bool ReadWebp(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
              std::string* error);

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

// --- Animations ---------------------------------------------------------------
//
// libwebp's animation decoder composes each frame on the canvas (blending
// and disposing as the frame says) and hands out the whole canvas; frames
// are written whole through its mux.

// The decoder's canvas and the one before it, and a frame's decode, four
// bytes a pixel each.
constexpr uint64_t kAnimationBytesPerPixel = 12;

struct AnimationReader {
    WebPAnimDecoder* decoder = nullptr;
    WebPAnimInfo info{};
    int32_t next = 0;
    int previous_timestamp = 0;
    DecodeLimits limits;
    const uint8_t* data = nullptr;
    size_t size = 0;

    ~AnimationReader() {
        if (decoder != nullptr) WebPAnimDecoderDelete(decoder);
    }
};

bool ReadAnimationFrame(PageDecoder* self, Page* page, std::string* error) {
    auto* r = static_cast<AnimationReader*>(self->state);
    if (r->next >= static_cast<int32_t>(r->info.frame_count)) {
        return Fail(error, "no more frames in the WebP file");
    }
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(r->decoder, &canvas, &timestamp)) {
        return Fail(error, "corrupt or truncated WebP file (frame " + std::to_string(r->next) + ")");
    }
    ++r->next;
    const int duration = timestamp - r->previous_timestamp;
    r->previous_timestamp = timestamp;
    ReportRowsRead(r->limits, r->next, r->info.frame_count);
    if (page == nullptr) return true;
    const size_t pixels = size_t{r->info.canvas_width} * r->info.canvas_height;
    bool opaque = true;
    for (size_t i = 0; i < pixels && opaque; ++i) opaque = canvas[4 * i + 3] == 255;
    Image& image = page->image;
    image = Image{};
    page->duration_ms = duration;
    if (!AllocateImageForOverwrite(r->info.canvas_width, r->info.canvas_height, {}, !opaque, r->limits,
                                   &image, error)) {
        return false;
    }
    for (size_t i = 0; i < pixels; ++i) {
        std::memcpy(&image.bgr[3 * i], &canvas[4 * i], 3);
        if (!opaque) image.alpha[i] = canvas[4 * i + 3];
    }
    // Each frame carries the file's metadata.
    ReadMetadata(r->data, r->size, &image.metadata, nullptr);
    return true;
}

void CloseAnimationReader(PageDecoder* self) { delete static_cast<AnimationReader*>(self->state); }

bool OpenAnimation(const uint8_t* data, size_t size, const DecodeLimits& limits, PageSequence* sequence,
                   PageDecoder* decoder, std::string* error) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(data, size, &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) return Fail(error, "truncated WebP file");
    if (status != VP8_STATUS_OK) return Fail(error, "corrupt WebP file (bad header)");
    uint64_t metadata = 0;
    ImageMetadata unused;
    ReadMetadata(data, size, &unused, &metadata);
    // The canvas's size, before libwebp allocates it.
    const WebPData whole{data, size};
    WebPDemuxer* demux = WebPDemux(&whole);
    if (demux == nullptr) return Fail(error, "corrupt or truncated WebP file");
    const uint32_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const uint32_t height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    WebPDemuxDelete(demux);
    const DecodeMemory memory{kAnimationBytesPerPixel, kFixedDecodeBytes + 2 * metadata};
    if (!CheckImageSize(width, height, memory, true, limits, error)) return false;
    auto r = std::make_unique<AnimationReader>();
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return Fail(error, "cannot decode WebP (libwebp version mismatch)");
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    r->decoder = WebPAnimDecoderNew(&whole, &options);
    if (r->decoder == nullptr || !WebPAnimDecoderGetInfo(r->decoder, &r->info) || r->info.frame_count == 0) {
        return Fail(error, "corrupt or truncated WebP file");
    }
    r->limits = limits;
    r->limits.held_bytes += memory.fixed + memory.per_pixel * uint64_t{width} * height;
    r->data = data;
    r->size = size;
    sequence->count = static_cast<int32_t>(std::min<uint32_t>(r->info.frame_count, INT32_MAX));
    sequence->animation = true;
    sequence->loop_count = static_cast<int32_t>(r->info.loop_count);
    sequence->background = r->info.bgcolor;
    decoder->state = r.release();
    decoder->read_page = ReadAnimationFrame;
    decoder->close = CloseAnimationReader;
    return true;
}

// The whole-picture reader of an animation gives its first frame.
bool ReadFirstFrame(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
                    std::string* error) {
    PageSequence sequence;
    PageDecoder decoder;
    bool read = false;
    try {
        if (!OpenAnimation(data, size, limits, &sequence, &decoder, error)) return false;
        Page page;
        read = decoder.read_page(&decoder, &page, error);
        if (read) *image = std::move(page.image);
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
    }
    ClosePageDecoder(&decoder);
    return read;
}

// The frames' writer: each frame stored whole, the canvas as it is to be
// shown, neither blended with nor disposed over the one before, so that
// every viewer shows the frames the filter made.
struct AnimationWriter {
    WebPMux* mux = nullptr;
    ByteSink* sink = nullptr;
    EncodeOptions options;
    PageSequence sequence;
    int32_t width = 0;  // of the first frame: the canvas
    int32_t height = 0;
    int32_t next = 0;

    ~AnimationWriter() {
        if (mux != nullptr) WebPMuxDelete(mux);
    }
};

// A frame without a duration of its own is shown as viewers show such
// frames of a GIF.
constexpr int kUntimedFrameMs = 100;

// The first frame's metadata chunks, for the whole file.
bool SetMetadataChunks(WebPMux* mux, const ImageMetadata& m) {
    const std::pair<const char*, const std::vector<uint8_t>*> chunks[] = {
        {"ICCP", &m.icc}, {"EXIF", &m.exif}, {"XMP ", &m.xmp}};
    for (const auto& c : chunks) {
        if (c.second->empty()) continue;
        const WebPData data{c.second->data(), c.second->size()};
        if (WebPMuxSetChunk(mux, c.first, &data, 1) != WEBP_MUX_OK) return false;
    }
    return true;
}

// The picture's pixels as libwebp's ARGB words, opaque where it has no alpha.
void FillArgb(const Image& image, WebPPicture* picture) {
    const bool alpha = !image.alpha.empty();
    const size_t width = static_cast<size_t>(image.width);
    for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
        uint32_t* row = picture->argb + y * static_cast<size_t>(picture->argb_stride);
        for (size_t x = 0; x < width; ++x) {
            const uint8_t* p = &image.bgr[(y * width + x) * 3];
            const uint32_t a = alpha ? image.alpha[y * width + x] : 255;
            row[x] = a << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
        }
    }
}


bool WriteAnimationFrame(PageEncoder* self, const Page& page, std::string* error) {
    auto* w = static_cast<AnimationWriter*>(self->state);
    const Image& image = page.image;
    if (w->next >= w->sequence.count) return Fail(error, "more frames than announced");
    if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
        return Fail(error, "image too large for a WebP file (at most " +
                               std::to_string(WEBP_MAX_DIMENSION) + " pixels a side)");
    }
    if (w->next == 0) {
        w->width = image.width;
        w->height = image.height;
        const WebPMuxAnimParams params{w->sequence.background, w->sequence.loop_count};
        if (WebPMuxSetAnimationParams(w->mux, &params) != WEBP_MUX_OK ||
            !SetMetadataChunks(w->mux, image.metadata)) {
            return Fail(error, "cannot encode WebP (its animation chunks)");
        }
    } else if (image.width != w->width || image.height != w->height) {
        return Fail(error, "cannot encode WebP (page " + std::to_string(w->next) + " is " +
                               std::to_string(image.width) + " x " + std::to_string(image.height) +
                               ", the first " + std::to_string(w->width) + " x " + std::to_string(w->height) +
                               ": an animation's frames are all of one size)");
    }
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
        return Fail(error, "cannot encode WebP (libwebp version mismatch)");
    }
    if (w->options.webp_quality == 0) {
        config.lossless = 1;
        config.exact = 1;
    } else {
        config.quality = static_cast<float>(w->options.webp_quality);
    }
    picture.use_argb = 1;
    picture.width = image.width;
    picture.height = image.height;
    if (!WebPPictureAlloc(&picture)) return Fail(error, "cannot encode WebP (out of memory)");
    FillArgb(image, &picture);
    WebPMemoryWriter encoded;
    WebPMemoryWriterInit(&encoded);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &encoded;
    const bool ok = WebPEncode(&config, &picture) != 0;
    const WebPEncodingError code = picture.error_code;
    WebPPictureFree(&picture);
    if (!ok) {
        WebPMemoryWriterClear(&encoded);
        return Fail(error, std::string("cannot encode WebP (") + EncodeProblem(code) + ")");
    }
    WebPMuxFrameInfo frame{};
    frame.bitstream = WebPData{encoded.mem, encoded.size};
    frame.duration = page.duration_ms > 0 ? page.duration_ms : kUntimedFrameMs;
    frame.id = WEBP_CHUNK_ANMF;
    frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
    frame.blend_method = WEBP_MUX_NO_BLEND;
    const bool pushed = WebPMuxPushFrame(w->mux, &frame, 1) == WEBP_MUX_OK;
    WebPMemoryWriterClear(&encoded);
    if (!pushed) return Fail(error, "cannot encode WebP (out of memory)");
    ++w->next;
    ReportRowsWritten(w->options, w->next, w->sequence.count);
    return true;
}

bool FinishAnimation(PageEncoder* self, std::string* error) {
    auto* w = static_cast<AnimationWriter*>(self->state);
    if (w->next != w->sequence.count) {
        return Fail(error, "the last " + std::to_string(w->sequence.count - w->next) + " frames never came");
    }
    WebPData assembled{nullptr, 0};
    if (WebPMuxAssemble(w->mux, &assembled) != WEBP_MUX_OK) {
        WebPDataClear(&assembled);
        return Fail(error, "cannot encode WebP (the animation could not be assembled)");
    }
    error->clear();
    const bool written = w->sink->write(w->sink, assembled.bytes, assembled.size);
    WebPDataClear(&assembled);
    return written;
}

void CloseAnimationWriter(PageEncoder* self) { delete static_cast<AnimationWriter*>(self->state); }

struct StillPicture {
    const uint8_t* data;
    size_t size;
    DecodeLimits limits;
    bool read;
};

bool ReadStillPicture(PageDecoder* self, Page* page, std::string* error) {
    auto* s = static_cast<StillPicture*>(self->state);
    if (s->read) return Fail(error, "no more pages in the WebP file");
    s->read = true;
    if (page == nullptr) return true;
    page->duration_ms = 0;
    return ReadWebp(s->data, s->size, s->limits, &page->image, error);
}

void CloseStillPicture(PageDecoder* self) { delete static_cast<StillPicture*>(self->state); }

}  // namespace

bool OpenWebpPages(const uint8_t* data, size_t size, const DecodeLimits& limits, PageSequence* sequence,
                   PageDecoder* decoder, std::string* error) {
    WebPBitstreamFeatures features;
    try {
        if (WebPGetFeatures(data, size, &features) == VP8_STATUS_OK && !features.has_animation) {
            // A still picture is a sequence of one.
            decoder->state = new StillPicture{data, size, limits, false};
            decoder->read_page = ReadStillPicture;
            decoder->close = CloseStillPicture;
            sequence->count = 1;
            return true;
        }
        return OpenAnimation(data, size, limits, sequence, decoder, error);
    } catch (const std::bad_alloc&) {
        return Fail(error, "out of memory");
    }
}

bool OpenWebpPageEncoder(const PageSequence& sequence, const EncodeOptions& options, ByteSink* sink,
                         PageEncoder* encoder, std::string* error) {
    try {
        auto w = std::make_unique<AnimationWriter>();
        w->mux = WebPMuxNew();
        if (w->mux == nullptr) return Fail(error, "cannot encode WebP (out of memory)");
        w->sink = sink;
        w->options = options;
        w->sequence = sequence;
        encoder->state = w.release();
    } catch (const std::bad_alloc&) {
        return Fail(error, "cannot encode WebP (out of memory)");
    }
    encoder->write_page = WriteAnimationFrame;
    encoder->finish = FinishAnimation;
    encoder->close = CloseAnimationWriter;
    return true;
}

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
    if (features.has_animation) return ReadFirstFrame(data, size, limits, image, error);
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
    FillArgb(image, &picture);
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
    "reads lossy and lossless still images and animations, with alpha;\n"
    "writes lossless (the filter's pixels exactly), or lossy when\n"
    "--quality is given; an animation's frames are written whole.",
    OpenWebpPages, OpenWebpPageEncoder};
