// Which of the x86-64 kernels this processor runs.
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
        {"Sse2", SwapRedBlueSse2, true},  // every x86-64 processor
        {"Avx2", SwapRedBlueAvx2, __builtin_cpu_supports("avx2") != 0},
    };
    return Listed(kernels, out, capacity);
}

size_t SplitBgraKernels(SplitBgraKernel* out, size_t capacity) {
    const SplitBgraKernel kernels[] = {
        {"Ssse3", SplitBgraSsse3, __builtin_cpu_supports("ssse3") != 0},
    };
    return Listed(kernels, out, capacity);
}

size_t JoinBgraKernels(JoinBgraKernel* out, size_t capacity) {
    const JoinBgraKernel kernels[] = {
        {"Ssse3", JoinBgraSsse3, __builtin_cpu_supports("ssse3") != 0},
    };
    return Listed(kernels, out, capacity);
}

size_t JoinRgbaKernels(JoinRgbaKernel* out, size_t capacity) {
    const JoinRgbaKernel kernels[] = {
        {"Sse2", JoinRgbaSse2, true},  // every x86-64 processor
    };
    return Listed(kernels, out, capacity);
}
