#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "image.h"

const char* FormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::kBmp: return "bmp";
        case ImageFormat::kPpm: return "ppm";
        case ImageFormat::kPng: return "png";
        case ImageFormat::kJpeg: return "jpeg";
    }
    return "?";
}

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A PNG signature with a byte or two changed, as a transfer in text mode or a
// flipped bit leaves it: worth naming as a damaged PNG rather than as an
// unknown type.
bool LooksLikeDamagedPng(const uint8_t* data, size_t size) {
    if (size < 8) return false;
    int32_t same = 0;
    for (size_t i = 0; i < 8; ++i) same += data[i] == kPngSignature[i] ? 1 : 0;
    return same >= 6;
}

}  // namespace

bool DetectImageFormat(const uint8_t* data, size_t size, ImageFormat* format) {
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
        *format = ImageFormat::kBmp;
    } else if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6')) {
        *format = ImageFormat::kPpm;
    } else if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) {
        *format = ImageFormat::kPng;
    } else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        *format = ImageFormat::kJpeg;
    } else {
        return false;
    }
    return true;
}

bool FormatFromFileName(const std::string& name, ImageFormat* format) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "bmp" || ext == "dib") {
        *format = ImageFormat::kBmp;
    } else if (ext == "ppm" || ext == "pnm") {
        *format = ImageFormat::kPpm;
    } else if (ext == "png") {
        *format = ImageFormat::kPng;
    } else if (ext == "jpg" || ext == "jpeg" || ext == "jpe") {
        *format = ImageFormat::kJpeg;
    } else {
        return false;
    }
    return true;
}

bool ReadImage(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
               std::string* error) {
    if (size == 0) {
        *error = "empty file";
        return false;
    }
    ImageFormat format;
    if (!DetectImageFormat(data, size, &format)) {
        if (LooksLikeDamagedPng(data, size)) {
            *error = "corrupt PNG file (damaged signature)";
            return false;
        }
        *error = "unsupported file type (not a BMP, PPM, PNG or JPEG image)";
        return false;
    }
    switch (format) {
        case ImageFormat::kBmp: return ReadBmp(data, size, limits, image, error);
        case ImageFormat::kPpm: return ReadPpm(data, size, limits, image, error);
        case ImageFormat::kPng: return ReadPng(data, size, limits, image, error);
        case ImageFormat::kJpeg: return ReadJpeg(data, size, limits, image, error);
    }
    return false;
}

bool WriteImage(const Image& image, ImageFormat format, const EncodeOptions& options,
                std::vector<uint8_t>* out, std::string* error) {
    switch (format) {
        case ImageFormat::kBmp: return WriteBmp(image, out, error);
        case ImageFormat::kPpm: return WritePpm(image, out, error);
        case ImageFormat::kPng: return WritePng(image, out, error);
        case ImageFormat::kJpeg: return WriteJpeg(image, options, out, error);
    }
    return false;
}

bool AllocateImage(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, bool with_alpha,
                   const DecodeLimits& limits, Image* image, std::string* error) {
    // The filter's row buffer is 3 * width + 100 bytes counted in a signed
    // 32-bit integer, and rows are counted in one too.
    constexpr uint64_t kMaxWidth = (INT32_MAX - 100) / 3;
    constexpr uint64_t kMaxHeight = INT32_MAX;
    if (width == 0 || height == 0) {
        *error = "image has no pixels (" + std::to_string(width) + " x " +
                 std::to_string(height) + ")";
        return false;
    }
    const std::string dims = std::to_string(width) + " x " + std::to_string(height);
    if (width > kMaxWidth || height > kMaxHeight) {
        *error = "image too large (" + dims + " pixels)";
        return false;
    }
    // Both factors are below 2^31, so the product fits 64 bits.
    const uint64_t pixels = width * height;
    if (pixels > limits.max_pixels) {
        *error = "image too large (" + dims + " pixels, limit " +
                 std::to_string(limits.max_pixels) + " pixels; see --max-pixels)";
        return false;
    }
    const uint64_t per_pixel = bytes_per_pixel + 3 + (with_alpha ? 1 : 0);
    if (pixels > limits.max_bytes / per_pixel) {
        *error = "image too large (" + dims + " pixels need about " +
                 std::to_string((pixels >> 20) * per_pixel) + " MiB, limit " +
                 std::to_string(limits.max_bytes >> 20) + " MiB; see --max-memory)";
        return false;
    }
    image->width = static_cast<int32_t>(width);
    image->height = static_cast<int32_t>(height);
    image->bgr.assign(static_cast<size_t>(pixels * 3), 0);
    image->alpha.assign(with_alpha ? static_cast<size_t>(pixels) : 0, 0);
    return true;
}
