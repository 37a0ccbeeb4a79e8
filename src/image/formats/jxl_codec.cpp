// SPDX-License-Identifier: MIT
// JPEG XL through libjxl: still pictures of any depth (reduced to 8 bits,
// rounded), with alpha, the ICC profile the file holds, and its Exif and
// XMP boxes; libjxl shows the picture upright as its own orientation says,
// so the Exif block's orientation is set to 1. Written lossless unless
// --quality is given (the filter's pixels exactly), lossy at that quality
// as cjxl maps it to a distance.
//
// Held whole both ways: libjxl's decoder gives a frame at once and its
// encoder takes one. Every allocation libjxl makes while reading is counted
// against the memory the limits leave, so that a file whose header is small
// but whose decode is not is stopped where it takes too much.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image.h"

namespace {

// libjxl's own for a frame: its planes as floats and group buffers, some
// 16 bytes a pixel besides the output, and its tables.
constexpr uint64_t kDecodeBytesPerPixel = 16;
constexpr uint64_t kFixedDecodeBytes = 8 << 20;

bool Fail(std::string* error, const std::string& message) {
    *error = message;
    return false;
}

// Allocations counted against a budget; each block carries its size in
// front of it.
struct Budget {
    uint64_t left;
    bool refused;  // an allocation was beyond it
};

void* CountedAlloc(void* opaque, size_t size) {
    auto* budget = static_cast<Budget*>(opaque);
    const uint64_t whole = uint64_t{size} + 16;
    if (whole > budget->left) {
        budget->refused = true;
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(whole)));
    if (block == nullptr) return nullptr;
    budget->left -= whole;
    std::memcpy(block, &whole, sizeof whole);
    return block + 16;
}

void CountedFree(void* opaque, void* address) {
    if (address == nullptr) return;
    auto* block = static_cast<uint8_t*>(address) - 16;
    uint64_t whole = 0;
    std::memcpy(&whole, block, sizeof whole);
    static_cast<Budget*>(opaque)->left += whole;
    std::free(block);
}

struct DecoderFree {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct EncoderFree {
    void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
struct RunnerFree {
    void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};

uint8_t Reduce16(uint16_t v) { return static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535); }

// The Exif box's data starts with the offset of its TIFF header.
void TakeExif(const std::vector<uint8_t>& box, ImageMetadata* m) {
    if (box.size() < 4) return;
    const uint32_t skip = uint32_t{box[0]} << 24 | uint32_t{box[1]} << 16 | uint32_t{box[2]} << 8 | box[3];
    if (skip <= box.size() - 4) m->exif.assign(box.begin() + 4 + skip, box.end());
    if (!IsExifBlock(m->exif)) {
        m->exif.clear();
        m->warnings.push_back("damaged Exif block dropped");
        return;
    }
    ClearExifOrientation(&m->exif);
}

// A box being read into a buffer that grows as libjxl asks.
struct BoxReading {
    std::vector<uint8_t>* into = nullptr;  // null: no box wanted now
    bool exif = false;
    size_t used = 0;
};

bool FinishBox(JxlDecoder* dec, BoxReading* box, ImageMetadata* m) {
    if (box->into == nullptr) return true;
    const size_t left = JxlDecoderReleaseBoxBuffer(dec);
    box->into->resize(box->into->size() - left);
    if (box->exif) {
        const std::vector<uint8_t> data = std::move(*box->into);
        box->into->clear();
        TakeExif(data, m);
    }
    box->into = nullptr;
    return true;
}

}  // namespace

SignatureMatch JxlFileSignature(const uint8_t* data, size_t size) {
    const JxlSignature s = JxlSignatureCheck(data, size);
    return s == JXL_SIG_CODESTREAM || s == JXL_SIG_CONTAINER ? SignatureMatch::kYes : SignatureMatch::kNo;
}

