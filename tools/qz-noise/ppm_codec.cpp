// Netpbm binary pixmaps (P6) and graymaps (P5), any maxval up to 65535;
// samples are scaled to 8 bits, rounded. Only the first picture of a
// multi-image file is read.
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips whitespace and comments, then reads an unsigned decimal number.
bool ReadNumber(const uint8_t* data, size_t size, size_t* pos, uint64_t* value) {
    while (*pos < size) {
        if (IsSpace(data[*pos])) {
            ++*pos;
        } else if (data[*pos] == '#') {
            while (*pos < size && data[*pos] != '\n' && data[*pos] != '\r') ++*pos;
        } else {
            break;
        }
    }
    if (*pos >= size || data[*pos] < '0' || data[*pos] > '9') return false;
    uint64_t v = 0;
    while (*pos < size && data[*pos] >= '0' && data[*pos] <= '9') {
        v = v * 10 + static_cast<uint64_t>(data[*pos] - '0');
        if (v > 0xFFFFFFFFu) return false;
        ++*pos;
    }
    *value = v;
    return true;
}

}  // namespace

bool ReadPpm(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error) {
    if (size < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) {
        *error = "not a binary PPM or PGM file";
        return false;
    }
    const bool gray = data[1] == '5';
    size_t pos = 2;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t maxval = 0;
    if (!ReadNumber(data, size, &pos, &width) || !ReadNumber(data, size, &pos, &height) ||
        !ReadNumber(data, size, &pos, &maxval)) {
        *error = pos >= size ? "truncated header" : "corrupt header";
        return false;
    }
    // Exactly one whitespace byte separates the header from the samples.
    if (pos >= size || !IsSpace(data[pos])) {
        *error = pos >= size ? "truncated header" : "corrupt header";
        return false;
    }
    ++pos;
    if (maxval == 0 || maxval > 65535) {
        *error = "invalid maxval " + std::to_string(maxval);
        return false;
    }
    const uint64_t channels = gray ? 1 : 3;
    const uint64_t sample_bytes = maxval > 255 ? 2 : 1;
    if (width == 0 || height == 0) {
        *error = "image has no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")";
        return false;
    }
    const uint64_t available = size - pos;
    const uint64_t row_bytes = width * channels * sample_bytes;  // width < 2^32
    if (height > available / row_bytes) {
        *error = "truncated pixel data (" + std::to_string(available) + " bytes, " +
                 std::to_string(width) + " x " + std::to_string(height) + " pixels need " +
                 std::to_string(row_bytes * height) + ")";
        return false;
    }
    if (!AllocateImage(width, height, {}, false, limits, image, error)) return false;
    const uint8_t* src = data + pos;
    const size_t samples = static_cast<size_t>(width * height * channels);
    for (size_t i = 0; i < samples; ++i) {
        uint32_t v = sample_bytes == 2 ? static_cast<uint32_t>(src[2 * i] << 8 | src[2 * i + 1]) : src[i];
        if (v > maxval) {
            *error = "corrupt pixel data (sample " + std::to_string(v) + " above maxval " +
                     std::to_string(maxval) + ")";
            return false;
        }
        if (maxval != 255) v = static_cast<uint32_t>((v * 255 + maxval / 2) / maxval);
        const uint8_t byte = static_cast<uint8_t>(v);
        if (gray) {
            image->bgr[3 * i] = image->bgr[3 * i + 1] = image->bgr[3 * i + 2] = byte;
        } else {
            // File order is R G B; the picture keeps B G R.
            image->bgr[i - i % 3 + 2 - i % 3] = byte;
        }
    }
    return true;
}

SignatureMatch PpmSignature(const uint8_t* data, size_t size) {
    return size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6') ? SignatureMatch::kYes
                                                                           : SignatureMatch::kNo;
}

// Row by row, so that writing takes no memory in proportion to the picture.
bool WritePpm(const Image& image, const EncodeOptions& /*options*/, ByteSink* sink,
              std::string* error) {
    const std::string header = "P6\n" + std::to_string(image.width) + " " +
                               std::to_string(image.height) + "\n255\n";
    error->clear();
    if (!sink->write(sink, reinterpret_cast<const uint8_t*>(header.data()), header.size())) {
        return false;
    }
    const size_t width = static_cast<size_t>(image.width);
    std::vector<uint8_t> row(width * 3);
    for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
        const uint8_t* src = image.bgr.data() + y * width * 3;
        for (size_t x = 0; x < width; ++x) {
            row[3 * x] = src[3 * x + 2];
            row[3 * x + 1] = src[3 * x + 1];
            row[3 * x + 2] = src[3 * x];
        }
        if (!sink->write(sink, row.data(), row.size())) return false;
    }
    return true;
}
