// SPDX-License-Identifier: MIT
// The plain row filter, byte by byte: the reference every faster kernel is
// held to; and the choice of the kernel FilterPngRow runs.
#include <cstdint>

#include "cpu.h"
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

namespace {

struct ChosenFilter {
    PngFilterFn fn;
    const char* name;
};

// The last supported kernel of the list, else the plain loop (also when the
// plain paths are forced); chosen once per process.
const ChosenFilter& Chosen() {
    static const ChosenFilter chosen = [] {
        ChosenFilter best{FilterPngRowScalar, "plain"};
        if (PlainKernelsForced()) return best;
        PngFilterKernel kernels[4];
        const size_t n = PngFilterKernels(kernels, 4);
        for (size_t i = 0; i < n; ++i) {
            if (kernels[i].supported) best = {kernels[i].fn, kernels[i].name};
        }
        return best;
    }();
    return chosen;
}

}  // namespace

void FilterPngRow(const uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp,
                  uint8_t* out) {
    Chosen().fn(row, prev, size, bpp, out);
}

const char* PngFilterKernelName() { return Chosen().name; }
