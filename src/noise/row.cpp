#include "noise_kernels.h"

void NoiseRow(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
              uint32_t* state) {
    // Asked once per process; every kernel gives the same bits.
    static const NoiseRowFn kernel = BestNoiseRowKernel();
    kernel(row, pixels, mode, level, state);
}
