// One image reader on any bytes: a clean error, or an image whose size
// matches its buffers and that writes and reads back identically. Built once
// per format (QZ_FUZZ_FORMAT), so each reader gets its own corpus.
#include <cstdlib>
#include <string>
#include <vector>

#include "image.h"

namespace {

// JPEG is lossy: its round trip goes through a lossless format instead.
ImageFormat RoundTripFormat(ImageFormat format) {
    return format == ImageFormat::kJpeg ? ImageFormat::kPng : format;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr ImageFormat kFormat = ImageFormat::QZ_FUZZ_FORMAT;
    DecodeLimits limits;
    limits.max_pixels = 1 << 22;
    limits.max_bytes = 64u << 20;

    Image image;
    std::string error;
    if (!ReadImageAs(kFormat, data, size, limits, &image, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (image.width <= 0 || image.height <= 0 || image.bgr.size() != 3 * pixels ||
        (!image.alpha.empty() && image.alpha.size() != pixels))
        std::abort();

    const ImageFormat back = RoundTripFormat(kFormat);
    // PPM keeps no alpha: compare what it can hold.
    if (back == ImageFormat::kPpm) image.alpha.clear();
    std::vector<uint8_t> file;
    if (!WriteImage(image, back, EncodeOptions{}, &file, &error)) std::abort();
    Image again;
    DecodeLimits none;
    if (!ReadImageAs(back, file.data(), file.size(), none, &again, &error)) std::abort();
    if (again.width != image.width || again.height != image.height || again.bgr != image.bgr ||
        again.alpha != image.alpha)
        std::abort();
    return 0;
}
