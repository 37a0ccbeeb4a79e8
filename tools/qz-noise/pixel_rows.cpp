/*
 * Swaps the outer bytes of three-byte pixels through the last supported kernel listed, or the
 * plain loop when there is none; the choice is made on the first call and kept.
 */
#include "pixel_rows.h"

#include "pixel_rows_kernels.h"

void SwapRedBluePlain(const uint8_t* src, uint8_t* dst, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        dst[3 * i] = src[3 * i + 2];
        dst[3 * i + 1] = src[3 * i + 1];
        dst[3 * i + 2] = src[3 * i];
    }
}

namespace {

SwapRedBlueFn BestSwapRedBlue() {
    // Room for four: a longer list would lose its last, fastest kernels.
    SwapRedBlueKernel kernels[4];
    const size_t n = SwapRedBlueKernels(kernels, 4);
    SwapRedBlueFn best = SwapRedBluePlain;
    for (size_t i = 0; i < n; ++i) {
        if (kernels[i].supported) best = kernels[i].fn;  // listed slowest first
    }
    return best;
}

}  // namespace

void SwapRedBlue(const uint8_t* src, uint8_t* dst, size_t pixels) {
    static const SwapRedBlueFn best = BestSwapRedBlue();
    best(src, dst, pixels);
}
