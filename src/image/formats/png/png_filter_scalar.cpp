// The plain row filter, byte by byte: the reference every faster kernel is
// held to, and the kernel where no faster one is built.
#include <cstdint>

#include "png_write.h"

void FilterPngRowScalar(const uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp,
                        uint8_t* out) {
    uint64_t best_sum = UINT64_MAX;
    int32_t best = kPngFilterNone;
    for (int32_t type = kPngFilterNone; type <= kPngFilterPaeth; ++type) {
        uint64_t sum = 0;
        for (size_t i = 0; i < size; ++i) {
            const uint8_t v = PngFilteredByte(type, row, prev, i, bpp);
            sum += v < 128 ? v : 256 - v;
        }
        if (sum < best_sum) {
            best_sum = sum;
            best = type;
        }
    }
    out[0] = static_cast<uint8_t>(best);
    for (size_t i = 0; i < size; ++i) out[1 + i] = PngFilteredByte(best, row, prev, i, bpp);
}
