// SPDX-License-Identifier: MIT
// The sample image the project ships is the one its program draws, in both
// of its files, and the tool makes of it what the known sums say.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image.h"
#include "noise.h"
#include "run_tool.h"
#include "testcard_sums.h"
#include "tool_test_util.h"

namespace {

using testcard_sums::SumCase;

const std::string kSamples = QZ_SAMPLES_DIR;

std::string Hex64(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
    return text;
}

uint64_t SumOf(const Image& image) {
    return testcard_sums::PixelSum(image.bgr.data(), image.bgr.size() / 3);
}

class Sample : public TempDirTest {};

TEST_F(Sample, ShippedFilesAreWhatTheProgramDraws) {
    const std::string dir = root_;
    const std::string command = std::string("'") + MAKE_TESTCARD_EXE + "' '" + dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const char* name : {"testcard.png", "testcard.bmp"}) {
        Image drawn;
        Image shipped;
        ASSERT_TRUE(Decode(FileBytes(dir + "/" + name), &drawn)) << name;
        ASSERT_TRUE(Decode(FileBytes(kSamples + "/" + name), &shipped)) << name;
        EXPECT_EQ(shipped.width, drawn.width) << name;
        EXPECT_EQ(shipped.height, drawn.height) << name;
        EXPECT_EQ(shipped.bgr, drawn.bgr) << name << ": run make-testcard samples";
        EXPECT_EQ(Hex64(SumOf(shipped)), Hex64(testcard_sums::kSampleSum))
            << name << ": the known sums were made from another sample";
    }
}

class NoisedSample : public TempDirTest, public ::testing::WithParamInterface<SumCase> {};

TEST_P(NoisedSample, ToolGivesTheKnownSum) {
    const SumCase& c = GetParam();
    const std::string output = Path("noised.png");
    const ToolResult result = RunTool({"-q", "--strength", std::to_string(c.strength), "--mode",
                                       c.kind, kSamples + "/testcard.png", output});
    ASSERT_EQ(result.status, 0) << result.err;
    Image noised;
    ASSERT_TRUE(Decode(FileBytes(output), &noised));
    ASSERT_EQ(noised.width, testcard_sums::kWidth);
    ASSERT_EQ(noised.height, testcard_sums::kHeight);
    EXPECT_EQ(Hex64(SumOf(noised)), Hex64(c.sum));
}

// Every kind of noise has known sums of the sample, and each row names its
// kind by the table's name and mode: a kind without them would go unchecked
// by this test and the module's.
TEST(SampleSums, EveryKindHasItsOwnAndEachRowNamesAKind) {
    for (const NoiseKind& kind : kNoiseKinds) {
        bool found = false;
        for (const SumCase& c : testcard_sums::kSumCases) found = found || c.mode == kind.mode;
        EXPECT_TRUE(found) << kind.name << " has no known sum of the sample";
    }
    for (const SumCase& c : testcard_sums::kSumCases) {
        const NoiseKind* kind = FindNoiseKind(c.mode);
        ASSERT_NE(kind, nullptr) << c.name;
        EXPECT_STREQ(kind->name, c.kind) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoisedSample, ::testing::ValuesIn(testcard_sums::kSumCases),
                         [](const ::testing::TestParamInfo<SumCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
