// SPDX-License-Identifier: MIT
// AVX2 row kernels. Mirrors NoiseRowPlain (standard.cpp, brightness.cpp): the
// same draws reach the same bytes, and the state ends where the plain loop
// leaves it. Built with AVX2 enabled for this file alone and reached only
// after the processor has been asked.
//
// The random numbers: a block's lanes all start from the one scalar state at
// the block's start, each lane jumping to its own draw in one multiply-add
// (RandomJumpAhead); only that scalar is carried from block to block.
//
// No 256-bit value is passed across a call, and the MinGW build has the
// assembler write every aligned vector move as an unaligned one: the Windows
// stack is only 16-byte aligned, and a spilled 256-bit value must not fault.
#include <immintrin.h>

#include <cstring>

#include "brightness_order.h"
#include "noise_kernels.h"

namespace {

// ---------------------------------------------------------------------------
// Standard noise: 96 bytes (32 pixels) a block, three 32-byte vectors. Each is
// widened to two vectors of 16-bit lanes by unpacking with zero, which works
// within 128-bit halves: the low one holds bytes 0-7 and 16-23, the high one
// 8-15 and 24-31, and packing them back restores memory order. A 16-bit lane
// gets its random number from the upper half of a 32-bit state: even lanes
// from one state vector, odd lanes from another, joined by a blend. So the
// lanes of the twelve state vectors are laid out to hold exactly the draws of
// the bytes they end up in, and no byte is ever shuffled.

constexpr int32_t kStdBlockPixels = 32;
constexpr int32_t kStdStateVectors = 12;

// Byte 3x + j takes draw 3x + 2 - j: R (byte 2) draws first.
constexpr uint32_t StandardDrawOfByte(uint32_t byte) { return 3 * (byte / 3) + 2 - byte % 3; }

// State vector v = 4 * (32-byte vector) + 2 * (high unpack) + (odd lanes);
// its 32-bit lane t feeds 16-bit lane 2t + (odd lanes).
constexpr uint32_t StandardByteOfLane(uint32_t v, uint32_t t) {
    const uint32_t word = 2 * t + (v & 1u);
    const uint32_t within_half = word < 8 ? word : word + 8;
    return 32 * (v / 4) + 8 * ((v / 2) & 1u) + within_half;
}

struct LaneJumps {
    uint32_t mul[kStdStateVectors][8];
    uint32_t add[kStdStateVectors][8];
};

// The lane for draw n holds the state after that draw: n + 1 steps on.
constexpr LaneJumps MakeStandardLaneJumps() {
    LaneJumps j{};
    for (uint32_t v = 0; v < kStdStateVectors; ++v) {
        for (uint32_t t = 0; t < 8; ++t) {
            const RandomJump jump = RandomJumpAhead(StandardDrawOfByte(StandardByteOfLane(v, t)) + 1);
            j.mul[v][t] = jump.mul;
            j.add[v][t] = jump.add;
        }
    }
    return j;
}

alignas(32) constexpr LaneJumps kStandardLaneJumps = MakeStandardLaneJumps();

struct LaneConsts {
    __m256i multiplier, divisor, neg_offset, low15, byte_offset;
    __m128i shift;
};

inline __m256i LoadLane(const uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Bits 16-31 of the states of 16 draws in 16-bit lanes: state vector v of the
// jump tables `mul` and `add` (even lanes) and v + 1 (odd lanes), each lane
// jumped from the block's state `base`.
inline __m256i JumpedHigh(const uint32_t (*mul)[8], const uint32_t (*add)[8], int32_t v, __m256i base) {
    const __m256i even = _mm256_add_epi32(_mm256_mullo_epi32(base, LoadLane(mul[v])), LoadLane(add[v]));
    const __m256i odd =
        _mm256_add_epi32(_mm256_mullo_epi32(base, LoadLane(mul[v + 1])), LoadLane(add[v + 1]));
    return _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xAA);
}

// r % spread for the random numbers in bits 0-14 of `high`; bit 15 drops out
// of 2r by itself.
inline __m256i Remainders(__m256i high, const LaneConsts& c) {
    const __m256i r = _mm256_and_si256(high, c.low15);
    const __m256i twice_r = _mm256_add_epi16(high, high);
    const __m256i q = _mm256_srl_epi16(_mm256_mulhi_epu16(twice_r, c.multiplier), c.shift);
    return _mm256_sub_epi16(r, _mm256_mullo_epi16(q, c.divisor));
}

// r % spread for the 16 draws held by state vectors v and v + 1.
inline __m256i StandardRemainders(int32_t v, __m256i base, const LaneConsts& c) {
    return Remainders(JumpedHigh(kStandardLaneJumps.mul, kStandardLaneJumps.add, v, base), c);
}

// kByteLanes: spreads 0 to 256, whose remainders and offsets fit a byte, add
// the noise to the bytes as they lie, by unsigned saturation: the remainder
// above the offset, then what the offset exceeds the remainder by (one of the
// two is 0). Other spreads widen the bytes to 16-bit lanes.
template <bool kByteLanes>
inline void StandardBlock(uint8_t* p, uint32_t block_state, const LaneConsts& c) {
    const __m256i base = _mm256_set1_epi32(static_cast<int32_t>(block_state));
    const __m256i zero = _mm256_setzero_si256();
    for (int32_t k = 0; k < 3; ++k) {
        __m256i* at = reinterpret_cast<__m256i*>(p + 32 * k);
        const __m256i bytes = _mm256_loadu_si256(at);
        const __m256i low = StandardRemainders(4 * k, base, c);
        const __m256i high = StandardRemainders(4 * k + 2, base, c);
        if constexpr (kByteLanes) {
            const __m256i rem = _mm256_packus_epi16(low, high);
            const __m256i up = _mm256_subs_epu8(rem, c.byte_offset);
            const __m256i down = _mm256_subs_epu8(c.byte_offset, rem);
            _mm256_storeu_si256(at, _mm256_subs_epu8(_mm256_adds_epu8(bytes, up), down));
        } else {
            // -offset, then the byte, with signed saturation (NoiseLaneMath).
            const __m256i sum_low = _mm256_adds_epi16(_mm256_adds_epi16(low, c.neg_offset),
                                                      _mm256_unpacklo_epi8(bytes, zero));
            const __m256i sum_high = _mm256_adds_epi16(_mm256_adds_epi16(high, c.neg_offset),
                                                       _mm256_unpackhi_epi8(bytes, zero));
            _mm256_storeu_si256(at, _mm256_packus_epi16(sum_low, sum_high));
        }
    }
}

inline LaneConsts MakeConsts(const NoiseLaneMath& math) {
    LaneConsts c;
    c.multiplier = _mm256_set1_epi16(static_cast<int16_t>(math.multiplier));
    c.divisor = _mm256_set1_epi16(static_cast<int16_t>(math.divisor));
    c.neg_offset = _mm256_set1_epi16(math.neg_offset);
    c.low15 = _mm256_set1_epi16(0x7FFF);
    c.byte_offset = _mm256_set1_epi8(static_cast<char>(-math.neg_offset & 0xFF));
    c.shift = _mm_cvtsi32_si128(math.shift);
    return c;
}

template <bool kByteLanes>
void StandardRowIn(uint8_t* row, int32_t pixels, const LaneConsts& c, uint32_t* state) {
    ForEachRowBlock<kStdBlockPixels, 3>(row, pixels, state, [&c](uint8_t* block, uint32_t s) {
        StandardBlock<kByteLanes>(block, s, c);
    });
}

void StandardRow(uint8_t* row, int32_t pixels, NoiseLevel level, const NoiseLaneMath& math,
                 uint32_t* state) {
    const LaneConsts c = MakeConsts(math);
    if (level.spread >= 0 && level.spread <= 256) {
        StandardRowIn<true>(row, pixels, c, state);
    } else {
        StandardRowIn<false>(row, pixels, c, state);
    }
}

// ---------------------------------------------------------------------------
// Brightness noise: 32 pixels (96 bytes) a block, one draw a pixel, by the
// byte-order form of brightness_order.h, step for step: the hue is never
// built, and the quotients are its shift-and-subtract steps and constant
// multipliers.
//
// Each 128-bit half of three vectors holds 16 whole pixels (bytes 0-47 and
// 48-95 of the block); byte shuffles within the halves gather B, G and R. The
// order of the bytes and the final choice of each byte work on all 32 pixels
// as bytes; the arithmetic between them works on 16-bit lanes: pixels 0-7 and
// 16-23 in the low set, 8-15 and 24-31 in the high set. Packing the results
// and shuffling them back restores memory order.

constexpr int32_t kBriBlockPixels = 32;

// Channels and packed pixels, within each 128-bit half. Byte i of 16-byte
// part p of a 48-byte group is channel (p + i) % 3, as 16 = 1 (mod 3); so in
// each byte position i exactly one part holds channel k, and the channel's 16
// bytes lie in 16 different positions. One blend per position class (i % 3)
// takes each position from the part that holds the channel there, and one
// byte shuffle sorts the 16 bytes; the way back is the same in reverse.
// Each mask is written out for both halves, so that it is a plain operand.
struct ShuffleMasks {
    // position_class[c][i]: 0xFF where (i % 16) % 3 == c.
    uint8_t position_class[3][32];
    // gather[k][i]: where byte i of channel k lies once blended: (3i + k) % 16.
    uint8_t gather[3][32];
    // scatter[k][i]: which byte of channel k goes to position i, in whichever
    // part holds channel k there.
    uint8_t scatter[3][32];
};

// The part whose byte at a position of class c is channel k.
constexpr uint32_t PartHolding(uint32_t k, uint32_t c) { return (k + 3 - c) % 3; }

constexpr ShuffleMasks MakeShuffleMasks() {
    ShuffleMasks m{};
    for (uint32_t i = 0; i < 32; ++i) {
        const uint32_t at = i % 16;
        for (uint32_t c = 0; c < 3; ++c) m.position_class[c][i] = at % 3 == c ? 0xFF : 0x00;
        for (uint32_t k = 0; k < 3; ++k) {
            m.gather[k][i] = static_cast<uint8_t>((3 * at + k) % 16);
            m.scatter[k][i] = static_cast<uint8_t>((16 * PartHolding(k, at % 3) + at) / 3);
        }
    }
    return m;
}

alignas(32) constexpr ShuffleMasks kShuffleMasks = MakeShuffleMasks();

inline __m256i Mask(const uint8_t* m) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)); }

