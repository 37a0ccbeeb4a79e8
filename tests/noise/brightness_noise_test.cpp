// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "noise.h"

namespace {

// --- Worked examples ------------------------------------------------------
//
// One table for the three operations. Pixels are written (B, G, R) as they
// lie in a row; recomposition writes its result (R, G, B), the order in which
// the hue circle names them. Noise examples are the first pixel of a run from
// state 1.

enum class Op { kDecompose, kRecompose, kNoise };

struct Example {
    const char* name;
    Op op;
    std::array<int32_t, 3> in;   // (B, G, R), or (H, S, V) for kRecompose
    int32_t strength;            // kNoise only
    std::array<int32_t, 3> out;  // (H, S, V), (R, G, B) for kRecompose, (B, G, R) for kNoise
};

void PrintTo(const Example& e, std::ostream* os) {
    static const char* const kOpNames[] = {"decompose", "recompose", "noise"};
    *os << e.name << ": " << kOpNames[static_cast<int>(e.op)] << " (" << e.in[0] << ", "
        << e.in[1] << ", " << e.in[2] << ")";
    if (e.op == Op::kNoise) *os << " at strength " << e.strength;
    *os << " -> (" << e.out[0] << ", " << e.out[1] << ", " << e.out[2] << ")";
}

Pixel Bgr(const std::array<int32_t, 3>& a) {
    return Pixel{static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]),
                 static_cast<uint8_t>(a[2])};
}

class BrightnessExample : public ::testing::TestWithParam<Example> {};

