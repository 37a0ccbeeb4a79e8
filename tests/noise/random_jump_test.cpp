// SPDX-License-Identifier: MIT
// Jumping the generator ahead against stepping it one draw at a time.
#include <gtest/gtest.h>

#include <cstdint>

#include "noise.h"

namespace {

uint32_t Step(uint32_t state, uint64_t draws) {
    for (uint64_t i = 0; i < draws; ++i) NextRandom(&state);
    return state;
}

const uint32_t kStates[] = {kNoiseRandomSeed, 0u, 2745024u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u};

TEST(JumpRandomState, MatchesSteppingForEveryCountUpToAFewThousand) {
    for (uint32_t start : kStates) {
        uint32_t stepped = start;
        for (uint64_t draws = 0; draws <= 5000; ++draws) {
            ASSERT_EQ(JumpRandomState(start, draws), stepped)
                << "from " << start << ", " << draws << " draws";
            NextRandom(&stepped);
        }
    }
}

TEST(JumpRandomState, MatchesSteppingForLongCounts) {
    // Counts with many bits set and the odd ones the kernels' blocks give.
    for (uint64_t draws : {65535ull, 65536ull, 99999ull, 3ull * 1920 * 1080, 1ull << 22}) {
        EXPECT_EQ(JumpRandomState(kNoiseRandomSeed, draws), Step(kNoiseRandomSeed, draws))
            << draws << " draws";
    }
}

TEST(JumpRandomState, CountsBeyondThePeriodWrapAround) {
    // All 2^32 states come round before any repeats: a full period is no
    // jump at all, and one draw short of it is one step back.
    const uint64_t period = 1ull << 32;
    for (uint32_t start : kStates) {
        EXPECT_EQ(JumpRandomState(start, period), start);
        EXPECT_EQ(JumpRandomState(start, 7 * period + 12345), Step(start, 12345));
        EXPECT_EQ(Step(JumpRandomState(start, period - 1), 1), start);
        EXPECT_EQ(Step(JumpRandomState(start, UINT64_MAX), 1), start);
    }
}

TEST(JumpRandomState, TwoJumpsAreOneJumpOfTheirSum) {
    const uint64_t counts[] = {1, 3, 1000003, 0xFFFFFFFFull, 0x123456789ABull, 1ull << 63};
    for (uint64_t a : counts) {
        for (uint64_t b : counts) {
            const uint64_t sum = a + b;  // wraps at 2^64, itself a multiple of the period
            EXPECT_EQ(JumpRandomState(JumpRandomState(0x12345678u, a), b),
                      JumpRandomState(0x12345678u, sum))
                << a << " then " << b;
        }
    }
}

}  // namespace
