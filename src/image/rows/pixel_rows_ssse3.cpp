// SPDX-License-Identifier: MIT
// B G R A <-> B G R + A, 16 pixels a step: four vectors of 4-byte pixels
// against three vectors of 3-byte pixels and one of alpha. Byte shuffles
// pack (or spread) each vector's pixels; whole-vector byte shifts and
// alignr carry the 12-byte groups across the 16-byte vectors. The rows past
// the last whole step go to the plain loop.
//
// Below them, the swap of red and blue and the 4-byte pixels' colour to and
// from 3-byte rows, each step a single shuffle whose stores overlap.
#include <tmmintrin.h>

#include "pixel_rows.h"
#include "pixel_rows_kernels.h"

namespace {

constexpr char kZero = static_cast<char>(0x80);  // a shuffle index that gives 0

// Alpha bytes 3, 7, 11, 15 of a vector of pixels to bytes 4v .. 4v + 3,
// every other byte 0; or back.
__m128i AlphaOut(int v) {
    alignas(16) char m[16];
    for (int i = 0; i < 16; ++i) m[i] = i / 4 == v ? static_cast<char>(4 * (i % 4) + 3) : kZero;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

__m128i AlphaIn(int v) {
    alignas(16) char m[16];
    for (int i = 0; i < 16; ++i) m[i] = i % 4 == 3 ? static_cast<char>(4 * v + i / 4) : kZero;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

}  // namespace

void SplitBgraSsse3(const uint8_t* bgra, uint8_t* bgr, uint8_t* alpha, size_t pixels) {
    // Each vector's three colour bytes of its four pixels to its first 12
    // bytes, the last 4 zero.
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, kZero, kZero,
                                       kZero, kZero);
    const __m128i a0 = AlphaOut(0), a1 = AlphaOut(1), a2 = AlphaOut(2), a3 = AlphaOut(3);
    size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const __m128i* s = reinterpret_cast<const __m128i*>(bgra + 4 * i);
        const __m128i v0 = _mm_loadu_si128(s);
        const __m128i v1 = _mm_loadu_si128(s + 1);
        const __m128i v2 = _mm_loadu_si128(s + 2);
        const __m128i v3 = _mm_loadu_si128(s + 3);
        const __m128i p0 = _mm_shuffle_epi8(v0, pack);
        const __m128i p1 = _mm_shuffle_epi8(v1, pack);
        const __m128i p2 = _mm_shuffle_epi8(v2, pack);
        const __m128i p3 = _mm_shuffle_epi8(v3, pack);
        __m128i* d = reinterpret_cast<__m128i*>(bgr + 3 * i);
        _mm_storeu_si128(d, _mm_or_si128(p0, _mm_slli_si128(p1, 12)));
        _mm_storeu_si128(d + 1, _mm_or_si128(_mm_srli_si128(p1, 4), _mm_slli_si128(p2, 8)));
        _mm_storeu_si128(d + 2, _mm_or_si128(_mm_srli_si128(p2, 8), _mm_slli_si128(p3, 4)));
        const __m128i a = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(v0, a0), _mm_shuffle_epi8(v1, a1)),
            _mm_or_si128(_mm_shuffle_epi8(v2, a2), _mm_shuffle_epi8(v3, a3)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(alpha + i), a);
    }
    SplitBgraPlain(bgra + 4 * i, bgr + 3 * i, alpha + i, pixels - i);
}

void JoinBgraSsse3(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra, size_t pixels) {
    // Twelve colour bytes at the front of a vector spread to four pixels,
    // each pixel's fourth byte 0 for its alpha.
    const __m128i spread = _mm_setr_epi8(0, 1, 2, kZero, 3, 4, 5, kZero, 6, 7, 8, kZero, 9, 10,
                                         11, kZero);
    const __m128i a0 = AlphaIn(0), a1 = AlphaIn(1), a2 = AlphaIn(2), a3 = AlphaIn(3);
    size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const __m128i* s = reinterpret_cast<const __m128i*>(bgr + 3 * i);
        const __m128i b0 = _mm_loadu_si128(s);
        const __m128i b1 = _mm_loadu_si128(s + 1);
        const __m128i b2 = _mm_loadu_si128(s + 2);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + i));
        // Colour bytes 0, 12, 24 and 36 of the step at the front.
        const __m128i c0 = b0;
        const __m128i c1 = _mm_alignr_epi8(b1, b0, 12);
        const __m128i c2 = _mm_alignr_epi8(b2, b1, 8);
        const __m128i c3 = _mm_srli_si128(b2, 4);
        __m128i* d = reinterpret_cast<__m128i*>(bgra + 4 * i);
        _mm_storeu_si128(d, _mm_or_si128(_mm_shuffle_epi8(c0, spread), _mm_shuffle_epi8(a, a0)));
        _mm_storeu_si128(d + 1, _mm_or_si128(_mm_shuffle_epi8(c1, spread), _mm_shuffle_epi8(a, a1)));
        _mm_storeu_si128(d + 2, _mm_or_si128(_mm_shuffle_epi8(c2, spread), _mm_shuffle_epi8(a, a2)));
        _mm_storeu_si128(d + 3, _mm_or_si128(_mm_shuffle_epi8(c3, spread), _mm_shuffle_epi8(a, a3)));
    }
    JoinBgraPlain(bgr + 3 * i, alpha + i, bgra + 4 * i, pixels - i);
}

