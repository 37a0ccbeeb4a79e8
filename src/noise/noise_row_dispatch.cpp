// SPDX-License-Identifier: MIT
// The dispatcher: NoiseRow hands each row to the fastest kernel this
// processor runs, chosen once per process.
#include "noise_kernels.h"

void NoiseRow(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
              uint32_t* state) {
    // Every kernel gives the same bits, so the choice never shows in a result.
    static const NoiseRowFn kernel = BestNoiseRowKernel();
    kernel(row, pixels, mode, level, state);
}

const char* NoiseRowKernelName() {
    const NoiseRowFn best = BestNoiseRowKernel();
    for (const NoiseKernelInfo& kernel : BuiltNoiseKernels()) {
        if (kernel.fn == best) return kernel.name;
    }
    return "plain";
}
