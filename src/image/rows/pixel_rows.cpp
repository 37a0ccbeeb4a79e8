// SPDX-License-Identifier: MIT
#include "pixel_rows.h"

#include "cpu.h"
#include "pixel_rows_kernels.h"

// Scalar loops define what each row conversion yields, and the vector kernels hand them the pixels
// left after their last whole step. The dispatching functions at the end each ask Best for a
// kernel on their first call, keep the pointer in a function-local static and send every row
// through it. A later change in what PlainKernelsForced returns therefore does not alter a choice
// already made.
void SwapRedBluePlain(const uint8_t* src, uint8_t* dst, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        dst[3 * i] = src[3 * i + 2];
        dst[3 * i + 1] = src[3 * i + 1];
        dst[3 * i + 2] = src[3 * i];
    }
}

// Pixel 2, for example, is read from bgra[8..11]; its colour goes to bgr[6..8] and its fourth byte
// to alpha[2].
void SplitBgraPlain(const uint8_t* bgra, uint8_t* bgr, uint8_t* alpha, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        bgr[3 * i] = bgra[4 * i];
        bgr[3 * i + 1] = bgra[4 * i + 1];
        bgr[3 * i + 2] = bgra[4 * i + 2];
        alpha[i] = bgra[4 * i + 3];
    }
}

void JoinBgraPlain(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        bgra[4 * i] = bgr[3 * i];
        bgra[4 * i + 1] = bgr[3 * i + 1];
        bgra[4 * i + 2] = bgr[3 * i + 2];
        bgra[4 * i + 3] = alpha[i];
    }
}

// The 4-byte pixel's bytes that go to B, G and R of the 3-byte row.
template <size_t kB, size_t kR>
void QuadsToBgrPlain(const uint8_t* quads, uint8_t* bgr, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        bgr[3 * i] = quads[4 * i + kB];
        bgr[3 * i + 1] = quads[4 * i + 1];
        bgr[3 * i + 2] = quads[4 * i + kR];
    }
}

// kB and kR are the places of blue and red in the 4-byte pixel, 0 and 2 in either order; green is
// at 1 and the fourth byte at 3 in both layouts.
template <size_t kB, size_t kR>
void BgrIntoQuadsPlain(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* quads,
                       size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        // When alpha_from is quads itself, this byte is written back unchanged, so the picture
        // keeps its alpha in place.
        const uint8_t a = alpha_from[4 * i + 3];
        quads[4 * i + kB] = bgr[3 * i];
        quads[4 * i + 1] = bgr[3 * i + 1];
        quads[4 * i + kR] = bgr[3 * i + 2];
        quads[4 * i + 3] = a;
    }
}

void BgraToBgrPlain(const uint8_t* bgra, uint8_t* bgr, size_t pixels) {
    QuadsToBgrPlain<0, 2>(bgra, bgr, pixels);
}
void RgbaToBgrPlain(const uint8_t* rgba, uint8_t* bgr, size_t pixels) {
    // In R G B A, blue is byte 2 and red byte 0, hence the exchanged arguments.
    QuadsToBgrPlain<2, 0>(rgba, bgr, pixels);
}
void BgrIntoBgraPlain(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* bgra,
                      size_t pixels) {
    BgrIntoQuadsPlain<0, 2>(bgr, alpha_from, bgra, pixels);
}
void BgrIntoRgbaPlain(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* rgba,
                      size_t pixels) {
    BgrIntoQuadsPlain<2, 0>(bgr, alpha_from, rgba, pixels);
}

// Pixel 1 takes bgr[5], bgr[4], bgr[3] and alpha[1] into rgba[4..7].
void JoinRgbaPlain(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgba, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        rgba[4 * i] = bgr[3 * i + 2];
        rgba[4 * i + 1] = bgr[3 * i + 1];
        rgba[4 * i + 2] = bgr[3 * i];
        rgba[4 * i + 3] = alpha[i];
    }
}

namespace {

// The last supported kernel of a list, which lists them slowest first; the
// plain loop when none is, or when the plain paths are forced.
template <typename Kernel, typename Fn, typename List>
Fn Best(List list, Fn plain) {
    if (PlainKernelsForced()) return plain;
    // The x86 lists drop entries past the capacity, and the fastest come last, so a list grown
    // beyond four needs a larger array here.
    Kernel kernels[4];
    const size_t n = list(kernels, 4);
    Fn best = plain;
    for (size_t i = 0; i < n; ++i) {
        // No early exit: a later supported entry replaces an earlier one. With Sse2, Avx2 and
        // Ssse3 all supported, the swap ends on Ssse3.
        if (kernels[i].supported) best = kernels[i].fn;
    }
    return best;
}

}  // namespace

void SwapRedBlue(const uint8_t* src, uint8_t* dst, size_t pixels) {
    // Initialised once even when several threads make the first call together.
    static const SwapRedBlueFn best =
        Best<SwapRedBlueKernel>(SwapRedBlueKernels, &SwapRedBluePlain);
    best(src, dst, pixels);
}

void SplitBgra(const uint8_t* bgra, uint8_t* bgr, uint8_t* alpha, size_t pixels) {
    static const SplitBgraFn best = Best<SplitBgraKernel>(SplitBgraKernels, &SplitBgraPlain);
    best(bgra, bgr, alpha, pixels);
}

void JoinBgra(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra, size_t pixels) {
    static const JoinBgraFn best = Best<JoinBgraKernel>(JoinBgraKernels, &JoinBgraPlain);
    best(bgr, alpha, bgra, pixels);
}

void BgraToBgr(const uint8_t* bgra, uint8_t* bgr, size_t pixels) {
    // Both directions of red and blue share one kernel type, so the compiler would not notice the
    // R G B A list or plain loop given here by mistake.
    static const QuadsToBgrFn best = Best<QuadsToBgrKernel>(BgraToBgrKernels, &BgraToBgrPlain);
    best(bgra, bgr, pixels);
}

void RgbaToBgr(const uint8_t* rgba, uint8_t* bgr, size_t pixels) {
    static const QuadsToBgrFn best = Best<QuadsToBgrKernel>(RgbaToBgrKernels, &RgbaToBgrPlain);
    best(rgba, bgr, pixels);
}

void BgrIntoBgra(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* bgra, size_t pixels) {
    // Any kernel listed must load alpha_from before it stores the same pixels, since the two rows
    // may be one.
    static const BgrIntoQuadsFn best =
        Best<BgrIntoQuadsKernel>(BgrIntoBgraKernels, &BgrIntoBgraPlain);
    best(bgr, alpha_from, bgra, pixels);
}

void BgrIntoRgba(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* rgba, size_t pixels) {
    static const BgrIntoQuadsFn best =
        Best<BgrIntoQuadsKernel>(BgrIntoRgbaKernels, &BgrIntoRgbaPlain);
    best(bgr, alpha_from, rgba, pixels);
}

void JoinRgba(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgba, size_t pixels) {
    static const JoinRgbaFn best = Best<JoinRgbaKernel>(JoinRgbaKernels, &JoinRgbaPlain);
    best(bgr, alpha, rgba, pixels);
}
