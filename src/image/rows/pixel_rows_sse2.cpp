// SPDX-License-Identifier: MIT
// R G B <-> B G R, 16 pixels (48 bytes, three vectors) a step. Byte i of the
// output is input byte i + 2, i or i - 2 as i % 3 is 0, 1 or 2, so each
// output vector is three unaligned loads at offsets +2, 0 and -2 under three
// masks; the pattern repeats every 48 bytes, so the masks of the three
// vectors are fixed. The loads reach two bytes either side of the step: the
// first and last pixels go to the plain loop.
#include <emmintrin.h>

#include <cstdint>

#include "pixel_rows.h"
#include "pixel_rows_kernels.h"

namespace {

// Mask bytes for output bytes start .. start + 15 taking input byte i + 2
// (phase 0), i (phase 1) or i - 2 (phase 2).
__m128i PhaseMask(size_t start, size_t phase) {
    alignas(16) uint8_t m[16];
    for (size_t i = 0; i < 16; ++i) m[i] = (start + i) % 3 == phase ? 0xFF : 0x00;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

}  // namespace

void SwapRedBlueSse2(const uint8_t* src, uint8_t* dst, size_t pixels) {
    const size_t bytes = pixels * 3;
    if (bytes < 48 + 4) {
        SwapRedBluePlain(src, dst, pixels);
        return;
    }
    __m128i plus[3], same[3], minus[3];
    for (size_t v = 0; v < 3; ++v) {
        plus[v] = PhaseMask(16 * v, 0);
        same[v] = PhaseMask(16 * v, 1);
        minus[v] = PhaseMask(16 * v, 2);
    }
    // Starts at pixel 1 (byte 3, a multiple of 3 keeps the phases) so that
    // the load at -2 stays inside the row; stops while the load at +2 does.
    SwapRedBluePlain(src, dst, 1);
    size_t i = 3;
    for (; i + 48 + 2 <= bytes; i += 48) {
        for (size_t v = 0; v < 3; ++v) {
            const uint8_t* s = src + i + 16 * v;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 2));
            const __m128i out = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(a, plus[v]), _mm_and_si128(b, same[v])),
                _mm_and_si128(c, minus[v]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16 * v), out);
        }
    }
    SwapRedBluePlain(src + i, dst + i, pixels - i / 3);
}

// B G R and alpha to R G B A, sixteen pixels at a time: 48 bytes of 3-byte
// pixels and 16 of alpha to 64 bytes of 4-byte ones. SSE2 has no byte
// shuffle, so the 3-byte pixels are unpacked by whole-register byte shifts
// and shifts within 64-bit lanes (two pixels each).
namespace {

__m128i Lanes64(uint64_t low, uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// Twelve B G R bytes (the vector's first) to four pixels of B G R and a
// zero fourth byte.
__m128i UnpackPixels(__m128i v) {
    const __m128i six = _mm_or_si128(_mm_and_si128(v, Lanes64(~uint64_t{0}, 0)),
                                     _mm_and_si128(_mm_slli_si128(v, 2), Lanes64(0, ~uint64_t{0})));
    const __m128i first = _mm_and_si128(six, _mm_set1_epi64x(0xFFFFFF));
    const __m128i second =
        _mm_and_si128(_mm_slli_epi64(six, 8), _mm_set1_epi64x(0x00FFFFFF00000000));
    return _mm_or_si128(first, second);
}

}  // namespace

void JoinRgbaSse2(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgba, size_t pixels) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const __m128i* in = reinterpret_cast<const __m128i*>(bgr + 3 * i);
        const __m128i b0 = _mm_loadu_si128(in);
        const __m128i b1 = _mm_loadu_si128(in + 1);
        const __m128i b2 = _mm_loadu_si128(in + 2);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + i));
        const __m128i a_low = _mm_unpacklo_epi8(zero, a);   // alpha << 8, pixels 0..7
        const __m128i a_high = _mm_unpackhi_epi8(zero, a);  // pixels 8..15
        const __m128i quads[4] = {
            UnpackPixels(b0),
            UnpackPixels(_mm_or_si128(_mm_srli_si128(b0, 12), _mm_slli_si128(b1, 4))),
            UnpackPixels(_mm_or_si128(_mm_srli_si128(b1, 8), _mm_slli_si128(b2, 8))),
            UnpackPixels(_mm_srli_si128(b2, 4)),
        };
        const __m128i alphas[4] = {
            _mm_unpacklo_epi16(zero, a_low), _mm_unpackhi_epi16(zero, a_low),
            _mm_unpacklo_epi16(zero, a_high), _mm_unpackhi_epi16(zero, a_high),
        };
        __m128i* out = reinterpret_cast<__m128i*>(rgba + 4 * i);
        for (int k = 0; k < 4; ++k) {
            // B G R 0 to R G B A: blue and red trade places.
            const __m128i p = quads[k];
            const __m128i green = _mm_and_si128(p, _mm_set1_epi32(0x0000FF00));
            const __m128i red = _mm_srli_epi32(p, 16);
            const __m128i blue = _mm_and_si128(_mm_slli_epi32(p, 16), _mm_set1_epi32(0x00FF0000));
            _mm_storeu_si128(out + k,
                             _mm_or_si128(_mm_or_si128(green, red), _mm_or_si128(blue, alphas[k])));
        }
    }
    JoinRgbaPlain(bgr + 3 * i, alpha + i, rgba + 4 * i, pixels - i);
}
