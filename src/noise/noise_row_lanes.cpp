// SPDX-License-Identifier: MIT
#include "noise_kernels.h"

// Replaces division by the spread with a 16-bit multiply and shift; on false, *math is left
// untouched.
bool NoiseLaneMathFromLevel(NoiseLevel level, NoiseLaneMath* math) {
    // -offset must fit a signed 16-bit lane.
    if (level.offset < -32767 || level.offset > 32768) return false;
    int64_t d = level.spread < 0 ? -static_cast<int64_t>(level.spread) : level.spread;
    if (d == 0) d = 1;
    // Random numbers stay below 32768, so a larger divisor gives the same remainder.
    if (d > 32768) d = 32768;
    int32_t shift = 0;
    while ((int64_t{1} << shift) < d) ++shift;
    const int64_t scale = int64_t{1} << (15 + shift);
    math->divisor = static_cast<uint16_t>(d);
    // Rounded up: spread 10 gives shift 4 and 52429, so r / 10 is (r * 52429) >> 19.
    math->multiplier = static_cast<uint16_t>((scale + d - 1) / d);
    math->shift = shift;
    math->neg_offset = static_cast<int16_t>(-level.offset);
    return true;
}
