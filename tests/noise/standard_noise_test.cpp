// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "noise.h"

namespace {

// Pins the noise arithmetic to exact numbers, from the random generator up to a row of pixels. A
// strength becomes a NoiseLevel (spread and offset), NoiseDraw uses it to turn one random number
// into a signed amount, and PixelOperator changes a pixel according to the mode. The generator's
// state is passed by pointer and left advanced, so a result depends on how many numbers were taken
// before it; that is why several tests compare the final state as well as the pixels. Explicit
// states start from fixed values, while the thread's own state is only compared with itself or
// read in a new thread.
TEST(NoiseRandom, FirstTenNumbersFromStateOne) {
    uint32_t state = kNoiseRandomSeed;
    const std::array<int32_t, 10> expected = {41,    18467, 6334,  26500, 19169,
                                              15724, 11478, 29358, 26962, 24464};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(NextRandom(&state), expected[i]) << "draw " << i;
        // The state is wider than the number drawn from it: 2745024 shifted right by 16 bits is
        // 41, the first number expected above.
        if (i == 0) {
            EXPECT_EQ(state, 2745024u);
        }
    }
}

TEST(NoiseRandom, EachThreadStartsAtOneAndKeepsItsOwnSequence) {
    const int32_t first = NoiseRandom();
    const int32_t second = NoiseRandom();
    int32_t other_first = -1;
    // The join must come before other_first is read: it ends the race on the captured variable,
    // and destroying a thread still joinable would terminate the program.
    std::thread([&] { other_first = NoiseRandom(); }).join();
    // This test may not be the first to draw on the main thread; a fresh
    // thread always is.
    EXPECT_EQ(other_first, 41);
    EXPECT_NE(first, second);
    // This is a copy, so drawing from it does not advance the thread's own state, and the
    // NoiseRandom call below must still give the same number.
    uint32_t s = LoadThreadRandomState();
    const int32_t peek = NextRandom(&s);
    EXPECT_EQ(NoiseRandom(), peek);
}

struct LevelCase {
    int32_t strength, spread, offset;
};

// The expected values follow from spread = strength / 5 and offset = spread / 2 in integer
// division: 99 gives 19 and 9, and -11 gives -2 and -1, where rounding down would give -3 and -2.
TEST(NoiseLevel, SpreadAndOffsetTruncateTowardZero) {
    const LevelCase cases[] = {
        {1, 0, 0},     {4, 0, 0},     {5, 1, 0},     {9, 1, 0},      {10, 2, 1},
        {15, 3, 1},    {20, 4, 2},    {25, 5, 2},    {50, 10, 5},    {99, 19, 9},
        {100, 20, 10}, {1000, 200, 100}, {0, 0, 0}, {-4, 0, 0},     {-10, -2, -1},
        {-11, -2, -1}, {INT32_MAX, 429496729, 214748364}, {INT32_MIN, -429496729, -214748364},
    };
    for (const LevelCase& c : cases) {
        const NoiseLevel level = NoiseLevelFromStrength(c.strength);
        EXPECT_EQ(level.spread, c.spread) << "strength " << c.strength;
        EXPECT_EQ(level.offset, c.offset) << "strength " << c.strength;
    }
}

TEST(NoiseDraw, StrengthFiftyFromStateOne) {
    uint32_t state = kNoiseRandomSeed;
    const NoiseLevel level = NoiseLevelFromStrength(50);
    // Strength 50 has spread 10 and offset 5, and a draw is the random number modulo the spread,
    // less the offset: 41 gives 1 - 5 = -4, 18467 gives 7 - 5 = 2, and 26500 gives 0 - 5 = -5.
    for (int32_t expected : {-4, 2, -1, -5, 4, -1}) EXPECT_EQ(NoiseDraw(level, &state), expected);
}