TEST_P(BrightnessExample, GivesTheListedResult) {
    const Example& e = GetParam();
    std::array<int32_t, 3> got{};
    switch (e.op) {
        case Op::kDecompose: {
            const Hsv hsv = DecomposeHsv(Bgr(e.in));
            got = {hsv.h, hsv.s, hsv.v};
            break;
        }
        case Op::kRecompose: {
            const Pixel p = RecomposeHsv(Hsv{e.in[0], e.in[1], e.in[2]});
            got = {p.r, p.g, p.b};
            break;
        }
        case Op::kNoise: {
            uint32_t state = kNoiseRandomSeed;
            const Pixel p = PixelOperator(kModeBrightness, NoiseLevelFromStrength(e.strength),
                                          Bgr(e.in), &state);
            got = {p.b, p.g, p.r};
            uint32_t one = kNoiseRandomSeed;
            NextRandom(&one);
            EXPECT_EQ(state, one) << "a pixel takes exactly one number";
            break;
        }
    }
    EXPECT_EQ(got, e.out);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, BrightnessExample,
    ::testing::Values(
        // Primaries and secondaries: hue 0 red, 85 green, 170 blue; the
        // secondaries lie on the borders and fall to the 43-step sectors.
        Example{"red", Op::kDecompose, {0, 0, 255}, 0, {0, 255, 255}},
        Example{"green", Op::kDecompose, {0, 255, 0}, 0, {85, 255, 255}},
        Example{"blue", Op::kDecompose, {255, 0, 0}, 0, {170, 255, 255}},
        Example{"yellow", Op::kDecompose, {0, 255, 255}, 0, {43, 255, 255}},
        Example{"cyan", Op::kDecompose, {255, 255, 0}, 0, {128, 255, 255}},
        Example{"magenta", Op::kDecompose, {255, 0, 255}, 0, {213, 255, 255}},
        Example{"gray", Op::kDecompose, {128, 128, 128}, 0, {0, 0, 128}},
        Example{"black", Op::kDecompose, {0, 0, 0}, 0, {0, 0, 0}},
        // Red approached from both sides of the wrap.
        Example{"near_red_from_magenta", Op::kDecompose, {1, 0, 255}, 0, {255, 255, 255}},
        Example{"near_red_from_yellow", Op::kDecompose, {0, 1, 255}, 0, {0, 255, 255}},
        // B > G > R, a falling sector: 170 - 50 * 42 / 150.
        Example{"orange_brown", Op::kDecompose, {200, 100, 50}, 0, {156, 191, 200}},
        // Each falling sector with a remainder: quotient first, then
        // subtracted (folding the sign in would give one less).
        Example{"falling_green", Op::kDecompose, {0, 200, 101}, 0, {64, 255, 200}},
        Example{"falling_blue", Op::kDecompose, {200, 101, 0}, 0, {149, 255, 200}},
        Example{"falling_red", Op::kDecompose, {101, 0, 200}, 0, {234, 255, 200}},
        // Ties in general, not only at full saturation.
        Example{"tie_r_eq_g", Op::kDecompose, {10, 100, 100}, 0, {43, 229, 100}},
        Example{"tie_g_eq_b", Op::kDecompose, {100, 100, 10}, 0, {128, 229, 100}},
        Example{"tie_r_eq_b", Op::kDecompose, {100, 10, 100}, 0, {213, 229, 100}},
        Example{"tie_low_g_eq_b", Op::kDecompose, {10, 10, 100}, 0, {0, 229, 100}},
        Example{"tie_low_b_eq_r", Op::kDecompose, {10, 100, 10}, 0, {85, 229, 100}},
        Example{"tie_low_r_eq_g", Op::kDecompose, {100, 10, 10}, 0, {170, 229, 100}},
        // Recomposition on both sides of each row bound, (R, G, B) out.
        Example{"recompose_h44", Op::kRecompose, {44, 255, 200}, 0, {196, 200, 0}},
        Example{"recompose_h84", Op::kRecompose, {84, 255, 200}, 0, {5, 200, 0}},
        Example{"recompose_h129", Op::kRecompose, {129, 255, 200}, 0, {0, 196, 200}},
        Example{"recompose_h214", Op::kRecompose, {214, 255, 200}, 0, {200, 0, 196}},
        Example{"recompose_half_sat_h0", Op::kRecompose, {0, 128, 200}, 0, {200, 99, 99}},
        Example{"recompose_gray", Op::kRecompose, {77, 0, 200}, 0, {200, 200, 200}},
        Example{"recompose_h43", Op::kRecompose, {43, 255, 200}, 0, {200, 200, 0}},
        Example{"recompose_h85", Op::kRecompose, {85, 255, 200}, 0, {0, 200, 0}},
        Example{"recompose_h128", Op::kRecompose, {128, 255, 200}, 0, {0, 200, 200}},
        Example{"recompose_h170", Op::kRecompose, {170, 255, 200}, 0, {0, 0, 200}},
        Example{"recompose_h213", Op::kRecompose, {213, 255, 200}, 0, {200, 0, 200}},
        Example{"recompose_h255", Op::kRecompose, {255, 255, 200}, 0, {200, 0, 0}},
        // Strength 50 from state 1: the first noise value is -4.
        Example{"gray_50", Op::kNoise, {128, 128, 128}, 50, {124, 124, 124}},
        Example{"red_50", Op::kNoise, {0, 0, 255}, 50, {0, 0, 251}},
        Example{"yellow_50", Op::kNoise, {0, 255, 255}, 50, {0, 251, 251}},
        Example{"orange_brown_50", Op::kNoise, {200, 100, 50}, 50, {196, 98, 49}},
        Example{"black_50", Op::kNoise, {0, 0, 0}, 50, {0, 0, 0}},
        // Strength 5: the noise is 0 and the rounding alone moves the pixel.
        Example{"drift_green", Op::kNoise, {10, 250, 11}, 5, {10, 250, 10}},
        Example{"drift_magenta", Op::kNoise, {254, 0, 255}, 5, {249, 0, 255}},
        Example{"drift_near_red", Op::kNoise, {1, 0, 255}, 5, {0, 0, 255}},
        Example{"drift_cyan", Op::kNoise, {253, 6, 0}, 5, {253, 0, 0}},
        // A spread of 0 moves nothing, divides by nothing, still takes a number.
        Example{"spread0_orange_brown", Op::kNoise, {200, 100, 50}, 3, {200, 100, 50}}),
    [](const ::testing::TestParamInfo<Example>& p) { return std::string(p.param.name); });

// --- Whole-range properties ------------------------------------------------

// The sector a pixel belongs to, told from the order of its bytes rather than
// from the three comparisons the operator uses; -1 for gray.
int32_t SectorByOrder(int32_t b, int32_t g, int32_t r) {
    if (r == g && g == b) return -1;
    if (r >= g && g >= b) return 0;  // red to yellow
    if (g > r && r > b) return 1;    // yellow to green
    if (g >= b && b >= r) return 2;  // green to cyan
    if (b > g && g > r) return 3;    // cyan to blue
    if (b >= r && r >= g) return 4;  // blue to magenta
    return 5;                        // magenta to red: R > B > G
}

