// The plain row kernels, byte by byte: the filter and the alpha join, the
// references every faster kernel is held to, and the kernels where no
// faster ones are built.
#include <cstdint>
#include <cstdlib>

#include "png_write.h"

namespace {

uint8_t Paeth(int32_t a, int32_t b, int32_t c) {
    const int32_t pa = std::abs(b - c);
    const int32_t pb = std::abs(a - c);
    const int32_t pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

uint8_t Filtered(int32_t type, const uint8_t* row, const uint8_t* prev, size_t i, int32_t bpp) {
    const size_t step = static_cast<size_t>(bpp);
    const int32_t a = i >= step ? row[i - step] : 0;
    const int32_t b = prev[i];
    const int32_t c = i >= step ? prev[i - step] : 0;
    int32_t predicted = 0;
    switch (type) {
        case kPngFilterSub: predicted = a; break;
        case kPngFilterUp: predicted = b; break;
        case kPngFilterAverage: predicted = (a + b) >> 1; break;
        case kPngFilterPaeth: predicted = Paeth(a, b, c); break;
        default: break;
    }
    return static_cast<uint8_t>(row[i] - predicted);
}

}  // namespace

void FilterPngRowScalar(const uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp,
                        uint8_t* out) {
    uint64_t best_sum = UINT64_MAX;
    int32_t best = kPngFilterNone;
    for (int32_t type = kPngFilterNone; type <= kPngFilterPaeth; ++type) {
        uint64_t sum = 0;
        for (size_t i = 0; i < size; ++i) {
            const uint8_t v = Filtered(type, row, prev, i, bpp);
            sum += v < 128 ? v : 256 - v;
        }
        if (sum < best_sum) {
            best_sum = sum;
            best = type;
        }
    }
    out[0] = static_cast<uint8_t>(best);
    for (size_t i = 0; i < size; ++i) out[1 + i] = Filtered(best, row, prev, i, bpp);
}

void JoinPngAlphaPlain(const uint8_t* bgr, const uint8_t* alpha, size_t pixels, uint8_t* rgba) {
    for (size_t i = 0; i < pixels; ++i) {
        rgba[4 * i] = bgr[3 * i + 2];
        rgba[4 * i + 1] = bgr[3 * i + 1];
        rgba[4 * i + 2] = bgr[3 * i];
        rgba[4 * i + 3] = alpha[i];
    }
}
