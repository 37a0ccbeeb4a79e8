// SPDX-License-Identifier: MIT
// Every row kernel the dispatcher can pick, each on its own, against the plain
// per-pixel loop: the same bytes and the same end state, at every width from 0
// to a few blocks, at every strength a settings file can hold.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "noise.h"
#include "noise_kernels.h"

// Failures name the kind of noise rather than dumping its bytes.
void PrintTo(const NoiseKind& kind, std::ostream* os) { *os << kind.name; }

namespace {

struct Kernel {
    std::string name;
    NoiseRowFn fn;
    bool supported;
};

// Failures name the kernel rather than dumping its bytes.
void PrintTo(const Kernel& kernel, std::ostream* os) { *os << kernel.name; }

// Each kernel the dispatcher can pick, and the dispatcher itself.
std::vector<Kernel> AllKernels() {
    std::vector<Kernel> kernels;
    kernels.push_back(Kernel{"Dispatched", NoiseRow, true});
    for (const NoiseKernelInfo& k : BuiltNoiseKernels()) kernels.push_back(Kernel{k.name, k.fn, k.supported});
    return kernels;
}

class KernelTest : public ::testing::TestWithParam<Kernel> {
protected:
    void SetUp() override {
        if (!GetParam().supported) GTEST_SKIP() << GetParam().name << " is not supported here";
    }
};

// The strengths worth a look: the dialog's range, the spreads 0 and 1 whose
// draws change nothing, negative spreads (remainder takes the dividend's
// sign), spreads around 2^15 where every r is its own remainder, offsets
// around the 16-bit lane limit, and the 32-bit extremes.
std::vector<int32_t> Strengths() {
    std::vector<int32_t> s;
    for (int32_t i = 0; i <= 100; ++i) s.push_back(i);
    for (int32_t v : {-1, -4, -5, -9, -10, -11, -14, -15, -50, -99, -100, -101, 101, 1000, -1000,
                      1279, 1280, 1285, 163830, 163835, 163840, 163845, -163835, -163840, -163845,
                      327675, 327680, 327685, 327690, 327695, -327670, -327675, -327680, -327685,
                      -327690, 1000000, -1000000, INT32_MAX, INT32_MIN, INT32_MIN + 1})
        s.push_back(v);
    return s;
}

enum class Fill { Random, Zero, Full, Stripes, Gray, NearGray };

void FillRow(std::vector<uint8_t>& row, Fill fill, std::mt19937& rng) {
    for (size_t i = 0; i < row.size(); ++i) {
        switch (fill) {
            case Fill::Random: row[i] = static_cast<uint8_t>(rng()); break;
            case Fill::Zero: row[i] = 0; break;
            case Fill::Full: row[i] = 255; break;
            case Fill::Stripes: row[i] = (i / 3 + i) % 2 ? 255 : 0; break;
            case Fill::Gray: row[i] = static_cast<uint8_t>(i / 3); break;
            case Fill::NearGray: {
                const uint32_t base = static_cast<uint32_t>(i / 3) * 37u % 256u;
                row[i] = static_cast<uint8_t>(base + (rng() % 3) - 1);
                break;
            }
        }
    }
}

std::string Describe(int32_t mode, int32_t strength, int32_t width, uint32_t state) {
    return "mode " + std::to_string(mode) + ", strength " + std::to_string(strength) + ", width " +
           std::to_string(width) + ", start state " + std::to_string(state);
}

// Runs the kernel and the plain loop on copies of `row`; reports the first
// byte that differs.
::testing::AssertionResult SameAsPlain(NoiseRowFn kernel, const std::vector<uint8_t>& row,
                                       int32_t width, int32_t mode, int32_t strength,
                                       uint32_t start) {
    const NoiseLevel level = NoiseLevelFromStrength(strength);
    // Guard bytes behind the row must stay as they were.
    std::vector<uint8_t> expected(row), actual(row);
    uint32_t expected_state = start, actual_state = start;
    NoiseRowPlain(expected.data(), width, mode, level, &expected_state);
    kernel(actual.data(), width, mode, level, &actual_state);
    for (size_t i = 0; i < row.size(); ++i) {
        if (expected[i] != actual[i]) {
            return ::testing::AssertionFailure()
                   << Describe(mode, strength, width, start) << ": byte " << i << " (pixel " << i / 3
                   << ") is " << int{actual[i]} << ", plain gives " << int{expected[i]}
                   << ", input " << int{row[i]};
        }
    }
    if (expected_state != actual_state) {
        return ::testing::AssertionFailure() << Describe(mode, strength, width, start)
                                             << ": end state " << actual_state << ", plain "
                                             << expected_state;
    }
    return ::testing::AssertionSuccess();
}

constexpr int32_t kMaxSmallWidth = 140;  // a few blocks of the widest kernel

void EveryWidthEveryStrength(NoiseRowFn kernel, int32_t mode) {
    std::mt19937 rng(12345u + static_cast<uint32_t>(mode));
    std::vector<uint8_t> row;
    for (int32_t strength : Strengths()) {
        for (int32_t width = 0; width <= kMaxSmallWidth; ++width) {
            row.assign(3 * static_cast<size_t>(width) + 100, 0);
            FillRow(row, Fill::Random, rng);
            const uint32_t start = width == 0 ? kNoiseRandomSeed : static_cast<uint32_t>(rng());
            ASSERT_TRUE(SameAsPlain(kernel, row, width, mode, strength, start));
        }
    }
}

// Every kind of noise on every kernel: a kind that a vector kernel does not
// implement must still come out as the plain loop's, never as an untouched row.
class KernelKindTest : public ::testing::TestWithParam<std::tuple<Kernel, NoiseKind>> {
protected:
    void SetUp() override {
        const Kernel& kernel = std::get<0>(GetParam());
        if (!kernel.supported) GTEST_SKIP() << kernel.name << " is not supported here";
    }
};

TEST_P(KernelKindTest, EveryWidthEveryStrength) {
    EveryWidthEveryStrength(std::get<0>(GetParam()).fn, std::get<1>(GetParam()).mode);
}

TEST_P(KernelTest, OtherModesTakeNoNumberAndChangeNothing) {
    std::mt19937 rng(7u);
    for (int32_t mode : {kModeNoKind, -1, kModeNoKind + 1, 1000, INT32_MIN, INT32_MAX}) {
        for (int32_t width : {0, 1, 17, 33, 100}) {
            std::vector<uint8_t> row(3 * static_cast<size_t>(width) + 100);
            FillRow(row, Fill::Random, rng);
            std::vector<uint8_t> copy(row);
            uint32_t state = 99u;
            GetParam().fn(copy.data(), width, mode, NoiseLevelFromStrength(50), &state);
            EXPECT_EQ(copy, row) << "mode " << mode << ", width " << width;
            EXPECT_EQ(state, 99u) << "mode " << mode << ", width " << width;
        }
    }
}

// Extreme and structured rows, wide enough for the main loop and a tail.
TEST_P(KernelTest, ExtremeRows) {
    std::mt19937 rng(99u);
    for (Fill fill : {Fill::Zero, Fill::Full, Fill::Stripes, Fill::Gray, Fill::NearGray}) {
        for (const NoiseKind& kind : kNoiseKinds) {
            const int32_t mode = kind.mode;
            for (int32_t strength : {0, 5, 10, 50, 100, 1000, -10, 327680, INT32_MAX, INT32_MIN}) {
                for (int32_t width : {1, 31, 32, 33, 95, 96, 97, 256, 1001}) {
                    std::vector<uint8_t> row(3 * static_cast<size_t>(width) + 100);
                    FillRow(row, fill, rng);
                    ASSERT_TRUE(SameAsPlain(GetParam().fn, row, width, mode, strength,
                                            static_cast<uint32_t>(rng())))
                        << "fill " << static_cast<int>(fill);
                }
            }
        }
    }
}

// A run: rows one after another, each continuing the state the last left.
TEST_P(KernelTest, RowsInSequenceContinueTheSequence) {
    std::mt19937 rng(2024u);
    for (const NoiseKind& kind : kNoiseKinds) {
        const int32_t mode = kind.mode;
        for (int32_t strength : {50, 100, 7, -33}) {
            for (int32_t width : {1, 45, 6000}) {
                const uint32_t start = static_cast<uint32_t>(rng());
                uint32_t expected_state = start, actual_state = start;
                const NoiseLevel level = NoiseLevelFromStrength(strength);
                for (int32_t y = 0; y < 8; ++y) {
                    std::vector<uint8_t> row(3 * static_cast<size_t>(width));
                    FillRow(row, Fill::Random, rng);
                    std::vector<uint8_t> expected(row), actual(row);
                    NoiseRowPlain(expected.data(), width, mode, level, &expected_state);
                    GetParam().fn(actual.data(), width, mode, level, &actual_state);
                    ASSERT_EQ(actual, expected) << Describe(mode, strength, width, start) << ", row " << y;
                    ASSERT_EQ(actual_state, expected_state) << Describe(mode, strength, width, start)
                                                            << ", row " << y;
                }
            }
        }
    }
}

TEST_P(KernelTest, LargeRows) {
    std::mt19937 rng(31337u);
    for (const NoiseKind& kind : kNoiseKinds) {
        const int32_t mode = kind.mode;
        for (int32_t strength : {50, 100, 1000}) {
            for (int32_t width : {4095, 4096, 4097, 24001}) {
                std::vector<uint8_t> row(3 * static_cast<size_t>(width) + 100);
                FillRow(row, Fill::Random, rng);
                ASSERT_TRUE(SameAsPlain(GetParam().fn, row, width, mode, strength,
                                        static_cast<uint32_t>(rng())));
            }
        }
    }
}

// Brightness noise on every one of the 16,777,216 pixels, as one row.
TEST_P(KernelTest, BrightnessNoiseEveryPixel) {
    const int32_t pixels = 1 << 24;
    std::vector<uint8_t> row(3 * static_cast<size_t>(pixels));
    for (int32_t p = 0; p < pixels; ++p) {
        row[3 * static_cast<size_t>(p)] = static_cast<uint8_t>(p);
        row[3 * static_cast<size_t>(p) + 1] = static_cast<uint8_t>(p >> 8);
        row[3 * static_cast<size_t>(p) + 2] = static_cast<uint8_t>(p >> 16);
    }
    for (int32_t strength : {5, 50, 100, 1000, -10}) {
        ASSERT_TRUE(SameAsPlain(GetParam().fn, row, pixels, kModeBrightness, strength, kNoiseRandomSeed));
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::ValuesIn(AllKernels()),
                         [](const ::testing::TestParamInfo<Kernel>& param_info) {
                             return param_info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(
    Kernels, KernelKindTest,
    ::testing::Combine(::testing::ValuesIn(AllKernels()), ::testing::ValuesIn(kNoiseKinds)),
    [](const ::testing::TestParamInfo<std::tuple<Kernel, NoiseKind>>& param_info) {
        return std::get<0>(param_info.param).name + "_" + std::get<1>(param_info.param).name;
    });

// The per-run remainder: exact for every random number at every divisor that
// matters, checked in scalar form.
TEST(NoiseLaneMath, RemainderIsExactForEveryRandomNumber) {
    std::vector<int32_t> spreads;
    for (int32_t d = 1; d <= 1200; ++d) spreads.push_back(d);
    for (int32_t d : {2047, 2048, 2049, 4095, 4097, 10000, 16383, 16384, 16385, 32767, 32768, 32769,
                      65535, 65536, -1, -2, -10, -32768, -32769})
        spreads.push_back(d);
    for (int32_t spread : spreads) {
        NoiseLaneMath math;
        ASSERT_TRUE(NoiseLaneMathFromLevel(NoiseLevel{spread, spread / 2}, &math)) << spread;
        const int32_t d = math.divisor;
        for (int32_t r = 0; r < 32768; ++r) {
            const uint32_t q = ((2u * static_cast<uint32_t>(r) * math.multiplier) >> 16) >> math.shift;
            const int32_t rem = r - static_cast<int32_t>(q) * d;
            ASSERT_EQ(rem, r % spread) << "spread " << spread << ", r " << r;
        }
    }
}

TEST(NoiseLaneMath, RefusesOffsetsBeyondSixteenBits) {
    NoiseLaneMath math;
    EXPECT_TRUE(NoiseLaneMathFromLevel(NoiseLevelFromStrength(327685), &math));   // offset 32768
    EXPECT_FALSE(NoiseLaneMathFromLevel(NoiseLevelFromStrength(327690), &math));  // 32769
    EXPECT_TRUE(NoiseLaneMathFromLevel(NoiseLevelFromStrength(-327675), &math));  // -32767
    EXPECT_FALSE(NoiseLaneMathFromLevel(NoiseLevelFromStrength(-327680), &math)); // -32768
}

TEST(RandomJumpAhead, MatchesStepping) {
    uint32_t stepped = 12345u;
    for (uint32_t n = 0; n < 2000; ++n) {
        ASSERT_EQ(ApplyJump(RandomJumpAhead(n), 12345u), stepped) << n;
        NextRandom(&stepped);
    }
    // The generator's period is 2^32: jumping by it changes nothing.
    EXPECT_EQ(ApplyJump(RandomJumpAhead(0xFFFFFFFFu), 7u) * 214013u + 2531011u, 7u);
}

}  // namespace