// Position class 0 from x0, 1 from x1, 2 from x2.
inline __m256i BlendByClass(__m256i x0, __m256i x1, __m256i x2) {
    return _mm256_blendv_epi8(_mm256_blendv_epi8(x0, x1, Mask(kShuffleMasks.position_class[1])), x2,
                              Mask(kShuffleMasks.position_class[2]));
}

// Channel k of the 16 pixels in each half of parts[0..2].
inline __m256i GatherChannel(const __m256i (&parts)[3], uint32_t k) {
    const __m256i blended = BlendByClass(parts[PartHolding(k, 0)], parts[PartHolding(k, 1)],
                                         parts[PartHolding(k, 2)]);
    return _mm256_shuffle_epi8(blended, Mask(kShuffleMasks.gather[k]));
}

// Part p of the packed pixels, from channels already shuffled by scatter[].
inline __m256i ScatterPart(const __m256i (&spread)[3], uint32_t p) {
    // At class c, part p holds channel (p + c) % 3.
    return BlendByClass(spread[p % 3], spread[(p + 1) % 3], spread[(p + 2) % 3]);
}

constexpr uint32_t BrightnessPixelOfLane(uint32_t v, uint32_t t) {
    const uint32_t word = 2 * t + (v & 1u);
    return (word < 8 ? word : word + 8) + 8 * (v / 2);
}

