// AVX2 row kernels. Mirrors NoiseRowPlain (standard.cpp, brightness.cpp): the
// same draws reach the same bytes, and the state ends where the plain loop
// leaves it. Built with AVX2 enabled for this file alone and reached only
// after the processor has been asked.
//
// The random numbers: a block's lanes all start from the one scalar state at
// the block's start, each lane jumping to its own draw in one multiply-add
// (RandomJumpAhead); only that scalar is carried from block to block.
//
// Every function here is a leaf or inlined into one, and no 256-bit value is
// passed across a call: the Windows stack is only 16-byte aligned.
#include <immintrin.h>

#include <cstring>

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

constexpr int32_t kStdBlockBytes = 96;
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

struct StandardConsts {
    __m256i multiplier, divisor, neg_offset, low15;
    __m128i shift;
};

inline __m256i LoadLane(const uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 16 noisy 16-bit sums from 16 bytes widened to words, and the state vectors
// (even, odd) that hold their draws.
inline __m256i StandardLanes(__m256i words, int32_t v, __m256i base, const StandardConsts& c) {
    const __m256i even = _mm256_add_epi32(
        _mm256_mullo_epi32(base, LoadLane(kStandardLaneJumps.mul[v])), LoadLane(kStandardLaneJumps.add[v]));
    const __m256i odd = _mm256_add_epi32(
        _mm256_mullo_epi32(base, LoadLane(kStandardLaneJumps.mul[v + 1])),
        LoadLane(kStandardLaneJumps.add[v + 1]));
    // Bits 16-31 of each state; bit 31 drops out of 2r by itself.
    const __m256i high = _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xAA);
    const __m256i r = _mm256_and_si256(high, c.low15);
    const __m256i twice_r = _mm256_add_epi16(high, high);
    const __m256i q = _mm256_srl_epi16(_mm256_mulhi_epu16(twice_r, c.multiplier), c.shift);
    const __m256i rem = _mm256_sub_epi16(r, _mm256_mullo_epi16(q, c.divisor));
    return _mm256_adds_epi16(_mm256_adds_epi16(rem, c.neg_offset), words);
}

inline void StandardBlock(uint8_t* p, uint32_t block_state, const StandardConsts& c) {
    const __m256i base = _mm256_set1_epi32(static_cast<int32_t>(block_state));
    const __m256i zero = _mm256_setzero_si256();
    for (int32_t k = 0; k < 3; ++k) {
        __m256i* at = reinterpret_cast<__m256i*>(p + 32 * k);
        const __m256i bytes = _mm256_loadu_si256(at);
        const __m256i low = StandardLanes(_mm256_unpacklo_epi8(bytes, zero), 4 * k, base, c);
        const __m256i high = StandardLanes(_mm256_unpackhi_epi8(bytes, zero), 4 * k + 2, base, c);
        _mm256_storeu_si256(at, _mm256_packus_epi16(low, high));
    }
}

void StandardRow(uint8_t* row, int32_t pixels, const NoiseLaneMath& math, uint32_t* state) {
    StandardConsts c;
    c.multiplier = _mm256_set1_epi16(static_cast<int16_t>(math.multiplier));
    c.divisor = _mm256_set1_epi16(static_cast<int16_t>(math.divisor));
    c.neg_offset = _mm256_set1_epi16(math.neg_offset);
    c.low15 = _mm256_set1_epi16(0x7FFF);
    c.shift = _mm_cvtsi32_si128(math.shift);

    constexpr RandomJump kBlockJump = RandomJumpAhead(kStdBlockBytes);
    const uint32_t start = *state;
    uint32_t s = start;
    int32_t x = 0;
    for (; x + kStdBlockPixels <= pixels; x += kStdBlockPixels) {
        StandardBlock(row + 3 * static_cast<intptr_t>(x), s, c);
        s = ApplyJump(kBlockJump, s);
    }
    if (x < pixels) {
        // The last few pixels go through one block in a scratch copy.
        const size_t bytes = 3 * static_cast<size_t>(pixels - x);
        uint8_t scratch[kStdBlockBytes] = {};
        std::memcpy(scratch, row + 3 * static_cast<intptr_t>(x), bytes);
        StandardBlock(scratch, s, c);
        std::memcpy(row + 3 * static_cast<intptr_t>(x), scratch, bytes);
    }
    *state = ApplyJump(RandomJumpAhead(3u * static_cast<uint32_t>(pixels)), start);
}

}  // namespace

void NoiseRowAvx2(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level, uint32_t* state) {
    NoiseLaneMath math;
    if (pixels <= 0) return;
    if ((mode != kModeStandard && mode != kModeBrightness) || !NoiseLaneMathFromLevel(level, &math)) {
        NoiseRowPlain(row, pixels, mode, level, state);
        return;
    }
    if (mode == kModeStandard) {
        StandardRow(row, pixels, math, state);
    } else {
        NoiseRowPlain(row, pixels, mode, level, state);
    }
}
