// Which of the x86-64 kernels this processor runs.
#include "pixel_rows.h"
#include "pixel_rows_kernels.h"

size_t SwapRedBlueKernels(SwapRedBlueKernel* out, size_t capacity) {
    const SwapRedBlueKernel kernels[] = {
        {"Sse2", SwapRedBlueSse2, true},  // every x86-64 processor
        {"Avx2", SwapRedBlueAvx2, __builtin_cpu_supports("avx2") != 0},
    };
    size_t n = 0;
    for (const SwapRedBlueKernel& k : kernels) {
        if (n < capacity) out[n++] = k;
    }
    return n;
}
