// SPDX-License-Identifier: MIT
// The plain loops of PNG's row filters undone, byte by byte, as the format
// defines them: the bytes to the left (a), above (b) and above-left (c); and
// the choice of the kernel UnfilterPngRow runs.
#include <cstdlib>

#include "cpu.h"
#include "png_unfilter.h"
#include "png_write.h"

namespace {

uint8_t Paeth(int32_t a, int32_t b, int32_t c) {
    const int32_t pa = std::abs(b - c);
    const int32_t pb = std::abs(a - c);
    const int32_t pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

}  // namespace

void UnfilterPngRowPlain(uint8_t type, uint8_t* row, const uint8_t* prev, size_t size,
                         int32_t bpp) {
    const size_t step = static_cast<size_t>(bpp);
    const size_t head = step < size ? step : size;
    switch (type) {
        case kPngFilterSub:
            for (size_t i = step; i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - step]);
            break;
        case kPngFilterUp:
            for (size_t i = 0; i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            break;
        case kPngFilterAverage:
            for (size_t i = 0; i < head; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
            for (size_t i = step; i < size; ++i) {
                row[i] = static_cast<uint8_t>(row[i] + ((row[i - step] + prev[i]) >> 1));
            }
            break;
        case kPngFilterPaeth:
            for (size_t i = 0; i < head; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            for (size_t i = step; i < size; ++i) {
                row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - step], prev[i], prev[i - step]));
            }
            break;
        default:
            break;
    }
}

namespace {

struct ChosenUnfilter {
    UnfilterPngRowFn fn;
    const char* name;
};

// The last supported kernel of the list, else the plain loop (also when the
// plain paths are forced); chosen once per process.
const ChosenUnfilter& Chosen() {
    static const ChosenUnfilter chosen = [] {
        ChosenUnfilter best{UnfilterPngRowPlain, "plain"};
        if (PlainKernelsForced()) return best;
        UnfilterPngKernel kernels[4];
        const size_t n = UnfilterPngKernels(kernels, 4);
        for (size_t i = 0; i < n && i < 4; ++i) {
            if (kernels[i].supported) best = {kernels[i].run, kernels[i].name};
        }
        return best;
    }();
    return chosen;
}

}  // namespace

void UnfilterPngRow(uint8_t type, uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp) {
    Chosen().fn(type, row, prev, size, bpp);
}

const char* UnfilterPngKernelName() { return Chosen().name; }
