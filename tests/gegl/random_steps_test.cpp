// SPDX-License-Identifier: MIT
// The table jump the GEGL operation starts its rows with, held to the
// library's own jump for every byte of the count.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "qznoise.h"
#include "random_steps.h"

namespace {

TEST(RandomSteps, SameStateAsTheLibraryJump) {
    const uint64_t counts[] = {0,
                               1,
                               2,
                               255,
                               256,
                               257,
                               65535,
                               3 * 613 * 389,  // a picture's worth of standard draws
                               0xFFFFFFFFull,
                               0x100000000ull,  // the generator's period
                               0x100000001ull,
                               0x8000000000000000ull,
                               0xFFFFFFFFFFFFFFFFull};
    const uint32_t states[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    for (const uint64_t n : counts) {
        const RandomStep step = StepOfDraws(n);
        for (const uint32_t s : states) {
            EXPECT_EQ(ApplyStep(step, s), qz_noise_jump(s, n)) << "draws " << n << " state " << s;
        }
    }
    std::mt19937_64 rng(16);
    for (int i = 0; i < 2000; ++i) {
        const uint64_t n = rng() >> (rng() % 64);  // counts of every length
        const uint32_t s = static_cast<uint32_t>(rng());
        ASSERT_EQ(ApplyStep(StepOfDraws(n), s), qz_noise_jump(s, n)) << "draws " << n << " state " << s;
    }
}

}  // namespace
