// SPDX-License-Identifier: MIT
// The PNG row filter with SSE2, which every x86-64 processor has.
//
// The row filter, sixteen bytes at a time: each way of filtering is computed
// from the raw bytes alone, so the row needs no byte-by-byte pass except its
// first sixteen bytes (where the pixel to the left may not exist) and the
// tail past the last full vector.
#include <emmintrin.h>

#include <cstdint>

#include "cpu.h"
#include "png_write.h"

namespace {

constexpr size_t kHead = 16;  // at least the widest pixel, 4 bytes

__m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// The Paeth predictor's masks for eight pixels' bytes widened to 16 bits:
// where a is chosen, and where b is chosen over c.
void PaethMasks(__m128i a, __m128i b, __m128i c, __m128i* use_a, __m128i* use_b) {
    const __m128i bc = _mm_sub_epi16(b, c);
    const __m128i ac = _mm_sub_epi16(a, c);
    const __m128i pa = Abs16(bc);
    const __m128i pb = Abs16(ac);
    const __m128i pc = Abs16(_mm_add_epi16(bc, ac));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    *use_a = _mm_andnot_si128(not_a, _mm_set1_epi16(-1));
    *use_b = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
}

__m128i Select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

__m128i PaethPredict(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    __m128i use_a_lo, use_b_lo, use_a_hi, use_b_hi;
    PaethMasks(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
               _mm_unpacklo_epi8(c, zero), &use_a_lo, &use_b_lo);
    PaethMasks(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
               _mm_unpackhi_epi8(c, zero), &use_a_hi, &use_b_hi);
    const __m128i use_a = _mm_packs_epi16(use_a_lo, use_a_hi);
    const __m128i use_b = _mm_packs_epi16(use_b_lo, use_b_hi);
    return Select(use_a, a, Select(use_b, b, c));
}

__m128i AveragePredict(__m128i a, __m128i b) {
    // _mm_avg_epu8 rounds up; the filter rounds down.
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(a, b), odd);
}

__m128i FilteredVector(int32_t type, const uint8_t* row, const uint8_t* prev, size_t i,
                       int32_t bpp) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    switch (type) {
        case kPngFilterSub: return _mm_sub_epi8(r, a);
        case kPngFilterUp: return _mm_sub_epi8(r, b);
        case kPngFilterAverage: return _mm_sub_epi8(r, AveragePredict(a, b));
        case kPngFilterPaeth: {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - bpp));
            return _mm_sub_epi8(r, PaethPredict(a, b, c));
        }
        default: return r;
    }
}

// Sums of the bytes' magnitudes as signed values, in two 64-bit lanes.
__m128i Magnitudes(__m128i v) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

uint64_t LaneSum(__m128i v) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

}  // namespace

void FilterPngRowSse2(const uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp,
                      uint8_t* out) {
    const size_t head = size < kHead ? size : kHead;
    const size_t vector_end = head + (size - head) / 16 * 16;
    uint64_t sums[5] = {0, 0, 0, 0, 0};
    for (int32_t type = kPngFilterNone; type <= kPngFilterPaeth; ++type) {
        for (size_t i = 0; i < head; ++i) {
            const uint8_t v = PngFilteredByte(type, row, prev, i, bpp);
            sums[type] += v < 128 ? v : 256 - v;
        }
        for (size_t i = vector_end; i < size; ++i) {
            const uint8_t v = PngFilteredByte(type, row, prev, i, bpp);
            sums[type] += v < 128 ? v : 256 - v;
        }
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i none = zero, sub = zero, up = zero, average = zero, paeth = zero;
    for (size_t i = head; i < vector_end; i += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - bpp));
        none = _mm_add_epi64(none, Magnitudes(r));
        sub = _mm_add_epi64(sub, Magnitudes(_mm_sub_epi8(r, a)));
        up = _mm_add_epi64(up, Magnitudes(_mm_sub_epi8(r, b)));
        average = _mm_add_epi64(average, Magnitudes(_mm_sub_epi8(r, AveragePredict(a, b))));
        paeth = _mm_add_epi64(paeth, Magnitudes(_mm_sub_epi8(r, PaethPredict(a, b, c))));
    }
    sums[kPngFilterNone] += LaneSum(none);
    sums[kPngFilterSub] += LaneSum(sub);
    sums[kPngFilterUp] += LaneSum(up);
    sums[kPngFilterAverage] += LaneSum(average);
    sums[kPngFilterPaeth] += LaneSum(paeth);

    int32_t best = kPngFilterNone;
    for (int32_t type = kPngFilterSub; type <= kPngFilterPaeth; ++type) {
        if (sums[type] < sums[best]) best = type;
    }
    out[0] = static_cast<uint8_t>(best);
    uint8_t* filtered = out + 1;
    for (size_t i = 0; i < head; ++i) filtered[i] = PngFilteredByte(best, row, prev, i, bpp);
    for (size_t i = head; i < vector_end; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(filtered + i),
                         FilteredVector(best, row, prev, i, bpp));
    }
    for (size_t i = vector_end; i < size; ++i) filtered[i] = PngFilteredByte(best, row, prev, i, bpp);
}

size_t PngFilterKernels(PngFilterKernel* out, size_t capacity) {
    if (capacity == 0) return 0;
    out[0] = {"sse2", FilterPngRowSse2, ProcessorFeatures().sse2};
    return 1;
}
