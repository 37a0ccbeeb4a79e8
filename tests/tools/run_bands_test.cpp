// SPDX-License-Identifier: MIT
// The tool's run on several threads against the module's own run on one:
// the same pixels, the same random state left behind and the same messages
// in the same order, whatever the picture's shape, the kind of noise, the
// state it starts from and the number of bands.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "host_interface.h"
#include "noise.h"
#include "run_bands.h"
#include "tool_test_util.h"

namespace {

using Messages = std::vector<std::pair<int32_t, int32_t>>;

struct Recorder {
    ProgressSink sink;
    Messages messages;
};

void Record(ProgressSink* sink, int32_t wparam, int32_t lparam) {
    reinterpret_cast<Recorder*>(sink)->messages.emplace_back(wparam, lparam);
}

// The module's run, RunFilter, with row callbacks on a picture of its own.
Image* g_reference = nullptr;

int32_t CopyOut(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t) {
    const size_t w = static_cast<size_t>(g_reference->width);
    std::copy_n(&g_reference->bgr[(static_cast<size_t>(row) * w + static_cast<size_t>(first_x)) * 3],
                static_cast<size_t>(last_x - first_x + 1) * 3, buffer);
    return 1;
}

int32_t CopyIn(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t) {
    const size_t w = static_cast<size_t>(g_reference->width);
    std::copy_n(buffer, static_cast<size_t>(last_x - first_x + 1) * 3,
                &g_reference->bgr[(static_cast<size_t>(row) * w + static_cast<size_t>(first_x)) * 3]);
    return 1;
}

void ModuleRun(Image* image, NoiseSettings settings, uint32_t* state, Recorder* recorder) {
    g_reference = image;
    ImageInfo info{image->width, image->height};
    RowAccessFn reader = CopyOut;
    RowAccessFn writer = CopyIn;
    ASSERT_EQ(RunFilter(settings, state, &info, &writer, &reader, &recorder->sink), 1);
    g_reference = nullptr;
}

struct Shape {
    int32_t width;
    int32_t height;
};

TEST(RunNoiseInBands, SameAsTheModuleRunOnOneThread) {
    // One pixel, one row, one column, heights not divisible by the bands,
    // widths around the kernels' blocks, a chunk of rows that is not whole.
    const Shape shapes[] = {{1, 1},   {1, 300},  {300, 1},  {31, 7},    {33, 64},
                            {97, 101}, {640, 480}, {5, 1000}, {4099, 3}, {20000, 9}};
    const NoiseSettings kinds[] = {{50, kModeStandard}, {100, kModeBrightness},
                                   {3, kModeStandard}, {50, kModeNoKind}};
    for (const Shape& shape : shapes) {
        for (const NoiseSettings& settings : kinds) {
            for (const uint32_t start : {kNoiseRandomSeed, 0xDEADBEEFu}) {
                for (const int32_t threads : {1, 2, 7, 64}) {
                    SCOPED_TRACE(testing::Message()
                                 << shape.width << " x " << shape.height << ", mode "
                                 << settings.mode << ", strength " << settings.strength
                                 << ", state " << start << ", " << threads << " threads");
                    Image expected = PatternImage(shape.width, shape.height, false);
                    Image actual = expected;
                    uint32_t expected_state = start;
                    uint32_t actual_state = start;
                    Recorder expected_messages{{Record}, {}};
                    Recorder actual_messages{{Record}, {}};
                    ModuleRun(&expected, settings, &expected_state, &expected_messages);

                    ThreadBudget budget;
                    InitThreadBudget(&budget, threads - 1);
                    ASSERT_EQ(RunNoiseInBands(&actual, settings, &actual_state,
                                              &actual_messages.sink, &budget, 1),
                              1);
                    EXPECT_EQ(actual.bgr, expected.bgr);
                    EXPECT_EQ(actual_state, expected_state);
                    EXPECT_EQ(actual_messages.messages, expected_messages.messages);
                    EXPECT_EQ(budget.free.load(), threads - 1) << "threads not given back";
                }
            }
        }
    }
}

TEST(ThreadBudget, TakesNoMoreThanIsFree) {
    ThreadBudget budget;
    InitThreadBudget(&budget, 5);
    EXPECT_EQ(TakeThreads(&budget, 3), 3);
    EXPECT_EQ(TakeThreads(&budget, 3), 2);
    EXPECT_EQ(TakeThreads(&budget, 3), 0);
    EXPECT_EQ(TakeThreads(&budget, -1), 0);
    ReturnThreads(&budget, 5);
    EXPECT_EQ(budget.free.load(), 5);
}

}  // namespace
