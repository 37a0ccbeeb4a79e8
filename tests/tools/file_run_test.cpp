// SPDX-License-Identifier: MIT
// One file's run in process, its output made by calls that fail where the
// test says: when opened, at the first, a middle or the last of its writes,
// or when put in place. Whichever fails, nothing of the new picture is left
// (an output that was there stays as it was), the message names the file at
// fault, and the random state is left for the next file as the tool's batch
// expects. A run whose calls never fail gives the filter's own pixels.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "file_run.h"
#include "noise.h"
#include "run_image.h"
// The helpers' FileBytes (a file's bytes as a vector) hides the tool's
// record of that name, which this test never names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "tool_test_util.h"
#pragma GCC diagnostic pop

namespace {

// Where the output's calls fail: never, when opened, at write number
// `fail_write` (1 first; writes at an offset count too), or when committed.
struct Faults {
    bool open = false;
    int32_t fail_write = 0;
    bool commit = false;
    int32_t writes = 0;  // writes asked for so far
};
Faults g_faults;

bool FailingOpen(const std::string& path, OutputTarget* target, std::string* error) {
    if (g_faults.open) {
        *error = "cannot create a file here (permission denied)";
        return false;
    }
    return kFileOutputs.open(path, target, error);
}

// A write refused as a full disk refuses it: the target keeps the reason.
bool Refused(OutputTarget* target) {
    target->write_error = ENOSPC;
    return false;
}

bool FailingWrite(OutputTarget* target, const uint8_t* data, size_t size) {
    if (++g_faults.writes == g_faults.fail_write) return Refused(target);
    return kFileOutputs.write(target, data, size);
}

bool FailingWriteAt(OutputTarget* target, uint64_t offset, const uint8_t* data, size_t size) {
    if (++g_faults.writes == g_faults.fail_write) return Refused(target);
    return kFileOutputs.write_at(target, offset, data, size);
}

bool FailingCommit(OutputTarget* target, std::string* error) {
    if (g_faults.commit) {
        kFileOutputs.abandon(target);
        *error = "cannot write (disk quota exceeded)";
        return false;
    }
    return kFileOutputs.commit(target, error);
}

const OutputCalls kFailingOutputs = {FailingOpen, FailingWrite, FailingWriteAt, FailingCommit,
                                     kFileOutputs.abandon};

// A picture of a few blocks of streamed rows, from one format to another:
// streamed both ways, or held whole where the output's writer needs it.
struct Conversion {
    const char* name;
    const char* input;   // the input's format
    const char* output;  // the output's extension
    bool alpha;
};

void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

class FileRunTest : public TempDirTest, public ::testing::WithParamInterface<Conversion> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        const Conversion& c = GetParam();
        picture_ = PatternImage(512, 400, c.alpha);
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(WriteImage(picture_, Format(c.input), EncodeOptions{}, &bytes, &error)) << error;
        input_ = Path(std::string("in.") + Format(c.input).extensions[0]);
        output_ = Path(std::string("out.") + c.output);
        WriteBytes(input_, bytes);
        // The input as it reads back: what the filter is given.
        ASSERT_TRUE(Decode(bytes, &decoded_, &error)) << error;
    }

    // Runs the file with `faults`; what it said on standard error in *said.
    bool Run(const Faults& faults, uint32_t* state, std::string* said) {
        g_faults = faults;
        FileRun run;
        run.input = input_;
        run.output = output_;
        run.choices = &choices_;
        run.settings = NoiseSettings{60, 0};
        run.state = state;
        run.budget = &budget_;
        run.outputs = &kFailingOutputs;
        InitThreadBudget(&budget_, 2);
        ::testing::internal::CaptureStderr();
        const bool done = RunFile(run);
        *said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(budget_.free.load(), 2) << "every thread taken is given back";
        return done;
    }

    Image picture_;
    Image decoded_;
    std::string input_;
    std::string output_;
    RunChoices choices_;
    ThreadBudget budget_;
};

