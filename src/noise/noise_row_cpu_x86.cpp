// SPDX-License-Identifier: MIT
// Which of the x86-64 noise kernels runs, as the processor (src/cpu) says.
#include "cpu.h"
#include "noise_kernels.h"

NoiseRowFn BestNoiseRowKernel() {
    if (PlainKernelsForced()) return NoiseRowPlain;
    const CpuFeatures& cpu = ProcessorFeatures();
    if (cpu.avx2) return NoiseRowAvx2;
    if (cpu.sse2) return NoiseRowSse2;
    return NoiseRowPlain;
}

std::vector<NoiseKernelInfo> BuiltNoiseKernels() {
    const CpuFeatures& cpu = ProcessorFeatures();
    return {{"Sse2", NoiseRowSse2, cpu.sse2}, {"Avx2", NoiseRowAvx2, cpu.avx2}};
}