TEST(BrightnessDecompose, EveryPixelLandsInItsSectorsHueRange) {
    const int32_t kLow[6] = {0, 44, 85, 129, 170, 214};
    const int32_t kHigh[6] = {43, 85, 128, 170, 213, 255};
    int64_t faults = 0;
    for (int32_t r = 0; r < 256; ++r) {
        for (int32_t g = 0; g < 256; ++g) {
            for (int32_t b = 0; b < 256; ++b) {
                const Hsv hsv = DecomposeHsv(Bgr({b, g, r}));
                const int32_t hi = std::max({r, g, b});
                const int32_t lo = std::min({r, g, b});
                const int32_t sector = SectorByOrder(b, g, r);
                bool ok = hsv.v == hi;
                if (sector < 0) {
                    ok = ok && hsv.h == 0 && hsv.s == 0;
                } else {
                    ok = ok && hsv.h >= kLow[sector] && hsv.h <= kHigh[sector];
                    ok = ok && hsv.s >= 1 && hsv.s == (hi - lo) * 255 / hi;
                }
                // Two equal bytes fix the hue exactly: the secondaries when
                // the pair is on top, the primaries when it is below.
                if (r == g && g > b) ok = ok && hsv.h == 43;
                if (g == b && b > r) ok = ok && hsv.h == 128;
                if (r == b && b > g) ok = ok && hsv.h == 213;
                if (r > g && g == b) ok = ok && hsv.h == 0;
                if (g > r && r == b) ok = ok && hsv.h == 85;
                if (b > r && r == g) ok = ok && hsv.h == 170;
                if (!ok && ++faults <= 10) {
                    ADD_FAILURE() << "(B, G, R) = (" << b << ", " << g << ", " << r
                                  << ") gives hue " << hsv.h << ", saturation " << hsv.s
                                  << ", value " << hsv.v;
                }
            }
        }
    }
    EXPECT_EQ(faults, 0);
}

// The rebuilt bytes run from V - K to V, K being S * V / 255 rounded up; the
// byte casts would hide anything outside 0..255, so look at every triple.
TEST(BrightnessRecompose, EveryTripleSpansFromTheMinimumToTheValue) {
    int64_t faults = 0;
    for (int32_t h = 0; h < 256; ++h) {
        for (int32_t s = 0; s < 256; ++s) {
            for (int32_t v = 0; v < 256; ++v) {
                const Pixel p = RecomposeHsv(Hsv{h, s, v});
                const int32_t hi = std::max({p.r, p.g, p.b});
                const int32_t lo = std::min({p.r, p.g, p.b});
                const int32_t k = (s * v + 254) / 255;
                if ((hi != v || lo != v - k) && ++faults <= 10) {
                    ADD_FAILURE() << "(H, S, V) = (" << h << ", " << s << ", " << v
                                  << ") gives (R, G, B) = (" << int{p.r} << ", " << int{p.g}
                                  << ", " << int{p.b} << ")";
                }
            }
        }
    }
    EXPECT_EQ(faults, 0);
}

// With a noise value of 0 (strength 5) the operator is the decomposition and
// the recomposition back to back; how far that round trip drifts is fixed.
TEST(BrightnessNoise, AllPixelsWithNoiseZero) {
    const NoiseLevel level = NoiseLevelFromStrength(5);
    uint32_t state = kNoiseRandomSeed;
    int64_t unchanged = 0;
    int32_t largest_move = 0;
    int64_t gray_faults = 0;
    for (int32_t r = 0; r < 256; ++r) {
        for (int32_t g = 0; g < 256; ++g) {
            for (int32_t b = 0; b < 256; ++b) {
                const Pixel out = BrightnessNoise(level, Bgr({b, g, r}), &state);
                if (out.b == b && out.g == g && out.r == r) {
                    ++unchanged;
                } else if (r == g && g == b) {
                    ++gray_faults;
                }
                largest_move = std::max({largest_move, std::abs(out.b - b),
                                         std::abs(out.g - g), std::abs(out.r - r)});
            }
        }
    }
    EXPECT_EQ(unchanged, 7045459);
    EXPECT_LE(largest_move, 6);
    EXPECT_EQ(gray_faults, 0) << "gray pixels must come back as they were";
    uint32_t expected = kNoiseRandomSeed;
    for (int32_t i = 0; i < 256 * 256 * 256; ++i) NextRandom(&expected);
    EXPECT_EQ(state, expected) << "one number per pixel";
}

