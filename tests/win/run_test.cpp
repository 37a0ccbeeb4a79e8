// SPDX-License-Identifier: MIT
// FilterProc through the system loader, with a real progress window: the
// order of callbacks and messages, the row buffer as the module holds it, and
// the random sequence per thread.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "test_host.h"

namespace {

// The events of a run that gets through: each row read, its progress message
// on every tenth row, written; then the completion message.
std::vector<HostEvent> RunEvents(int32_t width, int32_t height,
                                 const std::vector<int32_t>& percents) {
    std::vector<HostEvent> events;
    for (int32_t row = 0; row < height; ++row) {
        events.push_back(Read(row, width - 1));
        if (row % 10 == 0) events.push_back(Progress(percents.at(static_cast<size_t>(row / 10))));
        events.push_back(Written(row, width - 1));
    }
    events.push_back(Completion());
    return events;
}

struct MessageCase {
    const char* name;
    int32_t width;
    int32_t height;
    std::vector<int32_t> percents;  // of the progress messages, in order
    int32_t result = 1;             // 0: no buffer, and not one callback or message
};
void PrintTo(const MessageCase& c, std::ostream* out) {
    *out << c.name << " (width " << c.width << ", height " << c.height << ")";
}

std::vector<int32_t> EveryFourPercentTo96() {
    std::vector<int32_t> percents;
    for (int32_t p = 0; p <= 96; p += 4) percents.push_back(p);
    return percents;
}

class RunMessages : public ::testing::TestWithParam<MessageCase> {};

// Rows in order with progress on every tenth row, then the completion; or,
// without a buffer, 0 and no event at all.
TEST_P(RunMessages, ExactlyTheseEventsInOrder) {
    const MessageCase& c = GetParam();
    SettingsDir dir;
    HostRun run;
    run.width = c.width;
    run.height = c.height;
    if (c.result == 1) {
        const size_t row_bytes = static_cast<size_t>(c.width > 0 ? 3 * c.width : 0);
        run.input.assign(static_cast<size_t>(c.height > 0 ? c.height : 0),
                         std::vector<uint8_t>(row_bytes, 9));
    }
    RunFilterHere(run, dir.path());

    EXPECT_EQ(run.result, c.result);
    const std::vector<HostEvent> expected =
        c.result == 1 ? RunEvents(c.width, c.height, c.percents) : std::vector<HostEvent>{};
    EXPECT_EQ(run.events, expected) << "got:\n"
                                    << Describe(run.events) << "expected:\n"
                                    << Describe(expected);
    // One buffer for the whole run: every reader and writer gets its address.
    for (const HostEvent& event : run.events) {
        if (event.kind != HostEvent::kMessage) {
            EXPECT_EQ(event.buffer, run.events.front().buffer) << Describe(event);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Heights, RunMessages,
    ::testing::Values(MessageCase{"Height0", 2, 0, {}}, MessageCase{"HeightNegative", 2, -5, {}},
                      MessageCase{"Height1", 2, 1, {0}}, MessageCase{"Height10", 2, 10, {0}},
                      MessageCase{"Height11", 2, 11, {0, 90}},
                      MessageCase{"Height25", 2, 25, {0, 40, 80}},
                      MessageCase{"Height250", 1, 250, EveryFourPercentTo96()},
                      // No pixels, but every row still goes to the host.
                      MessageCase{"Width0", 0, 12, {0, 83}},
                      MessageCase{"WidthMinus1", -1, 3, {0}},
                      MessageCase{"WidthMinus33", -33, 3, {0}},
                      // 3 x width + 100 <= 0 from -34 down; beyond 32 bits from
                      // 715827850 up: no buffer, so 0 and nothing else.
                      MessageCase{"NoBufferWidthMinus34", -34, 3, {}, 0},
                      MessageCase{"NoBufferWidthMinus35", -35, 3, {}, 0},
                      MessageCase{"NoBufferWidthInt32Min", INT32_MIN, 3, {}, 0},
                      MessageCase{"NoBufferWidth715827850", 715827850, 3, {}, 0},
                      MessageCase{"NoBufferWidthInt32Max", INT32_MAX, 3, {}, 0}),
    [](const ::testing::TestParamInfo<MessageCase>& param) { return param.param.name; });

TEST(RunWindow, OneThatTakesNoMessageDoesNotStopTheRun) {
    SettingsDir dir;
    HostRun run = RowsOf(12, kTwoPixels);
    run.live_window = false;
    RunFilterHere(run, dir.path());
    EXPECT_EQ(run.result, 1);
    std::vector<HostEvent> rows;
    for (int32_t row = 0; row < 12; ++row) {
        rows.push_back(Read(row, 1));
        rows.push_back(Written(row, 1));
    }
    EXPECT_EQ(run.events, rows) << Describe(run.events);
}

TEST(RunBuffer, IsOneLockedZeroFilledGlobalBlockOfThreeBytesAPixelAndAHundred) {
    SettingsDir dir;
    HostRun run = RowsOf(2, kTwoPixels);
    bool looked = false;
    run.on_read = [&](int32_t row, uint8_t* buffer) {
        if (row != 0) return;
        looked = true;
        const HGLOBAL block = GlobalHandle(buffer);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(GlobalSize(block), 3u * 2u + 100u);
        EXPECT_GE(GlobalFlags(block) & GMEM_LOCKCOUNT, 1u) << "locked for the run";
        for (int i = 0; i < 3 * 2 + 100; ++i) EXPECT_EQ(buffer[i], 0) << "byte " << i;
    };
    RunFilterHere(run, dir.path());
    EXPECT_TRUE(looked);
    EXPECT_EQ(run.result, 1);
}

TEST(RunBuffer, KeepsWhatTheRowBeforeLeftAndTheBytesBehindTheRow) {
    SettingsDir dir;
    HostRun run = RowsOf(2, kTwoPixels);
    std::vector<uint8_t> seen_at_row1;
    run.on_read = [&](int32_t row, uint8_t* buffer) {
        if (row == 0) {
            buffer[6] = 0xA5;  // the first of the 100 bytes behind the pixels
            buffer[105] = 0x5A;  // the last
        } else if (row == 1) {
            seen_at_row1.assign(buffer, buffer + 106);
        }
    };
    RunFilterHere(run, dir.path());
    ASSERT_EQ(seen_at_row1.size(), 106u);
    // Row 0 as written back is still in the buffer when row 1 is read.
    EXPECT_EQ(std::vector<uint8_t>(seen_at_row1.begin(), seen_at_row1.begin() + 6),
              run.output.at(0));
    EXPECT_EQ(seen_at_row1[6], 0xA5);
    EXPECT_EQ(seen_at_row1[105], 0x5A);
}

TEST(RunPixels, FirstRunOnAFreshThreadGivesTheWorkedPixels) {
    SettingsDir dir;
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), kTwoPixelsNoised);
}

TEST(RunPixels, ASecondRunOnTheSameThreadContinuesTheSequence) {
    SettingsDir dir;
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    OnFreshThread([&] {
        first = TwoPixelRunHere(dir.path());
        second = TwoPixelRunHere(dir.path());
    });
    // Two runs of one row each draw what one run of two rows draws.
    HostRun both = RowsOf(2, kTwoPixels);
    OnFreshThread([&] { RunFilterHere(both, dir.path()); });
    ASSERT_EQ(both.output.size(), 2u);
    EXPECT_EQ(first, both.output[0]);
    EXPECT_EQ(second, both.output[1]);
    EXPECT_NE(first, second);
}

TEST(RunPixels, EachFreshThreadStartsTheSequenceAnew) {
    SettingsDir dir;
    // Advance this thread's sequence and another thread's first.
    TwoPixelRunHere(dir.path());
    OnFreshThread([&] { TwoPixelRunHere(dir.path()); });
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), kTwoPixelsNoised) << "fresh thread " << i;
    }
}

TEST(RunPixels, ARunWithoutPixelsTakesNoRandomNumber) {
    SettingsDir dir;
    std::vector<uint8_t> row;
    OnFreshThread([&] {
        for (int32_t width : {0, -1, -33}) {
            HostRun empty;
            empty.width = width;
            empty.height = 4;
            RunFilterHere(empty, dir.path());
            EXPECT_EQ(empty.result, 1);
        }
        row = TwoPixelRunHere(dir.path());
    });
    EXPECT_EQ(row, kTwoPixelsNoised);
}

}  // namespace
