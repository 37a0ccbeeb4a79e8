// SPDX-License-Identifier: MIT
#include "noise.h"
#include "noise_kernels.h"

uint32_t JumpRandomState(uint32_t state, uint64_t draws) {
    // The multiplier is 1 mod 4 and the increment odd, so the generator runs
    // through all 2^32 states before it repeats: 2^32 draws bring every state
    // back to itself, and only the count's low 32 bits matter.
    return ApplyJump(RandomJumpAhead(static_cast<uint32_t>(draws)), state);
}