bool ReadJxl(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error) {
    const uint64_t held = limits.held_bytes;
    Budget budget{limits.max_bytes > held ? limits.max_bytes - held : 0, false};
    JxlMemoryManager manager{&budget, CountedAlloc, CountedFree};
    std::unique_ptr<JxlDecoder, DecoderFree> dec(JxlDecoderCreate(&manager));
    if (dec == nullptr) return Fail(error, "out of memory");
    JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE |
                                             JXL_DEC_BOX);
    JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE);
    JxlDecoderSetInput(dec.get(), data, size);
    JxlDecoderCloseInput(dec.get());
    JxlBasicInfo info{};
    JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    bool alpha = false;
    bool deep = false;
    bool framed = false;
    std::vector<uint8_t> pixels;  // as libjxl gives them: R G B (A), 8 or 16 bits
    ImageMetadata m;
    std::vector<uint8_t> exif_box;
    BoxReading box;
    auto clear = [image]() {
        image->bgr.clear();
        image->alpha.clear();
    };
    try {
        for (;;) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
            if (status == JXL_DEC_ERROR) {
                // Every byte taken and more wanted: the file was cut short
                // (the input is closed, so the decoder cannot ask for more).
                const bool ran_out = JxlDecoderReleaseInput(dec.get()) == 0;
                clear();
                return Fail(error, budget.refused ? "image too large: decoding it takes more memory, limit " +
                                                        std::to_string(limits.max_bytes >> 20) + " MiB"
                                   : ran_out ? "truncated JPEG XL file"
                                             : "corrupt JPEG XL file");
            }
            if (status == JXL_DEC_NEED_MORE_INPUT) {
                clear();
                return Fail(error, "truncated JPEG XL file");
            }
            if (status == JXL_DEC_SUCCESS) break;
            if (status == JXL_DEC_BASIC_INFO) {
                if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
                    return Fail(error, "corrupt JPEG XL file (bad header)");
                }
                if (info.have_animation) return Fail(error, "unsupported JPEG XL variant (animation)");
                alpha = info.alpha_bits > 0;
                deep = info.bits_per_sample > 8 || info.exponent_bits_per_sample > 0;
                format.num_channels = info.num_color_channels == 1 ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
                format.data_type = deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
                const DecodeMemory memory{kDecodeBytesPerPixel + format.num_channels * (deep ? 2u : 1u),
                                          kFixedDecodeBytes};
                if (!CheckImageSize(info.xsize, info.ysize, memory, alpha, limits, error)) return false;
            } else if (status == JXL_DEC_COLOR_ENCODING) {
                // A colour space named by its numbers has no ICC profile of
                // its own; one the file holds is kept.
                JxlColorEncoding named;
                if (JxlDecoderGetColorAsEncodedProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                       &named) != JXL_DEC_SUCCESS) {
                    size_t icc_size = 0;
                    if (JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                    &icc_size) == JXL_DEC_SUCCESS &&
                        icc_size > 0) {
                        m.icc.resize(icc_size);
                        if (JxlDecoderGetColorAsICCProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                           m.icc.data(), icc_size) != JXL_DEC_SUCCESS ||
                            !IsIccProfile(m.icc)) {
                            m.icc.clear();
                            m.warnings.push_back("damaged ICC profile dropped");
                        }
                    }
                }
            } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                size_t bytes = 0;
                if (JxlDecoderImageOutBufferSize(dec.get(), &format, &bytes) != JXL_DEC_SUCCESS) {
                    return Fail(error, "corrupt JPEG XL file");
                }
                pixels.resize(bytes);
                if (JxlDecoderSetImageOutBuffer(dec.get(), &format, pixels.data(), bytes) != JXL_DEC_SUCCESS) {
                    return Fail(error, "corrupt JPEG XL file");
                }
            } else if (status == JXL_DEC_FULL_IMAGE) {
                framed = true;
                ReportRowsRead(limits, info.ysize, info.ysize);
            } else if (status == JXL_DEC_BOX) {
                FinishBox(dec.get(), &box, &m);
                JxlBoxType type;
                if (JxlDecoderGetBoxType(dec.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) continue;
                const bool exif = std::memcmp(type, "Exif", 4) == 0 && m.exif.empty();
                const bool xmp = std::memcmp(type, "xml ", 4) == 0 && m.xmp.empty();
                if (!exif && !xmp) continue;
                box.into = exif ? &exif_box : &m.xmp;
                box.exif = exif;
                box.into->resize(4096);
                JxlDecoderSetBoxBuffer(dec.get(), box.into->data(), box.into->size());
            } else if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
                if (box.into == nullptr) continue;
                const size_t left = JxlDecoderReleaseBoxBuffer(dec.get());
                const size_t used = box.into->size() - left;
                if (box.into->size() >= budget.left / 2) {
                    return Fail(error, "image too large: a metadata box beyond the memory left, limit " +
                                           std::to_string(limits.max_bytes >> 20) + " MiB");
                }
                box.into->resize(box.into->size() * 2);
                JxlDecoderSetBoxBuffer(dec.get(), box.into->data() + used, box.into->size() - used);
            }
        }
        FinishBox(dec.get(), &box, &m);
        if (!framed) return Fail(error, "corrupt JPEG XL file (no picture)");
        if (!AllocateImageForOverwrite(info.xsize, info.ysize, {}, alpha, limits, image, error)) return false;
    } catch (const std::bad_alloc&) {
        clear();
        return Fail(error, "out of memory");
    }
    const size_t n = static_cast<size_t>(info.xsize) * info.ysize;
    const size_t channels = format.num_channels;
    const bool gray = channels <= 2;
    auto sample = [&](size_t i, size_t c) -> uint8_t {
        if (!deep) return pixels[i * channels + c];
        uint16_t v;
        std::memcpy(&v, &pixels[(i * channels + c) * 2], 2);
        return Reduce16(v);
    };
    for (size_t i = 0; i < n; ++i) {
        uint8_t* out = &image->bgr[3 * i];
        if (gray) {
            out[0] = out[1] = out[2] = sample(i, 0);
        } else {
            out[0] = sample(i, 2);
            out[1] = sample(i, 1);
            out[2] = sample(i, 0);
        }
        if (alpha) image->alpha[i] = sample(i, channels - 1);
    }
    image->metadata = std::move(m);
    return true;
}

