// SPDX-License-Identifier: MIT
// The x86-64 processor's vector instruction sets, from cpuid. AVX2 needs the
// instructions and an operating system that saves the 256-bit registers
// (XCR0 bits 1 and 2).
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

#include <cstdint>

#include "cpu.h"

namespace {

// Fills regs with EAX, EBX, ECX and EDX, in that order, under either compiler.
void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
#if defined(_MSC_VER)
    int r[4];
    __cpuidex(r, static_cast<int>(leaf), static_cast<int>(subleaf));
    for (int i = 0; i < 4; ++i) regs[i] = static_cast<uint32_t>(r[i]);
#else
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#endif
}

// The xgetbv instruction faults unless the system has turned on OSXSAVE, so Detect tests that bit
// first.
uint64_t ReadXcr0() {
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
#endif
}

CpuFeatures Detect() {
    CpuFeatures cpu{false, false, false};
    uint32_t regs[4];
    Cpuid(0, 0, regs);
    const uint32_t max_leaf = regs[0];
    Cpuid(1, 0, regs);
    cpu.sse2 = (regs[3] & (1u << 26)) != 0;
    cpu.ssse3 = (regs[2] & (1u << 9)) != 0;
    const bool osxsave = (regs[2] & (1u << 27)) != 0;
    const bool avx = (regs[2] & (1u << 28)) != 0;
    // The order matters: && stops before ReadXcr0 when OSXSAVE is clear. Both mask bits must be
    // set, so an XCR0 of 0x3 (0x3 & 0x6 = 0x2) leaves avx2 false.
    if (max_leaf >= 7 && osxsave && avx && (ReadXcr0() & 0x6u) == 0x6u) {
        Cpuid(7, 0, regs);
        cpu.avx2 = (regs[1] & (1u << 5)) != 0;
    }
    return cpu;
}

}  // namespace

const CpuFeatures& ProcessorFeatures() {
    // Detect runs on the first call only; later calls return the same object.
    static const CpuFeatures cpu = Detect();
    return cpu;
}
