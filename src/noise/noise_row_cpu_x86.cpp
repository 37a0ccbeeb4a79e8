// Processor query for the x86-64 kernels. AVX2 needs the instructions and an
// operating system that saves the 256-bit registers (XCR0 bits 1 and 2).
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

#include "noise_kernels.h"

namespace {

void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
#if defined(_MSC_VER)
    int r[4];
    __cpuidex(r, static_cast<int>(leaf), static_cast<int>(subleaf));
    for (int i = 0; i < 4; ++i) regs[i] = static_cast<uint32_t>(r[i]);
#else
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#endif
}

uint64_t ReadXcr0() {
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
#endif
}

}  // namespace

NoiseKernelSupport NoiseKernelsSupported() {
    NoiseKernelSupport support{false, false};
    uint32_t regs[4];
    Cpuid(0, 0, regs);
    const uint32_t max_leaf = regs[0];
    Cpuid(1, 0, regs);
    support.sse2 = (regs[3] & (1u << 26)) != 0;
    const bool osxsave = (regs[2] & (1u << 27)) != 0;
    const bool avx = (regs[2] & (1u << 28)) != 0;
    if (max_leaf >= 7 && osxsave && avx && (ReadXcr0() & 0x6u) == 0x6u) {
        Cpuid(7, 0, regs);
        support.avx2 = (regs[1] & (1u << 5)) != 0;
    }
    return support;
}

NoiseRowFn BestNoiseRowKernel() {
    const NoiseKernelSupport support = NoiseKernelsSupported();
    if (support.avx2) return NoiseRowAvx2;
    if (support.sse2) return NoiseRowSse2;
    return NoiseRowPlain;
}

std::vector<NoiseKernelInfo> BuiltNoiseKernels() {
    const NoiseKernelSupport support = NoiseKernelsSupported();
    return {{"Sse2", NoiseRowSse2, support.sse2}, {"Avx2", NoiseRowAvx2, support.avx2}};
}
