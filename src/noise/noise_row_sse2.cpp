// SPDX-License-Identifier: MIT
// SSE2 row kernels, the baseline every x86-64 processor runs. Mirrors
// NoiseRowPlain (standard.cpp, brightness.cpp) bit for bit, state included.
//
// SSE2 has no 32-bit lane multiply, so the generator runs on 16-bit halves:
// with s = sh * 2^16 + sl and a lane's jump x * m + c, the upper half of the
// new state, which holds the random number, is
//   mulhi(sl, ml) + sl * mh + sh * ml + ch + carry(sl * ml + cl)   (mod 2^16).
// As in the AVX2 kernels, every lane of a block jumps from the one scalar
// state at the block's start.
#include <emmintrin.h>

#include <cstring>

#include "brightness_order.h"
#include "noise_kernels.h"

namespace {

struct HalfJumps {
    // Per lane: jump multiplier and addend split in 16-bit halves, and the
    // low addend with its sign bit flipped for an unsigned compare.
    uint16_t mul_low[8], mul_high[8], add_high[8], add_low_flipped[8];
};

struct SplitState {
    __m128i low, high;
};

inline __m128i Load(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bits 16-31 of each lane's state after its jump.
inline __m128i JumpedHigh(const HalfJumps& j, SplitState s) {
    const __m128i ml = Load(j.mul_low);
    // Adding the flipped addend gives the flipped low half; it lies below the
    // addend, as signed values, exactly when the low half carried.
    const __m128i low_sum = _mm_add_epi16(_mm_mullo_epi16(s.low, ml), Load(j.add_low_flipped));
    const __m128i carry = _mm_cmpgt_epi16(Load(j.add_low_flipped), low_sum);
    __m128i high = _mm_add_epi16(_mm_mulhi_epu16(s.low, ml), _mm_mullo_epi16(s.low, Load(j.mul_high)));
    high = _mm_add_epi16(high, _mm_mullo_epi16(s.high, ml));
    high = _mm_add_epi16(high, Load(j.add_high));
    return _mm_sub_epi16(high, carry);
}

constexpr HalfJumps MakeHalfJump(const uint32_t (&steps)[8]) {
    HalfJumps h{};
    for (int t = 0; t < 8; ++t) {
        const RandomJump jump = RandomJumpAhead(steps[t]);
        h.mul_low[t] = static_cast<uint16_t>(jump.mul);
        h.mul_high[t] = static_cast<uint16_t>(jump.mul >> 16);
        h.add_high[t] = static_cast<uint16_t>(jump.add >> 16);
        h.add_low_flipped[t] = static_cast<uint16_t>((jump.add & 0xFFFFu) ^ 0x8000u);
    }
    return h;
}

inline SplitState SplitBroadcast(uint32_t s) {
    return SplitState{_mm_set1_epi16(static_cast<int16_t>(s & 0xFFFFu)),
                      _mm_set1_epi16(static_cast<int16_t>(s >> 16))};
}

struct LaneNoiseConsts {
    __m128i multiplier, divisor, neg_offset, low15;
    __m128i shift;
};

LaneNoiseConsts MakeLaneNoiseConsts(const NoiseLaneMath& math) {
    LaneNoiseConsts c;
    c.multiplier = _mm_set1_epi16(static_cast<int16_t>(math.multiplier));
    c.divisor = _mm_set1_epi16(static_cast<int16_t>(math.divisor));
    c.neg_offset = _mm_set1_epi16(math.neg_offset);
    c.low15 = _mm_set1_epi16(0x7FFF);
    c.shift = _mm_cvtsi32_si128(math.shift);
    return c;
}

// r % spread - offset for the random numbers in bits 0-14 of `high`, then
// added to `words` with signed saturation (see NoiseLaneMath).
inline __m128i NoisySum(__m128i high, __m128i words, const LaneNoiseConsts& c) {
    const __m128i r = _mm_and_si128(high, c.low15);
    const __m128i twice_r = _mm_add_epi16(high, high);
    const __m128i q = _mm_srl_epi16(_mm_mulhi_epu16(twice_r, c.multiplier), c.shift);
    const __m128i rem = _mm_sub_epi16(r, _mm_mullo_epi16(q, c.divisor));
    return _mm_adds_epi16(_mm_adds_epi16(rem, c.neg_offset), words);
}

// ---------------------------------------------------------------------------
// Standard noise: 48 bytes (16 pixels) a block, six vectors of 16-bit lanes;
// lane k of vector v holds byte 8v + k, and byte 3x + j takes draw 3x + 2 - j.

constexpr int32_t kStdBlockPixels = 16;

struct StandardJumps {
    HalfJumps v[6];
};

constexpr StandardJumps MakeStandardJumps() {
    StandardJumps j{};
    for (uint32_t v = 0; v < 6; ++v) {
        uint32_t steps[8] = {};
        for (uint32_t k = 0; k < 8; ++k) {
            const uint32_t byte = 8 * v + k;
            steps[k] = 3 * (byte / 3) + 2 - byte % 3 + 1;  // state after the byte's draw
        }
        j.v[v] = MakeHalfJump(steps);
    }
    return j;
}

constexpr StandardJumps kStandardJumps = MakeStandardJumps();

inline void StandardBlock(uint8_t* p, uint32_t block_state, const LaneNoiseConsts& c) {
    const SplitState s = SplitBroadcast(block_state);
    const __m128i zero = _mm_setzero_si128();
    for (int32_t k = 0; k < 3; ++k) {
        __m128i* at = reinterpret_cast<__m128i*>(p + 16 * k);
        const __m128i bytes = _mm_loadu_si128(at);
        const __m128i low =
            NoisySum(JumpedHigh(kStandardJumps.v[2 * k], s), _mm_unpacklo_epi8(bytes, zero), c);
        const __m128i high =
            NoisySum(JumpedHigh(kStandardJumps.v[2 * k + 1], s), _mm_unpackhi_epi8(bytes, zero), c);
        _mm_storeu_si128(at, _mm_packus_epi16(low, high));
    }
}

void StandardRow(uint8_t* row, int32_t pixels, const NoiseLaneMath& math, uint32_t* state) {
    const LaneNoiseConsts c = MakeLaneNoiseConsts(math);
    ForEachRowBlock<kStdBlockPixels, 3>(row, pixels, state, [&c](uint8_t* block, uint32_t s) {
        StandardBlock(block, s, c);
    });
}

// ---------------------------------------------------------------------------
// Brightness noise: 16 pixels a block, one draw a pixel, by the byte-order
// form of brightness_order.h, step for step, as in the AVX2 kernel. The
// order of the bytes and the final choice of each byte work on the 16 pixels
// as bytes, the arithmetic between them on two sets of eight 16-bit lanes.
// SSE2 has no byte shuffle, so the block's bytes are sorted into channels by
// rounds of unpacking; and no unsigned 16-bit minimum, which MinU16 makes of
// a saturating subtraction.

constexpr int32_t kBriBlockPixels = 16;

struct BrightnessJumps {
    HalfJumps set[2];
};

constexpr BrightnessJumps MakeBrightnessJumps() {
    BrightnessJumps j{};
    for (uint32_t set = 0; set < 2; ++set) {
        uint32_t steps[8] = {};
        for (uint32_t k = 0; k < 8; ++k) steps[k] = 8 * set + k + 1;
        j.set[set] = MakeHalfJump(steps);
    }
    return j;
}

constexpr BrightnessJumps kBrightnessJumps = MakeBrightnessJumps();

inline __m128i Select(__m128i mask, __m128i if_set, __m128i if_clear) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

// The smaller of two unsigned 16-bit lanes: a less what a exceeds b by.
inline __m128i MinU16(__m128i a, __m128i b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }

// One quotient step of brightness_order.h: double, then D - 1 off where that
// does not wrap.
inline __m128i QuotientStep(__m128i x, __m128i d_less_one) {
    const __m128i doubled = _mm_add_epi16(x, x);
    return MinU16(doubled, _mm_sub_epi16(doubled, d_less_one));
}

// The three bytes a pixel's rebuilt bytes are chosen from.
struct RebuiltBytes {
    __m128i value, minimum, middle;
};

// One set of eight pixels in 16-bit lanes: the largest byte, the largest less
// the smallest, the middle less the smallest, -1 where the span is 42, and
// bits 16-31 of each pixel's state after its draw.
inline RebuiltBytes Brightness8(__m128i largest, __m128i chroma_in, __m128i above_smallest,
                                __m128i falling, __m128i high, const LaneNoiseConsts& c) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i span = _mm_add_epi16(_mm_set1_epi16(kRisingSpan), falling);

    // PositionQuotient.
    const __m128i pos_d_less_one = _mm_sub_epi16(_mm_slli_epi16(chroma_in, kPositionSteps), one);
    __m128i px = _mm_mullo_epi16(above_smallest, span);
    for (int32_t step = 0; step < kPositionSteps; ++step) px = QuotientStep(px, pos_d_less_one);
    const __m128i position = _mm_and_si128(px, _mm_set1_epi16((1 << kPositionSteps) - 1));

    // SaturationQuotient: the top bit by one compare, then the steps.
    const __m128i dividend = _mm_mullo_epi16(chroma_in, _mm_set1_epi16(255));
    const __m128i sat_d = _mm_slli_epi16(largest, kSaturationSteps);
    __m128i sx = MinU16(dividend, _mm_sub_epi16(dividend, sat_d));
    const __m128i top = _mm_andnot_si128(_mm_cmpeq_epi16(sx, dividend), _mm_set1_epi16(1 << kSaturationSteps));
    const __m128i sat_d_less_one = _mm_sub_epi16(sat_d, one);
    for (int32_t step = 0; step < kSaturationSteps; ++step) sx = QuotientStep(sx, sat_d_less_one);
    const __m128i saturation = _mm_or_si128(top, _mm_and_si128(sx, _mm_set1_epi16((1 << kSaturationSteps) - 1)));

    // V' = clamp(largest + r % spread - offset).
    const __m128i value = _mm_max_epi16(_mm_min_epi16(NoisySum(high, largest, c), _mm_set1_epi16(255)),
                                        _mm_setzero_si128());

    // K, M and the middle byte, by the constant multipliers.
    RebuiltBytes out;
    const __m128i chroma = _mm_srli_epi16(
        _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(saturation, value), _mm_set1_epi16(254)),
                        _mm_set1_epi16(static_cast<int16_t>(kDiv255Multiplier))),
        kDiv255Shift - 16);
    out.value = value;
    out.minimum = _mm_sub_epi16(value, chroma);
    const __m128i multiplier =
        Select(falling, _mm_set1_epi16(kDiv42Multiplier), _mm_set1_epi16(kDiv43Multiplier));
    const __m128i rounding = _mm_sub_epi16(span, one);
    out.middle = _mm_add_epi16(
        out.minimum,
        _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(chroma, position), rounding), multiplier),
                       kDivSpanShift - 16));
    return out;
}