// Every draw stays in -offset .. spread-1-offset (or offset's mirror for a
// negative spread), and a spread of 0 gives 0 while still taking a number.
TEST(NoiseDraw, RangeForOddStrengthsAndSpreadZero) {
    struct RangeCase {
        int32_t strength, low, high;
    };
    // For -10 the spread is -2 and the offset -1; the remainder of a non-negative number by -2 is
    // 0 or 1, and taking away -1 leaves 1 or 2, so the noise only brightens.
    const RangeCase cases[] = {{1, 0, 0},     {0, 0, 0},       {5, 0, 0},  {10, -1, 0},
                               {15, -1, 1},   {20, -2, 1},     {100, -10, 9},
                               {1000, -100, 99}, {-10, 1, 2}};
    for (const RangeCase& c : cases) {
        const NoiseLevel level = NoiseLevelFromStrength(c.strength);
        uint32_t state = kNoiseRandomSeed;
        int32_t low = INT32_MAX, high = INT32_MIN;
        // The checks below want both ends of the range to be reached, not just respected, so the
        // draws must far outnumber the widest spread here, 200.
        for (int i = 0; i < 20000; ++i) {
            const int32_t n = NoiseDraw(level, &state);
            low = std::min(low, n);
            high = std::max(high, n);
        }
        EXPECT_EQ(low, c.low) << "strength " << c.strength;
        EXPECT_EQ(high, c.high) << "strength " << c.strength;
        uint32_t expected = kNoiseRandomSeed;
        for (int i = 0; i < 20000; ++i) NextRandom(&expected);
        EXPECT_EQ(state, expected) << "strength " << c.strength << " took a number per draw";
    }
}

// Values outside a byte saturate instead of wrapping: a plain cast would turn 256 into 0 and -1
// into 255.
TEST(ClampByte, Bounds) {
    EXPECT_EQ(ClampByte(-1), 0);
    EXPECT_EQ(ClampByte(INT32_MIN), 0);
    EXPECT_EQ(ClampByte(0), 0);
    EXPECT_EQ(ClampByte(255), 255);
    EXPECT_EQ(ClampByte(256), 255);
    EXPECT_EQ(ClampByte(INT32_MAX), 255);
    EXPECT_EQ(ClampByte(77), 77);
}

