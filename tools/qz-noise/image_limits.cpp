#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "image.h"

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
    // Within the limits is not always within reach: a small address space
    // (ulimit -v) or a busy machine can still refuse.
    try {
        image->bgr.assign(static_cast<size_t>(pixels * 3), 0);
        image->alpha.assign(with_alpha ? static_cast<size_t>(pixels) : 0, 0);
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(image->bgr);
        std::vector<uint8_t>().swap(image->alpha);
        *error = "out of memory (" + dims + " pixels)";
        return false;
    }
    return true;
}