namespace {

// cjxl's mapping of a quality to a butteraugli distance.
float Distance(int32_t quality) {
    if (quality >= 100) return 0.0f;
    if (quality >= 30) return 0.1f + static_cast<float>(100 - quality) * 0.09f;
    return 6.4f + static_cast<float>(std::pow(2.5, (30 - quality) / 5.0)) / 6.25f;
}

bool Encode(const Image& image, const EncodeOptions& options, std::vector<uint8_t>* out, std::string* error) {
    const std::string cannot = "cannot encode JPEG XL (";
    std::unique_ptr<JxlEncoder, EncoderFree> enc(JxlEncoderCreate(nullptr));
    const size_t workers = options.threads > 0 ? static_cast<size_t>(options.threads)
                                               : JxlThreadParallelRunnerDefaultNumWorkerThreads();
    std::unique_ptr<void, RunnerFree> runner(JxlThreadParallelRunnerCreate(nullptr, workers));
    if (enc == nullptr || runner == nullptr ||
        JxlEncoderSetParallelRunner(enc.get(), JxlThreadParallelRunner, runner.get()) != JXL_ENC_SUCCESS) {
        return Fail(error, cannot + "out of memory)");
    }
    const bool alpha = !image.alpha.empty();
    const bool lossless = options.lossy_quality == 0;
    const ImageMetadata& m = image.metadata;
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = static_cast<uint32_t>(image.width);
    info.ysize = static_cast<uint32_t>(image.height);
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.alpha_bits = alpha ? 8 : 0;
    info.num_extra_channels = alpha ? 1 : 0;
    // Lossless keeps the samples as they are; lossy may code them in its
    // own colour space, unless only the profile can say what they mean.
    info.uses_original_profile = lossless || !m.icc.empty() ? JXL_TRUE : JXL_FALSE;
    if (!m.exif.empty() || !m.xmp.empty()) JxlEncoderUseBoxes(enc.get());
    if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) {
        return Fail(error, cannot + "image too large for a JPEG XL file)");
    }
    if (!m.icc.empty()) {
        // libjxl reads the profile to code the colours: one it cannot read
        // cannot go in, and is not dropped in silence.
        if (JxlEncoderSetICCProfile(enc.get(), m.icc.data(), m.icc.size()) != JXL_ENC_SUCCESS) {
            return Fail(error, cannot + "libjxl cannot read the picture's ICC profile; --strip writes it without)");
        }
    } else {
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
        if (JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS) return Fail(error, cannot + "colour)");
    }
    if (!m.exif.empty()) {
        std::vector<uint8_t> box(4, 0);  // the TIFF header follows at once
        box.insert(box.end(), m.exif.begin(), m.exif.end());
        if (JxlEncoderAddBox(enc.get(), "Exif", box.data(), box.size(), JXL_FALSE) != JXL_ENC_SUCCESS) {
            return Fail(error, cannot + "its Exif box)");
        }
    }
    if (!m.xmp.empty() && JxlEncoderAddBox(enc.get(), "xml ", m.xmp.data(), m.xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS) {
        return Fail(error, cannot + "its XMP box)");
    }
    if (!m.exif.empty() || !m.xmp.empty()) JxlEncoderCloseBoxes(enc.get());
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (settings == nullptr) return Fail(error, cannot + "out of memory)");
    // Lossless at effort 3: on the noised 384 x 256 sample cjxl's default,
    // 7, took 0.64 s and 3 took 0.14 s, for a file 5 % larger.
    const bool set = lossless ? JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS &&
                                    JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 3) ==
                                        JXL_ENC_SUCCESS
                              : JxlEncoderSetFrameDistance(settings, Distance(options.lossy_quality)) == JXL_ENC_SUCCESS;
    if (!set) return Fail(error, cannot + "its settings)");
    const size_t channels = alpha ? 4 : 3;
    const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    std::vector<uint8_t> rgb(n * channels);
    for (size_t i = 0; i < n; ++i) {
        rgb[i * channels] = image.bgr[3 * i + 2];
        rgb[i * channels + 1] = image.bgr[3 * i + 1];
        rgb[i * channels + 2] = image.bgr[3 * i];
        if (alpha) rgb[i * channels + 3] = image.alpha[i];
    }
    const JxlPixelFormat format{static_cast<uint32_t>(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(settings, &format, rgb.data(), rgb.size()) != JXL_ENC_SUCCESS) {
        return Fail(error, cannot + "libjxl refused the picture)");
    }
    JxlEncoderCloseInput(enc.get());
    out->resize(64 << 10);
    uint8_t* next = out->data();
    size_t avail = out->size();
    for (;;) {
        const JxlEncoderStatus status = JxlEncoderProcessOutput(enc.get(), &next, &avail);
        if (status == JXL_ENC_SUCCESS) break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT) return Fail(error, cannot + "libjxl failed)");
        const size_t used = static_cast<size_t>(next - out->data());
        out->resize(out->size() * 2);
        next = out->data() + used;
        avail = out->size() - used;
    }
    out->resize(static_cast<size_t>(next - out->data()));
    return true;
}

}  // namespace

bool WriteJxl(const Image& image, const EncodeOptions& options, ByteSink* sink, std::string* error) {
    ReportRowsWritten(options, 0, image.height);
    std::vector<uint8_t> file;
    try {
        if (!Encode(image, options, &file, error)) return false;
    } catch (const std::bad_alloc&) {
        return Fail(error, "cannot encode JPEG XL (out of memory)");
    }
    ReportRowsWritten(options, image.height, image.height);
    error->clear();
    return sink->write(sink, file.data(), file.size());
}

extern const ImageFormat kJxlFormat = {
    "jxl", "JPEG XL", {"jxl"}, JxlFileSignature, ReadJxl, WriteJxl, nullptr, nullptr,
    {true, kKeepsIcc | kKeepsExif | kKeepsXmp, 16, 8, true}, {450, 550},
    "reads still pictures of 8 to 16 bits (and floating point), gray or\n"
    "colour, with alpha, shown upright as the file says; writes lossless\n"
    "(the filter's pixels exactly), or lossy at --quality."};