// R G B <-> B G R, 5 pixels a step: a 16-byte load turned round by one
// shuffle, stored 15 bytes on. The 16th byte stored is the next pixel's
// first byte as it was, which the next step (or the plain loop after the
// last) writes again, so each step is one load, one shuffle and one store,
// all inside the rows.
void SwapRedBlueSsse3(const uint8_t* src, uint8_t* dst, size_t pixels) {
    const __m128i turn = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    const size_t bytes = 3 * pixels;
    size_t i = 0;
    for (; i + 16 <= bytes; i += 15) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(v, turn));
    }
    SwapRedBluePlain(src + i, dst + i, pixels - i / 3);
}

namespace {

// 4-byte pixels whose bytes kB, 1 and kR are B, G and R to a 3-byte row,
// 4 pixels a step: one shuffle packs a vector's colour into its first 12
// bytes, stored 12 bytes on, the last 4 written again by the next step as
// in the swap above.
template <char kB, char kR>
void QuadsToBgr(const uint8_t* quads, uint8_t* bgr, size_t pixels, QuadsToBgrFn plain) {
    const __m128i pack = _mm_setr_epi8(kB, 1, kR, 4 + kB, 5, 4 + kR, 8 + kB, 9, 8 + kR,
                                       12 + kB, 13, 12 + kR, kZero, kZero, kZero, kZero);
    size_t i = 0;
    for (; 3 * i + 16 <= 3 * pixels; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quads + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bgr + 3 * i), _mm_shuffle_epi8(v, pack));
    }
    plain(quads + 4 * i, bgr + 3 * i, pixels - i);
}

// And back, 4 pixels a step: a 16-byte load of which 12 bytes are the
// pixels' colour, spread by one shuffle, with the fourth bytes of
// `alpha_from`'s vector, loaded before the store in case it is the same.
template <char kB, char kR>
void BgrIntoQuads(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* quads, size_t pixels,
                  BgrIntoQuadsFn plain) {
    alignas(16) char spread_bytes[16];
    for (int p = 0; p < 4; ++p) {
        spread_bytes[4 * p + kB] = static_cast<char>(3 * p);
        spread_bytes[4 * p + 1] = static_cast<char>(3 * p + 1);
        spread_bytes[4 * p + kR] = static_cast<char>(3 * p + 2);
        spread_bytes[4 * p + 3] = kZero;
    }
    const __m128i spread = _mm_load_si128(reinterpret_cast<const __m128i*>(spread_bytes));
    const __m128i fourth = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    size_t i = 0;
    for (; 3 * i + 16 <= 3 * pixels; i += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 3 * i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha_from + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(quads + 4 * i),
                         _mm_or_si128(_mm_shuffle_epi8(c, spread), _mm_and_si128(a, fourth)));
    }
    plain(bgr + 3 * i, alpha_from + 4 * i, quads + 4 * i, pixels - i);
}

}  // namespace

void BgraToBgrSsse3(const uint8_t* bgra, uint8_t* bgr, size_t pixels) {
    QuadsToBgr<0, 2>(bgra, bgr, pixels, BgraToBgrPlain);
}

void RgbaToBgrSsse3(const uint8_t* rgba, uint8_t* bgr, size_t pixels) {
    QuadsToBgr<2, 0>(rgba, bgr, pixels, RgbaToBgrPlain);
}

void BgrIntoBgraSsse3(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* bgra,
                      size_t pixels) {
    BgrIntoQuads<0, 2>(bgr, alpha_from, bgra, pixels, BgrIntoBgraPlain);
}

void BgrIntoRgbaSsse3(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* rgba,
                      size_t pixels) {
    BgrIntoQuads<2, 0>(bgr, alpha_from, rgba, pixels, BgrIntoRgbaPlain);
}