// Gray keeps R = G = B whatever the noise, and only the clamp stops it:
// white stays white under a positive value, black stays black under a
// negative one.
TEST(BrightnessNoise, GrayStaysGrayAtEveryLevel) {
    const NoiseLevel level = NoiseLevelFromStrength(100);  // noise -10..+9
    uint32_t state = kNoiseRandomSeed;
    for (int32_t round = 0; round < 40; ++round) {
        for (int32_t v = 0; v < 256; ++v) {
            uint32_t peek = state;
            const int32_t noise = NoiseDraw(level, &peek);
            const auto c = static_cast<uint8_t>(v);
            const Pixel out = BrightnessNoise(level, Pixel{c, c, c}, &state);
            const int32_t want = ClampByte(v + noise);
            ASSERT_EQ(state, peek);
            ASSERT_TRUE(out.b == want && out.g == want && out.r == want)
                << "gray " << v << " with noise " << noise << " gave (" << int{out.b} << ", "
                << int{out.g} << ", " << int{out.r} << ")";
        }
    }
}

// --- Runs -----------------------------------------------------------------

// A run in mode 1 takes one number per pixel whatever the pixels hold, so
// the next pixel, row or run sees the same numbers at every image content.
TEST(BrightnessRun, ModeOneTakesOneNumberPerPixel) {
    for (int32_t strength : {1, 5, 50, 100, -10}) {
        for (int32_t pixels : {0, 1, 2, 7, 100, 1000}) {
            std::vector<uint8_t> row(3 * static_cast<size_t>(pixels) + 100);
            for (size_t i = 0; i < row.size(); ++i) {
                // Grays, primaries and mixtures alike.
                row[i] = static_cast<uint8_t>((i * 37u + (i / 3) * 11u) & 0xFFu);
            }
            for (size_t x = 0; x < static_cast<size_t>(pixels); x += 5) {
                row[3 * x + 1] = row[3 * x];
                row[3 * x + 2] = row[3 * x];
            }
            const std::vector<uint8_t> before = row;
            uint32_t state = kNoiseRandomSeed;
            NoiseRowPlain(row.data(), pixels, kModeBrightness, NoiseLevelFromStrength(strength),
                          &state);
            uint32_t expected = kNoiseRandomSeed;
            for (int32_t i = 0; i < pixels; ++i) NextRandom(&expected);
            EXPECT_EQ(state, expected) << "strength " << strength << ", " << pixels << " pixels";
            EXPECT_TRUE(std::equal(row.begin() + 3 * pixels, row.end(), before.begin() + 3 * pixels))
                << "bytes behind the row stay untouched";
        }
    }
}

// The row applies the operator pixel by pixel from pixel 0, each pixel on
// the next number of the sequence.
TEST(BrightnessRun, ModeOnePixelsInOrder) {
    uint8_t row[9] = {200, 100, 50, 0, 0, 255, 128, 128, 128};
    const NoiseLevel level = NoiseLevelFromStrength(50);  // draws -4, +2, -1
    uint32_t state = kNoiseRandomSeed;
    NoiseRowPlain(row, 3, kModeBrightness, level, &state);
    uint32_t expect_state = kNoiseRandomSeed;
    const Pixel p0 = BrightnessNoise(level, Pixel{200, 100, 50}, &expect_state);
    const Pixel p1 = BrightnessNoise(level, Pixel{0, 0, 255}, &expect_state);
    const Pixel p2 = BrightnessNoise(level, Pixel{128, 128, 128}, &expect_state);
    const uint8_t expected[9] = {p0.b, p0.g, p0.r, p1.b, p1.g, p1.r, p2.b, p2.g, p2.r};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(row[i], expected[i]) << "byte " << i;
    EXPECT_EQ(row[0], 196);  // the first pixel as in the worked example
    EXPECT_EQ(row[8], 127);  // gray 128 with the third draw, -1
    EXPECT_EQ(state, expect_state);
}

}  // namespace