// The pixels are filled in the order b, g, r. The name becomes part of the test's name, so it must
// be unique and hold only letters, digits and underscores.
struct PixelCase {
    const char* name;
    int32_t strength;
    Pixel in, out;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in PixelCase's namespace;
// otherwise a failure would show the struct as raw bytes.
void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

class StandardNoiseCase : public ::testing::TestWithParam<PixelCase> {};

TEST_P(StandardNoiseCase, FirstPixelFromStateOne) {
    const PixelCase& c = GetParam();
    uint32_t state = kNoiseRandomSeed;
    const Pixel out = PixelOperator(kModeStandard, NoiseLevelFromStrength(c.strength), c.in, &state);
    EXPECT_EQ(out.b, c.out.b);
    EXPECT_EQ(out.g, c.out.g);
    EXPECT_EQ(out.r, c.out.r);
    // Counting on a separate state also covers strengths 0 and 7, where the pixel is unchanged and
    // only the state shows that numbers were taken.
    uint32_t three = kNoiseRandomSeed;
    for (int i = 0; i < 3; ++i) NextRandom(&three);
    EXPECT_EQ(state, three) << "a pixel takes exactly three numbers";
}

// The numbers go to r first, then g, then b. In mid_50 the draws -4, 2 and -1 give r 196, g 152
// and b 99; in white_50 g would be 257 and is held at 255, and in black_50 r and b stop at 0.
INSTANTIATE_TEST_SUITE_P(
    Examples, StandardNoiseCase,
    ::testing::Values(PixelCase{"mid_50", 50, {100, 150, 200}, {99, 152, 196}},
                      PixelCase{"black_50", 50, {0, 0, 0}, {0, 2, 0}},
                      PixelCase{"white_50", 50, {255, 255, 255}, {254, 255, 251}},
                      PixelCase{"mid_100", 100, {100, 150, 200}, {104, 147, 191}},
                      PixelCase{"strength7_unchanged", 7, {100, 150, 200}, {100, 150, 200}},
                      PixelCase{"strength0_unchanged", 0, {100, 150, 200}, {100, 150, 200}},
                      PixelCase{"strength_minus10", -10, {100, 150, 200}, {101, 152, 202}}),
    [](const ::testing::TestParamInfo<PixelCase>& p) { return std::string(p.param.name); });

TEST(PixelOperator, OtherModesLeaveThePixelAndTakeNoNumber) {
    // A mode given to a new kind must not be one of these, since each is expected to act as no
    // kind at all.
    for (int32_t mode : {kModeNoKind, -1, 7, INT32_MAX, INT32_MIN}) {
        uint32_t state = kNoiseRandomSeed;
        const Pixel out = PixelOperator(mode, NoiseLevelFromStrength(50), Pixel{1, 2, 3}, &state);
        EXPECT_EQ(out.b, 1);
        EXPECT_EQ(out.g, 2);
        EXPECT_EQ(out.r, 3);
        EXPECT_EQ(state, kNoiseRandomSeed) << "mode " << mode;
        EXPECT_EQ(DrawsPerPixel(mode), 0);
    }
}

// The table's draw count is what the vector kernels and the run's state rely
// on: each kind's operator must take exactly that many numbers, gray, black,
// white or coloured, at any strength; and the operator by mode is the row's.
TEST(NoiseKinds, EachKindTakesItsStatedDrawsWhateverThePixel) {
    const Pixel pixels[] = {{0, 0, 0}, {255, 255, 255}, {128, 128, 128}, {100, 150, 200},
                            {1, 0, 255}, {200, 100, 50}};
    for (const NoiseKind& kind : kNoiseKinds) {
        // Comparing addresses requires the lookup to return the table's own row, and it also fails
        // if two rows share a name.
        EXPECT_EQ(FindNoiseKindByName(kind.name), &kind) << kind.name;
        EXPECT_EQ(DrawsPerPixel(kind.mode), kind.draws_per_pixel) << kind.name;
        for (int32_t strength : {0, 7, 50, 100, -10, 1000}) {
            for (const Pixel& p : pixels) {
                // The three states in this block start equal, so the operator found by mode, the
                // row's own function and the plain count can be compared directly.
                uint32_t state = 12345u;
                const Pixel got = PixelOperator(kind.mode, NoiseLevelFromStrength(strength), p, &state);
                uint32_t reference_state = 12345u;
                const Pixel expected = kind.apply(NoiseLevelFromStrength(strength), p, &reference_state);
                EXPECT_TRUE(got.b == expected.b && got.g == expected.g && got.r == expected.r)
                    << kind.name;
                uint32_t counted = 12345u;
                for (int32_t i = 0; i < kind.draws_per_pixel; ++i) NextRandom(&counted);
                EXPECT_EQ(state, counted) << kind.name << ", strength " << strength << ", pixel ("
                                          << int{p.b} << ", " << int{p.g} << ", " << int{p.r} << ")";
            }
        }
    }
    // Each kind's row is its operator pixel after pixel, state carried along.
    for (const NoiseKind& kind : kNoiseKinds) {
        std::vector<uint8_t> row;
        for (const Pixel& p : pixels) row.insert(row.end(), {p.b, p.g, p.r});
        // Copied before plain_row runs, because that call overwrites row in place.
        std::vector<uint8_t> expected = row;
        uint32_t state = 777u, expected_state = 777u;
        const NoiseLevel level = NoiseLevelFromStrength(60);
        // The width is in pixels, not bytes: the 18 bytes here make 6.
        kind.plain_row(row.data(), static_cast<int32_t>(row.size() / 3), level, &state);
        for (size_t i = 0; i < expected.size(); i += 3) {
            // The pixel is built from the old bytes before any of them is overwritten, and
            // expected_state is not reset between pixels, as within a real row.
            const Pixel q = kind.apply(level, Pixel{expected[i], expected[i + 1], expected[i + 2]},
                                       &expected_state);
            expected[i] = q.b;
            expected[i + 1] = q.g;
            expected[i + 2] = q.r;
        }
        EXPECT_EQ(row, expected) << kind.name;
        EXPECT_EQ(state, expected_state) << kind.name;
    }
    EXPECT_EQ(FindNoiseKind(kModeNoKind), nullptr);
    EXPECT_EQ(FindNoiseKindByName("none"), nullptr);
}

TEST(NoiseRowPlain, PixelsInOrderAndStateCarriesOver) {
    uint8_t row[6] = {100, 150, 200, 100, 150, 200};
    uint32_t state = kNoiseRandomSeed;
    NoiseRowPlain(row, 2, kModeStandard, NoiseLevelFromStrength(50), &state);
    // The second pixel equals the first on input but uses the fourth to sixth numbers, 26500,
    // 19169 and 15724: draws of -5, 4 and -1 give r 195, g 154 and b 99. Restarting the state for
    // each pixel would repeat 99, 152, 196.
    const uint8_t expected[6] = {99, 152, 196, 99, 154, 195};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(row[i], expected[i]) << "byte " << i;
}

}  // namespace
