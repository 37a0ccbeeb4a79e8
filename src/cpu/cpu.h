// SPDX-License-Identifier: MIT
// The one seam between the fast kernels and the processor: every dispatcher
// (the noise rows, the pixel-row conversions, the PNG row filter) asks here
// which instruction sets it may use, and takes its plain path when told to.
#pragma once

// The vector instruction sets this processor and its operating system run.
// AVX2 counts only where the system saves the 256-bit registers.
struct CpuFeatures {
    bool sse2;
    bool ssse3;
    bool avx2;
};

// Read from the processor once; all false off x86-64. Kernel lists report
// by it, so that tests and benchmarks can take every kernel on its own.
const CpuFeatures& ProcessorFeatures();

// Whether every dispatcher takes its plain path: a native program run with
// QZ_NOISE_CPU=plain in its environment (any other value, or none: the
// processor's best). The Windows module reads no environment: there it is
// always false. Read once, before the first dispatch.
bool PlainKernelsForced();

// The name of that environment variable and the value that forces the plain
// paths, for the programs' documentation and tests.
inline constexpr char kCpuEnvironmentVariable[] = "QZ_NOISE_CPU";
inline constexpr char kCpuPlainValue[] = "plain";