// One round of a perfect shuffle on 48 bytes: four rounds sort 16 packed
// pixels into their B, G and R bytes (the tests check every byte's way).
inline void ShuffleRound(__m128i& x, __m128i& y, __m128i& z) {
    const __m128i nx = _mm_unpacklo_epi8(x, _mm_unpackhi_epi64(y, y));
    const __m128i ny = _mm_unpacklo_epi8(_mm_unpackhi_epi64(x, x), z);
    const __m128i nz = _mm_unpacklo_epi8(y, _mm_unpackhi_epi64(z, z));
    x = nx;
    y = ny;
    z = nz;
}

// The inverse round: the even and odd bytes of each vector go back to where
// the round took them from.
inline void UnshuffleRound(__m128i& x, __m128i& y, __m128i& z) {
    const __m128i even = _mm_set1_epi16(0x00FF);
    const __m128i nx = _mm_packus_epi16(_mm_and_si128(x, even), _mm_and_si128(y, even));
    const __m128i ny = _mm_packus_epi16(_mm_and_si128(z, even), _mm_srli_epi16(x, 8));
    const __m128i nz = _mm_packus_epi16(_mm_srli_epi16(y, 8), _mm_srli_epi16(z, 8));
    x = nx;
    y = ny;
    z = nz;
}