struct BrightnessJumps {
    uint32_t mul[4][8];
    uint32_t add[4][8];
};

constexpr BrightnessJumps MakeBrightnessJumps() {
    BrightnessJumps j{};
    for (uint32_t v = 0; v < 4; ++v) {
        for (uint32_t t = 0; t < 8; ++t) {
            const RandomJump jump = RandomJumpAhead(BrightnessPixelOfLane(v, t) + 1);
            j.mul[v][t] = jump.mul;
            j.add[v][t] = jump.add;
        }
    }
    return j;
}

alignas(32) constexpr BrightnessJumps kBrightnessJumps = MakeBrightnessJumps();

// One quotient step of brightness_order.h: double, then D - 1 off where that
// does not wrap.
inline __m256i QuotientStep(__m256i x, __m256i d_less_one) {
    const __m256i doubled = _mm256_add_epi16(x, x);
    return _mm256_min_epu16(doubled, _mm256_sub_epi16(doubled, d_less_one));
}

// The three bytes a pixel's rebuilt bytes are chosen from.
struct RebuiltBytes {
    __m256i value, minimum, middle;
};

// One set of 16 pixels in 16-bit lanes: the largest byte, the largest less
// the smallest (c) and 256 c, which unpacking gives for free and which makes
// the saturation's dividend 255 c without a multiply on its long chain, the
// middle less the smallest, -1 where the span is 42, and bits 16-31 of each
// pixel's state after its draw.
inline RebuiltBytes Brightness16(__m256i largest, __m256i chroma_in, __m256i chroma_in_x256,
                                 __m256i above_smallest, __m256i falling, __m256i high,
                                 const LaneConsts& c) {
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i span = _mm256_add_epi16(_mm256_set1_epi16(kRisingSpan), falling);

    // SaturationQuotient, the longest chain, first: the top bit by one
    // compare, then the steps.
    const __m256i dividend = _mm256_sub_epi16(chroma_in_x256, chroma_in);
    const __m256i sat_d = _mm256_slli_epi16(largest, kSaturationSteps);
    __m256i sx = _mm256_min_epu16(dividend, _mm256_sub_epi16(dividend, sat_d));
    const __m256i top = _mm256_andnot_si256(_mm256_cmpeq_epi16(sx, dividend),
                                            _mm256_set1_epi16(1 << kSaturationSteps));
    const __m256i sat_d_less_one = _mm256_sub_epi16(sat_d, one);
    for (int32_t step = 0; step < kSaturationSteps; ++step) sx = QuotientStep(sx, sat_d_less_one);
    const __m256i saturation =
        _mm256_or_si256(top, _mm256_and_si256(sx, _mm256_set1_epi16((1 << kSaturationSteps) - 1)));

    // PositionQuotient.
    const __m256i pos_d_less_one = _mm256_sub_epi16(_mm256_slli_epi16(chroma_in, kPositionSteps), one);
    __m256i px = _mm256_mullo_epi16(above_smallest, span);
    for (int32_t step = 0; step < kPositionSteps; ++step) px = QuotientStep(px, pos_d_less_one);
    const __m256i position = _mm256_and_si256(px, _mm256_set1_epi16((1 << kPositionSteps) - 1));

    // V' = clamp(largest + r % spread - offset).
    __m256i value = _mm256_adds_epi16(_mm256_adds_epi16(Remainders(high, c), c.neg_offset), largest);
    value = _mm256_max_epi16(_mm256_min_epi16(value, _mm256_set1_epi16(255)), _mm256_setzero_si256());

    // K, M and the middle byte, by the constant multipliers.
    RebuiltBytes out;
    const __m256i chroma = _mm256_srli_epi16(
        _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(saturation, value), _mm256_set1_epi16(254)),
                           _mm256_set1_epi16(static_cast<int16_t>(kDiv255Multiplier))),
        kDiv255Shift - 16);
    out.value = value;
    out.minimum = _mm256_sub_epi16(value, chroma);
    const __m256i multiplier = _mm256_blendv_epi8(_mm256_set1_epi16(kDiv43Multiplier),
                                                  _mm256_set1_epi16(kDiv42Multiplier), falling);
    const __m256i rounding = _mm256_sub_epi16(span, one);
    out.middle = _mm256_add_epi16(
        out.minimum,
        _mm256_srli_epi16(
            _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(chroma, position), rounding), multiplier),
            kDivSpanShift - 16));
    return out;
}

