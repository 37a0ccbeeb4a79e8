// SPDX-License-Identifier: MIT
// PNG's row filters undone with SSE2, which every x86-64 processor has,
// mirroring UnfilterPngRowPlain (png_unfilter_plain.cpp).
//
// Up has no dependence between bytes: sixteen at a time. Sub, Average and
// Paeth each depend on the pixel just restored, so they go a pixel at a
// time, but with the whole pixel (3 or 4 bytes) in one register: one step
// per pixel rather than one per byte. Paeth's predictor is worked out in
// 16-bit lanes, where a + b - c cannot overflow. Other pixel sizes (gray,
// 16-bit samples) take the plain loop.
#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "png_unfilter.h"
#include "png_write.h"

namespace {

// A pixel of `n` bytes (3 or 4) into the low bytes of a register and back;
// never a byte past the pixel.
template <size_t n>
__m128i LoadPixel(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, n);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <size_t n>
void StorePixel(uint8_t* p, __m128i x) {
    const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(x));
    std::memcpy(p, &v, n);
}

void UnfilterUp(uint8_t* row, const uint8_t* prev, size_t size) {
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
    }
    for (; i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

// A pixel's bytes in the low lanes, read as four bytes while a fourth byte
// follows it in the row (a 3-byte read goes through memory and stalls the
// next step on it), else as exactly its own. The lane past a 3-byte pixel
// carries whatever it read into lanes that are never stored.
template <size_t bpp>
__m128i LoadAt(const uint8_t* row, size_t i, size_t size) {
    return i + 4 <= size ? LoadPixel<4>(row + i) : LoadPixel<bpp>(row + i);
}

// Each returns how many bytes it restored: whole pixels; the plain loop
// does the rest (only a row whose size is no multiple of the pixel's).
template <size_t bpp>
size_t UnfilterSub(uint8_t* row, size_t size) {
    __m128i a = _mm_setzero_si128();
    size_t i = 0;
    for (; i + bpp <= size; i += bpp) {
        a = _mm_add_epi8(a, LoadAt<bpp>(row, i, size));
        StorePixel<bpp>(row + i, a);
    }
    return i;
}

template <size_t bpp>
size_t UnfilterAverage(uint8_t* row, const uint8_t* prev, size_t size) {
    const __m128i ones = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    size_t i = 0;
    for (; i + bpp <= size; i += bpp) {
        const __m128i b = LoadAt<bpp>(prev, i, size);
        // pavgb rounds up; the filter rounds down, one less where a + b is odd.
        __m128i mean = _mm_avg_epu8(a, b);
        mean = _mm_sub_epi8(mean, _mm_and_si128(_mm_xor_si128(a, b), ones));
        a = _mm_add_epi8(LoadAt<bpp>(row, i, size), mean);
        StorePixel<bpp>(row + i, a);
    }
    return i;
}

__m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

template <size_t bpp>
size_t UnfilterPaeth(uint8_t* row, const uint8_t* prev, size_t size) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero;  // 16-bit lanes: left, above-left
    __m128i c = zero;
    size_t i = 0;
    for (; i + bpp <= size; i += bpp) {
        const __m128i b = _mm_unpacklo_epi8(LoadAt<bpp>(prev, i, size), zero);
        // p = a + b - c; pa = |p - a| = |b - c|, pb = |p - b| = |a - c|,
        // pc = |p - c| = |(b - c) + (a - c)|.
        const __m128i to_a = _mm_sub_epi16(b, c);
        const __m128i to_b = _mm_sub_epi16(a, c);
        const __m128i pa = Abs16(to_a);
        const __m128i pb = Abs16(to_b);
        const __m128i pc = Abs16(_mm_add_epi16(to_a, to_b));
        // a where pa <= pb and pa <= pc, else b where pb <= pc, else c:
        // c where pc is below both, else b where pb is below pa, else a.
        const __m128i take_c = _mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb));
        const __m128i take_b = _mm_cmplt_epi16(pb, pa);
        __m128i predictor = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, a));
        predictor = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, predictor));
        const __m128i restored =
            _mm_add_epi8(LoadAt<bpp>(row, i, size), _mm_packus_epi16(predictor, predictor));
        StorePixel<bpp>(row + i, restored);
        a = _mm_unpacklo_epi8(restored, zero);
        c = b;
    }
    return i;
}

void UnfilterPngRowSse2(uint8_t type, uint8_t* row, const uint8_t* prev, size_t size,
                        int32_t bpp) {
    if (type == kPngFilterUp) {
        UnfilterUp(row, prev, size);
        return;
    }
    if ((bpp != 3 && bpp != 4) || type == kPngFilterNone || type > kPngFilterPaeth) {
        UnfilterPngRowPlain(type, row, prev, size, bpp);
        return;
    }
    const size_t step = static_cast<size_t>(bpp);
    size_t done = 0;
    if (bpp == 3) {
        done = type == kPngFilterSub       ? UnfilterSub<3>(row, size)
               : type == kPngFilterAverage ? UnfilterAverage<3>(row, prev, size)
                                           : UnfilterPaeth<3>(row, prev, size);
    } else {
        done = type == kPngFilterSub       ? UnfilterSub<4>(row, size)
               : type == kPngFilterAverage ? UnfilterAverage<4>(row, prev, size)
                                           : UnfilterPaeth<4>(row, prev, size);
    }
    if (done == size) return;
    // The bytes past the last whole pixel, each after the byte a pixel
    // before it as the plain loop goes; the first pixel is always whole
    // here unless the row is shorter than one.
    if (done == 0) {
        UnfilterPngRowPlain(type, row, prev, size, bpp);
        return;
    }
    for (size_t i = done; i < size; ++i) {
        const int32_t left = row[i - step];
        const int32_t above = prev[i];
        const int32_t corner = prev[i - step];
        int32_t predictor = left;
        if (type == kPngFilterAverage) predictor = (left + above) >> 1;
        if (type == kPngFilterPaeth) {
            const int32_t pa = std::abs(above - corner);
            const int32_t pb = std::abs(left - corner);
            const int32_t pc = std::abs(left + above - 2 * corner);
            predictor = pa <= pb && pa <= pc ? left : pb <= pc ? above : corner;
        }
        row[i] = static_cast<uint8_t>(row[i] + predictor);
    }
}

}  // namespace

size_t UnfilterPngKernels(UnfilterPngKernel* out, size_t capacity) {
    if (capacity == 0) return 0;
    out[0] = {"sse2", UnfilterPngRowSse2, ProcessorFeatures().sse2};
    return 1;
}