QZ_BLOCK_INLINE void BrightnessBlock(uint8_t* p, uint32_t block_state, const LaneNoiseConsts& c) {
    __m128i* at[3];
    __m128i ch[3];
    for (int32_t k = 0; k < 3; ++k) {
        at[k] = reinterpret_cast<__m128i*>(p + 16 * k);
        ch[k] = _mm_loadu_si128(at[k]);
    }
    for (int32_t round = 0; round < 4; ++round) ShuffleRound(ch[0], ch[1], ch[2]);

    // OrderBytes, on bytes. Unsigned x > y is x - y with saturation nonzero;
    // the three "not greater" masks have the complement of the comparisons'
    // parity, so their xor is -1 where the span is 42.
    const __m128i zero = _mm_setzero_si128();
    const __m128i &blue = ch[0], &green = ch[1], &red = ch[2];
    const __m128i max_bg = _mm_max_epu8(blue, green);
    const __m128i min_bg = _mm_min_epu8(blue, green);
    const __m128i largest = _mm_max_epu8(max_bg, red);
    const __m128i smallest = _mm_min_epu8(min_bg, red);
    const __m128i middle = _mm_max_epu8(min_bg, _mm_min_epu8(max_bg, red));
    const __m128i falling = _mm_xor_si128(_mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(blue, green), zero),
                                                        _mm_cmpeq_epi8(_mm_subs_epu8(red, blue), zero)),
                                          _mm_cmpeq_epi8(_mm_subs_epu8(green, red), zero));
    const __m128i chroma_in = _mm_sub_epi8(largest, smallest);
    const __m128i above_smallest = _mm_sub_epi8(middle, smallest);

    const SplitState s = SplitBroadcast(block_state);
    const RebuiltBytes low =
        Brightness8(_mm_unpacklo_epi8(largest, zero), _mm_unpacklo_epi8(chroma_in, zero),
                    _mm_unpacklo_epi8(above_smallest, zero), _mm_unpacklo_epi8(falling, falling),
                    JumpedHigh(kBrightnessJumps.set[0], s), c);
    const RebuiltBytes high =
        Brightness8(_mm_unpackhi_epi8(largest, zero), _mm_unpackhi_epi8(chroma_in, zero),
                    _mm_unpackhi_epi8(above_smallest, zero), _mm_unpackhi_epi8(falling, falling),
                    JumpedHigh(kBrightnessJumps.set[1], s), c);
    const __m128i value = _mm_packus_epi16(low.value, high.value);
    const __m128i minimum = _mm_packus_epi16(low.minimum, high.minimum);
    const __m128i mid = _mm_packus_epi16(low.middle, high.middle);

    // Each byte by its rank, the largest first (which settles ties).
    __m128i out[3];
    for (int32_t k = 0; k < 3; ++k) {
        out[k] = Select(_mm_cmpeq_epi8(ch[k], largest), value,
                        Select(_mm_cmpeq_epi8(ch[k], smallest), minimum, mid));
    }

    for (int32_t round = 0; round < 4; ++round) UnshuffleRound(out[0], out[1], out[2]);
    for (int32_t k = 0; k < 3; ++k) _mm_storeu_si128(at[k], out[k]);
}

// The row's blocks, each put into the row loop (QZ_BLOCK_INLINE).
struct BrightnessBlocks {
    const LaneNoiseConsts& c;
    QZ_BLOCK_INLINE void operator()(uint8_t* block, uint32_t s) const { BrightnessBlock(block, s, c); }
};

void BrightnessRow(uint8_t* row, int32_t pixels, const NoiseLaneMath& math, uint32_t* state) {
    const LaneNoiseConsts c = MakeLaneNoiseConsts(math);
    ForEachRowBlock<kBriBlockPixels, 1>(row, pixels, state, BrightnessBlocks{c});
}

}  // namespace

void NoiseRowSse2(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level, uint32_t* state) {
    RunVectorRow(row, pixels, mode, level, state, StandardRow, BrightnessRow);
}