TEST_P(FileRunTest, CallsThatNeverFailGiveTheFiltersPixels) {
    uint32_t state = kNoiseRandomSeed;
    std::string said;
    ASSERT_TRUE(Run(Faults{}, &state, &said)) << said;
    EXPECT_EQ(said, "");
    EXPECT_GT(g_faults.writes, 0);
    Image expected = decoded_;
    uint32_t expected_state = kNoiseRandomSeed;
    ASSERT_EQ(RunFilterOnImageFrom(&expected, NoiseSettings{60, 0}, &expected_state, nullptr), 1);
    EXPECT_EQ(state, expected_state);
    Image written;
    std::string error;
    ASSERT_TRUE(Decode(FileBytes(output_), &written, &error)) << error;
    if (Format(GetParam().output).storage.lossless) {
        EXPECT_EQ(PictureSum(written), PictureSum(expected));
    } else {
        EXPECT_EQ(written.width, expected.width);
        EXPECT_EQ(written.height, expected.height);
    }
    const std::vector<std::string> listed = Listing(root_);
    EXPECT_EQ(listed, (std::vector<std::string>{listed[0], "out." + std::string(GetParam().output)}))
        << "the input and the output, no temporary";
}

TEST_P(FileRunTest, AFailingOutputLeavesNothingAndNamesTheOutput) {
    // How many writes a whole run asks for, so that the first, a middle
    // and the last one can each be made to fail.
    uint32_t state = kNoiseRandomSeed;
    std::string said;
    ASSERT_TRUE(Run(Faults{}, &state, &said)) << said;
    const int32_t writes = g_faults.writes;
    ASSERT_GT(writes, 0);
    struct Fault {
        const char* where;
        Faults faults;
        const char* problem;
    };
    std::vector<Fault> faults = {
        {"open", {true, 0, false}, "cannot create a file here (permission denied)"},
        {"first write", {false, 1, false}, "cannot write (no space left on device)"},
        {"middle write", {false, writes / 2 + 1, false}, "cannot write (no space left on device)"},
        {"last write", {false, writes, false}, "cannot write (no space left on device)"},
        {"commit", {false, 0, true}, "cannot write (disk quota exceeded)"},
    };
    const std::vector<uint8_t> old_output = {'o', 'l', 'd'};
    for (const bool existing : {false, true}) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(std::string(fault.where) + (existing ? ", over an old output" : ""));
            std::filesystem::remove(output_);
            if (existing) WriteBytes(output_, old_output);
            const std::vector<std::string> before = Listing(root_);
            uint32_t fault_state = kNoiseRandomSeed;
            EXPECT_FALSE(Run(fault.faults, &fault_state, &said));
            EXPECT_EQ(said, "qz-noise: " + output_ + ": " + fault.problem + "\n");
            EXPECT_EQ(Listing(root_), before) << "no temporary and no new output left";
            EXPECT_EQ(fault_state, kNoiseRandomSeed)
                << "a file not written takes no random numbers from the next";
            if (existing) {
                EXPECT_EQ(FileBytes(output_), old_output);
            }
        }
    }
}

TEST_P(FileRunTest, AnInputCutShortLeavesNothingAndNamesTheInput) {
    std::vector<uint8_t> bytes = FileBytes(input_);
    bytes.resize(bytes.size() * 2 / 3);
    WriteBytes(input_, bytes);
    const std::vector<std::string> before = Listing(root_);
    uint32_t state = 12345;
    std::string said;
    EXPECT_FALSE(Run(Faults{}, &state, &said));
    EXPECT_EQ(said.rfind("qz-noise: " + input_ + ": ", 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    EXPECT_EQ(Listing(root_), before);
    EXPECT_EQ(state, 12345u) << "a file that could not be read takes no random numbers";
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, FileRunTest,
    ::testing::Values(Conversion{"png_to_png_streamed", "png", "png", true},
                      Conversion{"png_to_webp_whole", "png", "webp", false},
                      Conversion{"bmp_to_bmp_written_at_offsets", "bmp", "bmp", false},
                      Conversion{"tiff_to_jpeg_streamed", "tiff", "jpg", false}),
    [](const ::testing::TestParamInfo<Conversion>& p) { return std::string(p.param.name); });

}  // namespace
