// SPDX-License-Identifier: MIT
// Pixel-row conversions the codecs share: whole rows at memory speed, so
// that no codec moves a picture a byte at a time. Each fast kernel keeps its
// plain loop beside it, which defines its result; a test holds them equal.
#pragma once

#include <cstddef>
#include <cstdint>

// 3-byte pixels with their first and third bytes exchanged: R G B to B G R
// and back. `src` and `dst` are whole separate rows (no overlap).
using SwapRedBlueFn = void (*)(const uint8_t* src, uint8_t* dst, size_t pixels);

// The conversion the processor runs fastest (SSSE3, AVX2, SSE2 or the plain
// loop), chosen once per process.
void SwapRedBlue(const uint8_t* src, uint8_t* dst, size_t pixels);

void SwapRedBluePlain(const uint8_t* src, uint8_t* dst, size_t pixels);

// The kernels this build holds, for tests and benchmarks to take one by one;
// call only those `supported` on this processor.
struct SwapRedBlueKernel {
    const char* name;
    SwapRedBlueFn fn;
    bool supported;
};
size_t SwapRedBlueKernels(SwapRedBlueKernel* out, size_t capacity);

// 4-byte pixels B G R A split into a 3-byte row B G R and a row of alpha
// bytes, and joined back: the layout of 32-bit bitmaps against the
// picture's. No two of the rows overlap.
using SplitBgraFn = void (*)(const uint8_t* bgra, uint8_t* bgr, uint8_t* alpha, size_t pixels);
using JoinBgraFn = void (*)(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra,
                            size_t pixels);

void SplitBgra(const uint8_t* bgra, uint8_t* bgr, uint8_t* alpha, size_t pixels);
void JoinBgra(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra, size_t pixels);

void SplitBgraPlain(const uint8_t* bgra, uint8_t* bgr, uint8_t* alpha, size_t pixels);
void JoinBgraPlain(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra, size_t pixels);

struct SplitBgraKernel {
    const char* name;
    SplitBgraFn fn;
    bool supported;
};
struct JoinBgraKernel {
    const char* name;
    JoinBgraFn fn;
    bool supported;
};
size_t SplitBgraKernels(SplitBgraKernel* out, size_t capacity);
size_t JoinBgraKernels(JoinBgraKernel* out, size_t capacity);

// 4-byte pixels to their colour as a 3-byte B G R row, and back with each
// pixel's fourth byte taken from `alpha_from`: the way of B G R A and
// R G B A pictures through the B G R rows of the noise kernels, which need
// no alpha row of their own. `alpha_from` is a 4-byte row of as many
// pixels: the destination itself, or a row apart from both. The R G B A
// versions exchange red and blue on the way.
using QuadsToBgrFn = void (*)(const uint8_t* quads, uint8_t* bgr, size_t pixels);
using BgrIntoQuadsFn = void (*)(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* quads,
                                size_t pixels);

void BgraToBgr(const uint8_t* bgra, uint8_t* bgr, size_t pixels);
void RgbaToBgr(const uint8_t* rgba, uint8_t* bgr, size_t pixels);
void BgrIntoBgra(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* bgra, size_t pixels);
void BgrIntoRgba(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* rgba, size_t pixels);

void BgraToBgrPlain(const uint8_t* bgra, uint8_t* bgr, size_t pixels);
void RgbaToBgrPlain(const uint8_t* rgba, uint8_t* bgr, size_t pixels);
void BgrIntoBgraPlain(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* bgra,
                      size_t pixels);
void BgrIntoRgbaPlain(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* rgba,
                      size_t pixels);

struct QuadsToBgrKernel {
    const char* name;
    QuadsToBgrFn fn;
    bool supported;
};
struct BgrIntoQuadsKernel {
    const char* name;
    BgrIntoQuadsFn fn;
    bool supported;
};
size_t BgraToBgrKernels(QuadsToBgrKernel* out, size_t capacity);
size_t RgbaToBgrKernels(QuadsToBgrKernel* out, size_t capacity);
size_t BgrIntoBgraKernels(BgrIntoQuadsKernel* out, size_t capacity);
size_t BgrIntoRgbaKernels(BgrIntoQuadsKernel* out, size_t capacity);
// B G R rows and alpha bytes joined into R G B A pixels, the order PNG
// stores (and RGBA32 callers hold); no two of the rows overlap.
using JoinRgbaFn = void (*)(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgba,
                            size_t pixels);
void JoinRgba(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgba, size_t pixels);
void JoinRgbaPlain(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgba, size_t pixels);
struct JoinRgbaKernel {
    const char* name;
    JoinRgbaFn fn;
    bool supported;
};
size_t JoinRgbaKernels(JoinRgbaKernel* out, size_t capacity);