inline __m256i LoadHalves(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

inline void StoreHalves(uint8_t* low, uint8_t* high, __m256i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(v, 1));
}

inline __m256i BrightnessHigh(__m256i base, int32_t v) {
    return JumpedHigh(kBrightnessJumps.mul, kBrightnessJumps.add, v, base);
}

QZ_BLOCK_INLINE void BrightnessBlock(uint8_t* p, uint32_t block_state, const LaneConsts& c) {
    const __m256i parts[3] = {LoadHalves(p, p + 48), LoadHalves(p + 16, p + 64), LoadHalves(p + 32, p + 80)};
    const __m256i ch[3] = {GatherChannel(parts, 0), GatherChannel(parts, 1), GatherChannel(parts, 2)};
    const __m256i &blue = ch[0], &green = ch[1], &red = ch[2];

    // OrderBytes, on bytes. Unsigned x > y is x - y with saturation nonzero;
    // the three "not greater" masks have the complement of the comparisons'
    // parity, so their xor is -1 where the span is 42.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i max_bg = _mm256_max_epu8(blue, green);
    const __m256i min_bg = _mm256_min_epu8(blue, green);
    const __m256i largest = _mm256_max_epu8(max_bg, red);
    const __m256i smallest = _mm256_min_epu8(min_bg, red);
    const __m256i middle = _mm256_max_epu8(min_bg, _mm256_min_epu8(max_bg, red));
    const __m256i falling =
        _mm256_xor_si256(_mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(blue, green), zero),
                                          _mm256_cmpeq_epi8(_mm256_subs_epu8(red, blue), zero)),
                         _mm256_cmpeq_epi8(_mm256_subs_epu8(green, red), zero));
    const __m256i chroma_in = _mm256_sub_epi8(largest, smallest);
    const __m256i above_smallest = _mm256_sub_epi8(middle, smallest);

    const __m256i base = _mm256_set1_epi32(static_cast<int32_t>(block_state));
    const RebuiltBytes low = Brightness16(
        _mm256_unpacklo_epi8(largest, zero), _mm256_unpacklo_epi8(chroma_in, zero),
        _mm256_unpacklo_epi8(zero, chroma_in),
        _mm256_unpacklo_epi8(above_smallest, zero), _mm256_unpacklo_epi8(falling, falling),
        BrightnessHigh(base, 0), c);
    const RebuiltBytes high = Brightness16(
        _mm256_unpackhi_epi8(largest, zero), _mm256_unpackhi_epi8(chroma_in, zero),
        _mm256_unpackhi_epi8(zero, chroma_in),
        _mm256_unpackhi_epi8(above_smallest, zero), _mm256_unpackhi_epi8(falling, falling),
        BrightnessHigh(base, 2), c);
    const __m256i value = _mm256_packus_epi16(low.value, high.value);
    const __m256i minimum = _mm256_packus_epi16(low.minimum, high.minimum);
    const __m256i mid = _mm256_packus_epi16(low.middle, high.middle);

    // Each byte by its rank, the largest first (which settles ties).
    __m256i out[3];
    for (int32_t k = 0; k < 3; ++k) {
        const __m256i lower = _mm256_blendv_epi8(mid, minimum, _mm256_cmpeq_epi8(ch[k], smallest));
        out[k] = _mm256_blendv_epi8(lower, value, _mm256_cmpeq_epi8(ch[k], largest));
    }
    __m256i spread[3];
    for (uint32_t k = 0; k < 3; ++k) spread[k] = _mm256_shuffle_epi8(out[k], Mask(kShuffleMasks.scatter[k]));
    for (uint32_t part = 0; part < 3; ++part) {
        StoreHalves(p + 16 * part, p + 48 + 16 * part, ScatterPart(spread, part));
    }
}

// The row's blocks, each put into the row loop (QZ_BLOCK_INLINE).
struct BrightnessBlocks {
    const LaneConsts& c;
    QZ_BLOCK_INLINE void operator()(uint8_t* block, uint32_t s) const { BrightnessBlock(block, s, c); }
};

void BrightnessRow(uint8_t* row, int32_t pixels, const NoiseLaneMath& math, uint32_t* state) {
    const LaneConsts c = MakeConsts(math);
    ForEachRowBlock<kBriBlockPixels, 1>(row, pixels, state, BrightnessBlocks{c});
}

}  // namespace

void NoiseRowAvx2(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level, uint32_t* state) {
    RunVectorRow(
        row, pixels, mode, level, state,
        [level](uint8_t* r, int32_t n, const NoiseLaneMath& math, uint32_t* st) {
            StandardRow(r, n, level, math, st);
        },
        BrightnessRow);
}
