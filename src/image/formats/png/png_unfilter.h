// SPDX-License-Identifier: MIT
// PNG's row filters undone, as a decoder meets them: each row's bytes are
// restored in place from the filtered bytes and the row above. The plain
// loop defines the result; the vector kernel beside it is held to it byte
// for byte by a test.
#pragma once

#include <cstddef>
#include <cstdint>

// Undoes filter `type` (0..4, as PngFilter) on `row`, `size` bytes of
// pixels of `bpp` bytes each (1..8), against `prev`, the row above already
// restored (zeros above the first row). `type` must be 0..4.
void UnfilterPngRow(uint8_t type, uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp);

// The plain reference UnfilterPngRow is held to.
void UnfilterPngRowPlain(uint8_t type, uint8_t* row, const uint8_t* prev, size_t size,
                         int32_t bpp);

using UnfilterPngRowFn = void (*)(uint8_t type, uint8_t* row, const uint8_t* prev, size_t size,
                                  int32_t bpp);

// The vector kernels this build holds, for tests and benchmarks to take one
// by one; call only those `supported` on this processor. UnfilterPngRow runs
// the last supported one, or the plain loop where there is none or the plain
// paths are forced (cpu.h).
struct UnfilterPngKernel {
    const char* name;
    UnfilterPngRowFn run;
    bool supported;
};
size_t UnfilterPngKernels(UnfilterPngKernel* out, size_t capacity);

// The name of the kernel UnfilterPngRow runs: "plain" or a listed one's.
const char* UnfilterPngKernelName();
