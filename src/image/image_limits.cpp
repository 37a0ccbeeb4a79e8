// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "host_interface.h"
#include "image.h"

namespace {

// Decides whether a picture may be held before any pixel memory is taken, and words the refusals
// so that the limit that was passed can be read back from the text. The two Allocate entry points
// share one path, which runs CheckImageSize first and touches the image only once the size is
// accepted. Streamed pictures go through the same size check with the memory limit lifted, then
// have a row's worth of memory counted instead of the whole picture. The refusals that name a
// limit are built from shared word constants, and LimitInMessage depends on that exact wording.
// The sink functions append to or patch a byte vector and report exhausted memory as false.
bool AppendToVector(ByteSink* sink, const uint8_t* data, size_t size) {
    auto* v = reinterpret_cast<VectorSink*>(sink);
    try {
        v->out->insert(v->out->end(), data, data + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Bytes between the end and `offset` are made zero.
bool WriteAtInVector(ByteSink* sink, uint64_t offset, const uint8_t* data, size_t size) {
    // The cast relies on the ByteSink part lying at the very start of VectorSink.
    auto* v = reinterpret_cast<VectorSink*>(sink);
    // Keeps offset + size from wrapping, and also makes the narrowing of offset to size_t below
    // lossless.
    if (offset > SIZE_MAX - size) return false;
    try {
        // The vector grows but never shrinks here, so patching the middle keeps what follows. With
        // 10 bytes held, 4 bytes at offset 12 resize it to 16 and leave bytes 10 and 11 zero.
        if (v->out->size() < offset + size) v->out->resize(static_cast<size_t>(offset) + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::copy(data, data + size, v->out->begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

// Rounds up: 1 byte counts as 1 MiB and 1048577 bytes as 2, while 0 stays 0.
uint64_t MiB(uint64_t bytes) { return (bytes + (uint64_t{1} << 20) - 1) >> 20; }

// The words that say which limit was passed, which LimitInMessage looks for.
constexpr char kLimitWords[] = ", limit ";
constexpr char kPixelsWords[] = " pixels";
constexpr char kMiBWords[] = " MiB";

// The need was rounded up by the caller, while the limit is rounded down here: a limit of 1.5 MiB
// is shown as 1.
std::string OverMemoryLimit(const std::string& dims, uint64_t need, const DecodeLimits& limits) {
    return "image too large: " + dims + " pixels need about " + std::to_string(need) + " MiB" +
           kLimitWords + std::to_string(limits.max_bytes >> 20) + kMiBWords;
}

}  // namespace

// The message must end right after the unit, since LimitInMessage compares everything behind the
// digits.
std::string OverPixelLimit(const std::string& picture, const DecodeLimits& limits) {
    return "image too large: " + picture + kLimitWords + std::to_string(limits.max_pixels) +
           kPixelsWords;
}

// Works backwards from the text: "image too large: 5 x 4 pixels, limit 10 pixels" has the digits
// 10 and the rest " pixels", which gives kPixels.
DecodeLimit LimitInMessage(const std::string& message) {
    // The last match is used, so the same words inside a picture's description do no harm.
    const size_t at = message.rfind(kLimitWords);
    if (at == std::string::npos) return DecodeLimit::kNone;
    // sizeof counts the closing NUL, hence the minus one.
    size_t end = at + sizeof kLimitWords - 1;
    const size_t digits = end;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
    if (end == digits) return DecodeLimit::kNone;
    const std::string rest = message.substr(end);
    if (rest == kPixelsWords) return DecodeLimit::kPixels;
    if (rest == kMiBWords) return DecodeLimit::kBytes;
    return DecodeLimit::kNone;
}

// The sink keeps the pointer and writes through it on each call, so the vector must outlive the
// sink.
VectorSink MakeVectorSink(std::vector<uint8_t>* out) { return VectorSink{{AppendToVector, WriteAtInVector}, out}; }

bool CheckStreamedImageSize(uint64_t width, uint64_t height, DecodeMemory memory,
                            const DecodeLimits& limits, std::string* error) {
    // The picture's own size first, then what the decoder holds as it goes:
    // a buffer of so much a pixel of a row, and the fixed rest. A picture
    // that is never held still costs its time: max_pixels bounds it too.
    DecodeLimits any_memory = limits;
    // With no memory limit and nothing held, the call below can fail only for an empty picture,
    // oversized sides or too many pixels.
    any_memory.max_bytes = UINT64_MAX;
    any_memory.held_bytes = 0;
    if (!CheckImageSize(width, height, {}, false, any_memory, error)) return false;
    const uint64_t budget = limits.max_bytes;
    const uint64_t row = memory.per_pixel * width;  // both below 2^32
    // Each subtraction is reached only after the test before it shows it cannot go below zero. A
    // budget of 100 with a row of 60, 30 fixed and 10 held just fits.
    const bool fits = row <= budget && memory.fixed <= budget - row &&
                      limits.held_bytes <= budget - row - memory.fixed;
    if (!fits) {
        const uint64_t need = MiB(limits.held_bytes) + MiB(memory.fixed) + MiB(row);
        *error = OverMemoryLimit(std::to_string(width) + " x " + std::to_string(height), need,
                                 limits);
        return false;
    }
    return true;
}

bool CheckImageSize(uint64_t width, uint64_t height, DecodeMemory memory, bool with_alpha,
                    const DecodeLimits& limits, std::string* error) {
    // The filter's row buffer is 3 * width + kRowBufferSlack bytes counted
    // in a signed 32-bit integer, and rows are counted in one too.
    constexpr uint64_t kMaxWidth = (INT32_MAX - kRowBufferSlack) / 3;
    constexpr uint64_t kMaxHeight = INT32_MAX;
    if (width == 0 || height == 0) {
        *error = "image has no pixels (" + std::to_string(width) + " x " +
                 std::to_string(height) + ")";
        return false;
    }
    const std::string dims = std::to_string(width) + " x " + std::to_string(height);
    // This text names no limit, so LimitInMessage answers kNone: raising a limit would not help.
    if (width > kMaxWidth || height > kMaxHeight) {
        *error = "image too large: " + dims + " pixels, more than the filter's rows can hold";
        return false;
    }
    // Both factors are below 2^31, so the product fits 64 bits.
    const uint64_t pixels = width * height;
    // Tested before memory, so a picture beyond both limits is reported as passing the pixel
    // limit.
    if (pixels > limits.max_pixels) {
        *error = OverPixelLimit(dims + " pixels", limits);
        return false;
    }
    // Every term is checked against the limit before it is added, so the
    // sum cannot wrap.
    const uint64_t per_pixel = memory.per_pixel + 3 + (with_alpha ? 1 : 0);
    const uint64_t budget = limits.max_bytes;
    // The division bounds the product before the lines below multiply. With a budget of 1000 and 4
    // bytes a pixel, 250 pixels pass this test, and then fit only if nothing else is held.
    const bool fits = per_pixel <= budget && pixels <= budget / per_pixel &&
                      memory.fixed <= budget && limits.held_bytes <= budget &&
                      pixels * per_pixel <= budget - memory.fixed &&
                      limits.held_bytes <= budget - memory.fixed - pixels * per_pixel;
    // Rounding before multiplying makes the figure coarse: 1100000 pixels at 3 bytes are reported
    // as 2 * 3 = 6 MiB, though they take a little over 3.
    if (!fits) {
        // pixels < 2^62: in MiB first, so that the product cannot wrap.
        const uint64_t need =
            MiB(limits.held_bytes) + MiB(memory.fixed) + MiB(pixels) * per_pixel;
        *error = OverMemoryLimit(dims, need, limits);
        return false;
    }
    return true;
}

namespace {

bool Allocate(uint64_t width, uint64_t height, DecodeMemory memory, bool with_alpha, bool clear,
              const DecodeLimits& limits, Image* image, std::string* error) {
    // A refused size leaves the image as it was, and an accepted one fits the int32_t casts below.
    if (!CheckImageSize(width, height, memory, with_alpha, limits, error)) return false;
    const std::string dims = std::to_string(width) + " x " + std::to_string(height);
    const uint64_t pixels = width * height;
    image->width = static_cast<int32_t>(width);
    image->height = static_cast<int32_t>(height);
    // Within the limits is not always within reach: a small address space
    // (ulimit -v) or a busy machine can still refuse.
    try {
        // Swapping with an empty temporary gives up the old buffers first, so old and new pixels
        // are not held together.
        PixelBytes().swap(image->bgr);
        PixelBytes().swap(image->alpha);
        if (clear) {
            image->bgr.assign(static_cast<size_t>(pixels * 3), 0);
            image->alpha.assign(with_alpha ? static_cast<size_t>(pixels) : 0, 0);
        } else {
            // No fill value is given on this path, so the caller must write each pixel before
            // reading it.
            image->bgr.resize(static_cast<size_t>(pixels * 3));
            image->alpha.resize(with_alpha ? static_cast<size_t>(pixels) : 0);
            FaultInPixelMemory(image->bgr.data(), image->bgr.size(), limits.helper_threads);
        }
    } catch (const std::bad_alloc&) {
        // The colour buffer may already exist when the alpha buffer fails, so both are given back.
        // Width and height keep their new values; callers must go by the result.
        PixelBytes().swap(image->bgr);
        PixelBytes().swap(image->alpha);
        *error = "out of memory (" + dims + " pixels)";
        return false;
    }
    return true;
}

}  // namespace

bool AllocateImage(uint64_t width, uint64_t height, DecodeMemory memory, bool with_alpha,
                   const DecodeLimits& limits, Image* image, std::string* error) {
    return Allocate(width, height, memory, with_alpha, true, limits, image, error);
}

bool AllocateImageForOverwrite(uint64_t width, uint64_t height, DecodeMemory memory,
                               bool with_alpha, const DecodeLimits& limits, Image* image,
                               std::string* error) {
    return Allocate(width, height, memory, with_alpha, false, limits, image, error);
}

// Adds up the bytes in use, not the capacity the vectors may have reserved.
uint64_t MetadataBlockBytes(const ImageMetadata& m) {
    uint64_t total = m.icc.size() + m.exif.size() + m.xmp.size() + m.photoshop.size();
    for (const std::vector<uint8_t>& text : m.png_text) total += text.size();
    for (const std::vector<uint8_t>& comment : m.jpeg_comments) total += comment.size();
    return total;
}

bool CheckEncodeMemory(const char* label, uint64_t need, const EncodeOptions& options,
                       std::string* error) {
    // A need equal to the limit still passes; beyond it the message ends in the form
    // LimitInMessage reads as kBytes.
    if (need <= options.max_bytes) return true;
    *error = std::string("cannot encode ") + label + ": it needs about " +
             std::to_string(MiB(need)) + " MiB besides the picture" + kLimitWords +
             std::to_string(options.max_bytes >> 20) + kMiBWords;
    return false;
}
