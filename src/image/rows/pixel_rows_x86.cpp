// SPDX-License-Identifier: MIT
// Which of the x86-64 kernels this processor runs, as src/cpu says.
#include "cpu.h"
#include "pixel_rows.h"
#include "pixel_rows_kernels.h"

namespace {

template <typename Kernel, size_t N>
size_t Listed(const Kernel (&kernels)[N], Kernel* out, size_t capacity) {
    size_t n = 0;
    for (const Kernel& k : kernels) {
        if (n < capacity) out[n++] = k;
    }
    return n;
}

}  // namespace

size_t SwapRedBlueKernels(SwapRedBlueKernel* out, size_t capacity) {
    const SwapRedBlueKernel kernels[] = {
        {"Sse2", SwapRedBlueSse2, ProcessorFeatures().sse2},
        {"Avx2", SwapRedBlueAvx2, ProcessorFeatures().avx2},
        // One shuffle a 5-pixel step beats AVX2's masked loads: 4.3 against
        // 11.7 ms for 24 MP in rows of 2048 pixels held in cache, on an AMD
        // EPYC of the first generation, which does 256-bit work in halves
        // (from memory both wait for it, 16.5 and 17.0 ms). Every processor
        // with AVX2 has SSSE3.
        {"Ssse3", SwapRedBlueSsse3, ProcessorFeatures().ssse3},
    };
    return Listed(kernels, out, capacity);
}

size_t SplitBgraKernels(SplitBgraKernel* out, size_t capacity) {
    const SplitBgraKernel kernels[] = {
        {"Ssse3", SplitBgraSsse3, ProcessorFeatures().ssse3},
    };
    return Listed(kernels, out, capacity);
}

size_t JoinBgraKernels(JoinBgraKernel* out, size_t capacity) {
    const JoinBgraKernel kernels[] = {
        {"Ssse3", JoinBgraSsse3, ProcessorFeatures().ssse3},
    };
    return Listed(kernels, out, capacity);
}

size_t BgraToBgrKernels(QuadsToBgrKernel* out, size_t capacity) {
    const QuadsToBgrKernel kernels[] = {
        {"Ssse3", BgraToBgrSsse3, ProcessorFeatures().ssse3},
    };
    return Listed(kernels, out, capacity);
}

size_t RgbaToBgrKernels(QuadsToBgrKernel* out, size_t capacity) {
    const QuadsToBgrKernel kernels[] = {
        {"Ssse3", RgbaToBgrSsse3, ProcessorFeatures().ssse3},
    };
    return Listed(kernels, out, capacity);
}

size_t BgrIntoBgraKernels(BgrIntoQuadsKernel* out, size_t capacity) {
    const BgrIntoQuadsKernel kernels[] = {
        {"Ssse3", BgrIntoBgraSsse3, ProcessorFeatures().ssse3},
    };
    return Listed(kernels, out, capacity);
}

size_t BgrIntoRgbaKernels(BgrIntoQuadsKernel* out, size_t capacity) {
    const BgrIntoQuadsKernel kernels[] = {
        {"Ssse3", BgrIntoRgbaSsse3, ProcessorFeatures().ssse3},
    };
    return Listed(kernels, out, capacity);
}

size_t JoinRgbaKernels(JoinRgbaKernel* out, size_t capacity) {
    const JoinRgbaKernel kernels[] = {
        {"Sse2", JoinRgbaSse2, ProcessorFeatures().sse2},
    };
    return Listed(kernels, out, capacity);
}
