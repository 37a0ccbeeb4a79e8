// SPDX-License-Identifier: MIT
// The byte-order form of brightness noise, the one the vector kernels follow,
// against the plain operator: its constants over the ranges it claims, its
// two quotients over every input they can get, and the whole method over
// every pixel.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "brightness_order.h"
#include "noise.h"

namespace {

// --- Constants --------------------------------------------------------------

struct ConstantDivision {
    const char* name;
    uint32_t divisor, multiplier;
    int32_t shift;
    uint32_t limit;  // the largest dividend the header says it holds for
    uint32_t needed;  // the largest dividend the method gives it
};

void PrintTo(const ConstantDivision& d, std::ostream* os) { *os << d.name; }

class ConstantDivisionTest : public ::testing::TestWithParam<ConstantDivision> {};

// Exact up to the stated limit, not one further (so the limit says what the
// constant can take), and the limit covers what the method feeds it.
TEST_P(ConstantDivisionTest, ExactUpToItsLimit) {
    const ConstantDivision& d = GetParam();
    for (uint32_t x = 0; x <= d.limit; ++x) {
        ASSERT_EQ((uint64_t{x} * d.multiplier) >> d.shift, x / d.divisor) << "x = " << x;
    }
    const uint32_t past = d.limit + 1;
    EXPECT_NE((uint64_t{past} * d.multiplier) >> d.shift, past / d.divisor);
    EXPECT_LE(d.needed, d.limit);
}

INSTANTIATE_TEST_SUITE_P(
    Constants, ConstantDivisionTest,
    ::testing::Values(
        ConstantDivision{"by255", 255, kDiv255Multiplier, kDiv255Shift, kDiv255Limit, 255 * 255 + 254},
        ConstantDivision{"by43", 43, kDiv43Multiplier, kDivSpanShift, kDiv43Limit, 255 * 43 + 42},
        ConstantDivision{"by42", 42, kDiv42Multiplier, kDivSpanShift, kDiv42Limit, 255 * 42 + 41}),
    [](const ::testing::TestParamInfo<ConstantDivision>& p) { return std::string(p.param.name); });

// --- The two quotients ---------------------------------------------------------

TEST(BrightnessOrder, PositionQuotientForEveryInput) {
    for (uint16_t span : {uint16_t{kRisingSpan}, uint16_t{kFallingSpan}}) {
        for (uint32_t c = 1; c <= 255; ++c) {
            for (uint32_t a = 0; a <= c; ++a) {
                ASSERT_EQ(PositionQuotient(static_cast<uint16_t>(a), static_cast<uint16_t>(c), span),
                          a * span / c)
                    << "a = " << a << ", c = " << c << ", span " << span;
            }
        }
        EXPECT_EQ(PositionQuotient(0, 0, span), 0) << "gray";
    }
}

TEST(BrightnessOrder, SaturationQuotientForEveryInput) {
    for (uint32_t largest = 1; largest <= 255; ++largest) {
        for (uint32_t c = 0; c <= largest; ++c) {
            ASSERT_EQ(SaturationQuotient(static_cast<uint16_t>(c), static_cast<uint16_t>(largest)),
                      c * 255 / largest)
                << "c = " << c << ", largest = " << largest;
        }
    }
    EXPECT_EQ(SaturationQuotient(0, 0), 0) << "black";
}

// --- The whole method -------------------------------------------------------------

// Where each pixel's noise comes from: a fixed value (a level of spread 1
// draws -offset every time) or the generator's draws at a strength.
struct NoiseSource {
    const char* name;
    NoiseLevel level;
};

void PrintTo(const NoiseSource& s, std::ostream* os) { *os << s.name; }

NoiseLevel Fixed(int32_t noise) { return NoiseLevel{1, -noise}; }

class BrightnessOrderEveryPixel : public ::testing::TestWithParam<NoiseSource> {};

TEST_P(BrightnessOrderEveryPixel, SameAsTheOperator) {
    const NoiseLevel level = GetParam().level;
    uint32_t state = kNoiseRandomSeed;
    int64_t faults = 0;
    for (int32_t r = 0; r < 256; ++r) {
        for (int32_t g = 0; g < 256; ++g) {
            for (int32_t b = 0; b < 256; ++b) {
                const Pixel p{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
                uint32_t peek = state;
                const int32_t noise = NoiseDraw(level, &peek);
                const Pixel want = BrightnessNoise(level, p, &state);
                const Pixel got = BrightnessNoiseByOrder(p, noise);
                if ((got.b != want.b || got.g != want.g || got.r != want.r) && ++faults <= 10) {
                    ADD_FAILURE() << "(B, G, R) = (" << b << ", " << g << ", " << r << "), noise "
                                  << noise << ": (" << int{got.b} << ", " << int{got.g} << ", "
                                  << int{got.r} << "), the operator gives (" << int{want.b} << ", "
                                  << int{want.g} << ", " << int{want.r} << ")";
                }
            }
        }
    }
    EXPECT_EQ(faults, 0);
}

// Noise 0 is the round trip alone; the draws reach both sides of 0 and, at
// strength 1000, the clamps near black and white; +-255 send every pixel to
// the clamps, where the value is 255 or 0 whatever the pixel held.
INSTANTIATE_TEST_SUITE_P(
    Noise, BrightnessOrderEveryPixel,
    ::testing::Values(NoiseSource{"zero", Fixed(0)},
                      NoiseSource{"strength100", NoiseLevelFromStrength(100)},
                      NoiseSource{"strength1000", NoiseLevelFromStrength(1000)},
                      NoiseSource{"plus255", Fixed(255)}, NoiseSource{"minus255", Fixed(-255)}),
    [](const ::testing::TestParamInfo<NoiseSource>& p) { return std::string(p.param.name); });

}  // namespace
