// SPDX-License-Identifier: MIT
// The fast row kernels behind NoiseRow and the integer facts they share.
// Internal to the noise engine: the run uses NoiseRow from noise.h; tests and
// the benchmark reach each kernel here on its own.
//
// Every kernel has the signature of NoiseRowPlain and gives its result bit for
// bit, including where it leaves the random state.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "noise.h"

using NoiseRowFn = void (*)(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
                            uint32_t* state);

// The kernel NoiseRow uses: AVX2, else SSE2, else NoiseRowPlain, as the
// processor allows (ProcessorFeatures); NoiseRowPlain whenever the plain
// paths are forced (PlainKernelsForced).
NoiseRowFn BestNoiseRowKernel();

// The vector kernels this build holds (none off x86-64), each with whether
// this processor runs it, for tests and benchmarks to take one by one.
struct NoiseKernelInfo {
    const char* name;
    NoiseRowFn fn;
    bool supported;
};
std::vector<NoiseKernelInfo> BuiltNoiseKernels();

// Present only where the build targets x86-64; call only when supported.
void NoiseRowSse2(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level, uint32_t* state);
void NoiseRowAvx2(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level, uint32_t* state);

// --- Jumping the generator ahead -------------------------------------------

// n steps of x*214013 + 2531011 (mod 2^32) are one step x*mul + add.
struct RandomJump {
    uint32_t mul;
    uint32_t add;
};

// Constant-time in n's bit count; constexpr so kernels can bake lane constants.
constexpr RandomJump RandomJumpAhead(uint32_t steps) {
    RandomJump total{1u, 0u};
    RandomJump power{214013u, 2531011u};  // one step, squared as n's bits go by
    while (steps != 0) {
        if ((steps & 1u) != 0) {
            total = RandomJump{total.mul * power.mul, total.add * power.mul + power.add};
        }
        power = RandomJump{power.mul * power.mul, power.add * power.mul + power.add};
        steps >>= 1;
    }
    return total;
}

constexpr uint32_t ApplyJump(RandomJump j, uint32_t state) { return state * j.mul + j.add; }

// A block kernel put into its row loop whatever the compiler judges of its
// size. On 64-bit Windows xmm6 to xmm15 belong to the caller: a block left
// as a call of its own saves and restores all ten on every block, and
// reloads its constants, which costs a fifth of the brightness kernel's time.
#if defined(_MSC_VER)
#define QZ_BLOCK_INLINE __forceinline
#else
#define QZ_BLOCK_INLINE __attribute__((always_inline)) inline
#endif

// Walks a row in blocks of kBlockPixels pixels for a kernel whose
// block(bytes, state) draws kDrawsPerPixel numbers a pixel, the first from
// `state`. The last partial block goes through a zero-filled scratch copy, so
// no block reads or writes past the row; the state ends where the plain loop
// leaves it.
template <int32_t kBlockPixels, uint32_t kDrawsPerPixel, typename Block>
inline void ForEachRowBlock(uint8_t* row, int32_t pixels, uint32_t* state, Block&& block) {
    constexpr size_t kBlockBytes = 3 * static_cast<size_t>(kBlockPixels);
    constexpr RandomJump kBlockJump = RandomJumpAhead(kBlockPixels * kDrawsPerPixel);
    const size_t bytes = 3 * static_cast<size_t>(pixels);
    const uint32_t start = *state;
    uint32_t s = start;
    size_t at = 0;
    for (; at + kBlockBytes <= bytes; at += kBlockBytes) {
        block(row + at, s);
        s = ApplyJump(kBlockJump, s);
    }
    if (at < bytes) {
        uint8_t scratch[kBlockBytes] = {};
        std::memcpy(scratch, row + at, bytes - at);
        block(scratch, s);
        std::memcpy(row + at, scratch, bytes - at);
    }
    *state = ApplyJump(RandomJumpAhead(kDrawsPerPixel * static_cast<uint32_t>(pixels)), start);
}

// --- One noise draw in a 16-bit lane ---------------------------------------

// What a vector lane needs to turn a random number r (0..32767) into
// clamp(byte + r % spread - offset) with 16-bit arithmetic.
//
// r % d is r - d * q with q = mulhi16(2r, multiplier) >> shift, where
// shift = ceil(log2 d) and multiplier = ceil(2^(15 + shift) / d) < 2^16: the
// usual round-up reciprocal for a 15-bit dividend, which is exact for every d
// up to 2^15. (A 16-bit reciprocal applied to r itself is not: d = 10 fails at
// r = 16389.) The remainder takes the dividend's sign and r is never negative,
// so a negative spread divides by its magnitude; from 2^15 up every r is its
// own remainder, and a spread of 0, which yields 0, behaves as d = 1.
//
// Adding -offset then the byte with signed saturation gives the clamped sum as
// long as -offset itself fits 16 bits; NoiseLaneMathFromLevel refuses the
// strengths where it does not (offsets beyond 32768), which take the plain path.
struct NoiseLaneMath {
    uint16_t divisor;
    uint16_t multiplier;
    int32_t shift;
    int16_t neg_offset;
};

// False when the level's offset does not fit the 16-bit lanes.
bool NoiseLaneMathFromLevel(NoiseLevel level, NoiseLaneMath* math);

// The vector row functions are written for these draw counts.
static_assert(kNoiseKinds[kModeStandard].draws_per_pixel == 3, "standard kernels draw 3 a pixel");
static_assert(kNoiseKinds[kModeBrightness].draws_per_pixel == 1, "brightness kernels draw 1");

// The entry every vector kernel shares. Modes 0 and 1 go to the kernel's row
// functions, standard(row, pixels, math, state) and brightness(row, pixels,
// math, state); everything else takes the plain loop: a kind the kernel does
// not implement, a strength whose offset the lanes cannot hold, and a mode
// that names no kind (which the plain loop leaves alone). No row is ever
// dropped for a kind added after the kernel was written.
template <typename StandardRowFn, typename BrightnessRowFn>
inline void RunVectorRow(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
                         uint32_t* state, StandardRowFn&& standard, BrightnessRowFn&& brightness) {
    if (pixels <= 0) return;
    NoiseLaneMath math;
    const bool lanes_hold_it = NoiseLaneMathFromLevel(level, &math);
    if (lanes_hold_it && mode == kModeStandard) {
        standard(row, pixels, math, state);
    } else if (lanes_hold_it && mode == kModeBrightness) {
        brightness(row, pixels, math, state);
    } else {
        NoiseRowPlain(row, pixels, mode, level, state);
    }
}
