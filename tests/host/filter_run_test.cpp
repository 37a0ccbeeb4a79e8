// SPDX-License-Identifier: MIT
// The run driver as a host sees it: which callbacks and messages come, in
// which order, with which arguments, and what the rows hold afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_interface.h"
#include "noise.h"
#include "settings.h"

namespace {

struct Event {
    char kind;  // 'r' read, 'w' write, 'p' progress, 'c' completion
    int32_t a;  // row, or lparam
    int32_t first_x, last_x;
    uint8_t* buffer;
    int32_t reserved;
    bool operator==(const Event& o) const {
        return kind == o.kind && a == o.a && first_x == o.first_x && last_x == o.last_x &&
               reserved == o.reserved;
    }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.kind << '(' << e.a << ',' << e.first_x << ',' << e.last_x << ')';
}

// The test host: one image, one log. The callbacks carry no context, as the
// host's own do not, so the state lives here.
struct TestHost {
    ImageInfo info{};
    std::vector<std::vector<uint8_t>> rows;       // what the reader delivers
    std::vector<std::vector<uint8_t>> written;    // what the writer took
    std::vector<Event> events;
    std::vector<uint8_t> slack_seen;              // the 100 bytes behind row 0
    void (*on_read)(int32_t row) = nullptr;       // lets a test play a hostile host
};
TestHost* g_host = nullptr;

int32_t Reader(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t reserved) {
    g_host->events.push_back({'r', row, first_x, last_x, buffer, reserved});
    if (row >= 0 && static_cast<size_t>(row) < g_host->rows.size() && last_x >= first_x) {
        const auto& src = g_host->rows[static_cast<size_t>(row)];
        std::memcpy(buffer, src.data(), std::min(src.size(), 3 * static_cast<size_t>(last_x + 1)));
    }
    if (g_host->on_read) g_host->on_read(row);
    return 12345;  // ignored
}

int32_t Writer(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t reserved) {
    g_host->events.push_back({'w', row, first_x, last_x, buffer, reserved});
    const size_t bytes = last_x >= first_x ? 3 * static_cast<size_t>(last_x + 1) : 0;
    g_host->written.emplace_back(buffer, buffer + bytes);
    if (row == 0 && bytes > 0) g_host->slack_seen.assign(buffer + bytes, buffer + bytes + kRowBufferSlack);
    return -7;  // ignored
}

void Receive(ProgressSink*, int32_t wparam, int32_t lparam) {
    g_host->events.push_back({wparam == kProgressWParam ? 'p' : 'c', lparam, 0, 0, nullptr, 0});
    EXPECT_TRUE(wparam == kProgressWParam || (wparam == kCompletionWParam && lparam == 0));
}

class FilterRun : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = std::string(pattern) + "/";
        g_host = &host_;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        g_host = nullptr;
    }

    void StoreSettings(int32_t strength, int32_t mode) const {
        const NoiseSettings s{strength, mode};
        std::ofstream(dir_ + kSettingsFileName, std::ios::binary)
            .write(reinterpret_cast<const char*>(&s), sizeof s);
    }
    void SetImage(int32_t width, int32_t height, uint8_t fill = 0) {
        host_.info = ImageInfo{width, height};
        host_.rows.assign(static_cast<size_t>(std::max(height, 0)),
                          std::vector<uint8_t>(3 * static_cast<size_t>(std::max(width, 0)), fill));
    }
    // Runs on a thread of its own, so the random source starts at state 1.
    int32_t RunOnFreshThread(uint32_t* end_state = nullptr) {
        int32_t result = -1;
        std::thread([&] {
            result = Run();
            if (end_state) *end_state = LoadThreadRandomState();
        }).join();
        return result;
    }
    int32_t Run() {
        RowAccessFn reader = Reader, writer = Writer;
        return FilterProc(&sink_, &host_.info, &writer, &reader, dir_.c_str());
    }
    std::vector<char> Kinds() const {
        std::vector<char> k;
        for (const Event& e : host_.events) k.push_back(e.kind);
        return k;
    }
    std::vector<int32_t> ProgressValues() const {
        std::vector<int32_t> v;
        for (const Event& e : host_.events)
            if (e.kind == 'p') v.push_back(e.a);
        return v;
    }

    std::string dir_;
    TestHost host_;
    ProgressSink sink_{Receive};
};

// Rows go read, progress (every tenth row), write, in ascending order, with
// (row, 0, width - 1, buffer, -1); then one completion message.
TEST_F(FilterRun, MessageSequenceByHeight) {
    struct HeightCase {
        int32_t height;
        std::vector<int32_t> progress;
    };
    std::vector<int32_t> p250;
    for (int32_t i = 0; i < 25; ++i) p250.push_back(4 * i);
    const HeightCase cases[] = {{0, {}},       {-5, {}},        {1, {0}},   {10, {0}},
                                {11, {0, 90}}, {25, {0, 40, 80}}, {250, p250}};
    for (const HeightCase& c : cases) {
        host_ = TestHost{};
        SetImage(4, c.height, 128);
        EXPECT_EQ(RunOnFreshThread(), 1) << "height " << c.height;
        EXPECT_EQ(ProgressValues(), c.progress) << "height " << c.height;

        std::vector<Event> expected;
        for (int32_t row = 0; row < c.height; ++row) {
            expected.push_back({'r', row, 0, 3, nullptr, -1});
            if (row % 10 == 0) expected.push_back({'p', row * 100 / c.height, 0, 0, nullptr, 0});
            expected.push_back({'w', row, 0, 3, nullptr, -1});
        }
        expected.push_back({'c', 0, 0, 0, nullptr, 0});
        EXPECT_EQ(host_.events, expected) << "height " << c.height;
    }
}

TEST_F(FilterRun, ReaderAndWriterShareOneBufferForTheWholeRun) {
    SetImage(3, 12, 9);
    ASSERT_EQ(RunOnFreshThread(), 1);
    uint8_t* first = host_.events.front().buffer;
    for (const Event& e : host_.events)
        if (e.kind == 'r' || e.kind == 'w') {
            EXPECT_EQ(e.buffer, first) << e;
        }
    // The bytes behind the row stay as allocated: zero.
    EXPECT_EQ(host_.slack_seen, std::vector<uint8_t>(kRowBufferSlack, 0));
}

// Widths that give a buffer but no pixels: rows are still read and written,
// with last x = width - 1, and no random number is taken.
TEST_F(FilterRun, WidthsWithoutPixels) {
    for (int32_t width : {0, -1, -33}) {
        host_ = TestHost{};
        SetImage(width, 3);
        uint32_t end_state = 0;
        EXPECT_EQ(RunOnFreshThread(&end_state), 1) << "width " << width;
        const std::vector<Event> expected = {
            {'r', 0, 0, width - 1, nullptr, -1}, {'p', 0, 0, 0, nullptr, 0},
            {'w', 0, 0, width - 1, nullptr, -1}, {'r', 1, 0, width - 1, nullptr, -1},
            {'w', 1, 0, width - 1, nullptr, -1}, {'r', 2, 0, width - 1, nullptr, -1},
            {'w', 2, 0, width - 1, nullptr, -1}, {'c', 0, 0, 0, nullptr, 0}};
        EXPECT_EQ(host_.events, expected) << "width " << width;
        EXPECT_EQ(end_state, kNoiseRandomSeed) << "width " << width;
    }
}

// No buffer: 3 x width + 100 not positive or beyond 32 bits. The run returns 0
// at once, with no callback and no message, but the settings were loaded.
TEST_F(FilterRun, WidthsWithoutABufferReturnZeroAndCallNothing) {
    StoreSettings(35, 1);
    for (int32_t width : {-34, -1000, INT32_MIN, 715827850, INT32_MAX}) {
        host_ = TestHost{};
        host_.info = ImageInfo{width, 5};
        g_noise_settings = NoiseSettings{};
        EXPECT_EQ(RunOnFreshThread(), 0) << "width " << width;
        EXPECT_TRUE(host_.events.empty()) << "width " << width;
        EXPECT_EQ(g_noise_settings.strength, 35);
        EXPECT_EQ(g_noise_settings.mode, 1);
    }
}

// The widest row whose buffer size still fits 32 bits gets its buffer.
TEST_F(FilterRun, LargestWidthThatFits) {
    host_.info = ImageInfo{715827849, 0};  // 3 x 715827849 + 100 = 2^31 - 1
    EXPECT_EQ(RunOnFreshThread(), 1);
    EXPECT_EQ(Kinds(), std::vector<char>{'c'});
}

TEST_F(FilterRun, WorkedPixelsWithoutASettingsFile) {
    SetImage(2, 1);
    host_.rows[0] = {100, 150, 200, 100, 150, 200};
    ASSERT_EQ(RunOnFreshThread(), 1);
    ASSERT_EQ(host_.written.size(), 1u);
    EXPECT_EQ(host_.written[0], (std::vector<uint8_t>{99, 152, 196, 99, 154, 195}));
}

// The random source is not reseeded: a second run on the same thread goes on
// from where the first stopped; a new thread starts over.
TEST_F(FilterRun, SecondRunOnTheSameThreadContinuesTheSequence) {
    std::vector<std::vector<uint8_t>> outputs;
    std::thread([&] {
        for (int run = 0; run < 2; ++run) {
            SetImage(1, 1);
            host_.rows[0] = {100, 150, 200};
            host_.written.clear();
            ASSERT_EQ(Run(), 1);
            outputs.push_back(host_.written.at(0));
        }
    }).join();
    EXPECT_EQ(outputs.at(0), (std::vector<uint8_t>{99, 152, 196}));
    EXPECT_EQ(outputs.at(1), (std::vector<uint8_t>{99, 154, 195}));

    host_.written.clear();
    ASSERT_EQ(RunOnFreshThread(), 1);
    EXPECT_EQ(host_.written.at(0), (std::vector<uint8_t>{99, 152, 196}));
}

// The run with explicit inputs: it draws from the state it is given, leaves
// it where the draws ended, and reads no settings file, no module record and
// no thread state; a second run from that state goes on with the sequence.
TEST_F(FilterRun, ExplicitRunUsesItsOwnSettingsAndState) {
    StoreSettings(35, 1);  // must not be read
    g_noise_settings = NoiseSettings{35, 1};
    const uint32_t thread_state = LoadThreadRandomState();
    RowAccessFn reader = Reader, writer = Writer;
    uint32_t state = kNoiseRandomSeed;

    SetImage(2, 1);
    host_.rows[0] = {100, 150, 200, 100, 150, 200};
    ASSERT_EQ(RunFilter(NoiseSettings{50, kModeStandard}, &state, &host_.info, &writer, &reader,
                        &sink_),
              1);
    ASSERT_EQ(host_.written.size(), 1u);
    EXPECT_EQ(host_.written[0], (std::vector<uint8_t>{99, 152, 196, 99, 154, 195}));
    uint32_t six = kNoiseRandomSeed;
    for (int i = 0; i < 6; ++i) NextRandom(&six);
    EXPECT_EQ(state, six);

    host_ = TestHost{};
    SetImage(1, 1);
    host_.rows[0] = {100, 150, 200};
    uint32_t from_seed = kNoiseRandomSeed;
    for (int i = 0; i < 3; ++i) NextRandom(&from_seed);
    ASSERT_EQ(RunFilter(NoiseSettings{50, kModeStandard}, &from_seed, &host_.info, &writer,
                        &reader, &sink_),
              1);
    EXPECT_EQ(host_.written.at(0), (std::vector<uint8_t>{99, 154, 195}));

    EXPECT_EQ(LoadThreadRandomState(), thread_state);
    EXPECT_EQ(g_noise_settings.strength, 35);
    EXPECT_EQ(g_noise_settings.mode, 1);
}

// No buffer: 0 at once, no callback, no message, and the state as it was.
TEST_F(FilterRun, ExplicitRunWithoutABufferLeavesTheStateAlone) {
    RowAccessFn reader = Reader, writer = Writer;
    for (int32_t width : {-34, INT32_MAX}) {
        host_ = TestHost{};
        host_.info = ImageInfo{width, 5};
        uint32_t state = 12345u;
        EXPECT_EQ(RunFilter(NoiseSettings{50, kModeBrightness}, &state, &host_.info, &writer,
                            &reader, &sink_),
                  0);
        EXPECT_TRUE(host_.events.empty()) << "width " << width;
        EXPECT_EQ(state, 12345u) << "width " << width;
    }
}

TEST_F(FilterRun, OtherModesWriteBackWhatWasReadAndDrawNothing) {
    StoreSettings(100, kModeNoKind);
    SetImage(5, 3);
    for (size_t r = 0; r < 3; ++r)
        for (size_t i = 0; i < 15; ++i) host_.rows[r][i] = static_cast<uint8_t>(r * 40 + i * 17);
    uint32_t end_state = 0;
    ASSERT_EQ(RunOnFreshThread(&end_state), 1);
    EXPECT_EQ(host_.written, host_.rows);
    EXPECT_EQ(end_state, kNoiseRandomSeed);
}

// Each pixel of a run takes its numbers in row-major order; a run over
// n pixels advances the state by n times the kind's draws (3n in mode 0, n
// in mode 1).
TEST_F(FilterRun, RunEqualsThePlainOperatorOverAllPixelsInOrder) {
    for (const NoiseKind& kind : kNoiseKinds) {
        const int32_t mode = kind.mode;
        StoreSettings(73, mode);
        host_ = TestHost{};
        SetImage(7, 13);
        for (size_t r = 0; r < 13; ++r)
            for (size_t i = 0; i < 21; ++i) host_.rows[r][i] = static_cast<uint8_t>(r * 31 + i * 57);
        uint32_t end_state = 0;
        ASSERT_EQ(RunOnFreshThread(&end_state), 1);
        uint32_t state = kNoiseRandomSeed;
        for (size_t r = 0; r < 13; ++r) {
            std::vector<uint8_t> row = host_.rows[r];
            NoiseRowPlain(row.data(), 7, mode, NoiseLevelFromStrength(73), &state);
            EXPECT_EQ(host_.written[r], row) << "mode " << mode << " row " << r;
        }
        EXPECT_EQ(end_state, state);
        uint32_t counted = kNoiseRandomSeed;
        for (int i = 0; i < 7 * 13 * DrawsPerPixel(mode); ++i) NextRandom(&counted);
        EXPECT_EQ(end_state, counted) << "mode " << mode;
    }
}

// The buffer is not cleared between rows: a reader that delivers less than
// the whole row leaves the previous row's bytes in place.
TEST_F(FilterRun, BufferKeepsWhatAReaderLeavesAlone) {
    StoreSettings(50, kModeNoKind);
    SetImage(2, 2);
    host_.rows[0] = {1, 2, 3, 4, 5, 6};
    host_.rows[1] = {7, 8, 9};  // shorter than the row
    ASSERT_EQ(RunOnFreshThread(), 1);
    EXPECT_EQ(host_.written[1], (std::vector<uint8_t>{7, 8, 9, 4, 5, 6}));
}

// A host that changes its record during the run: the width is read at every
// use but never beyond the buffer the run started with, and the height ends
// the loop as it is read.
TEST_F(FilterRun, HostChangingImageInfoDuringTheRun) {
    StoreSettings(50, 0);
    SetImage(2, 30);
    host_.on_read = [](int32_t row) {
        if (row == 1) g_host->info.width = 1000000;  // far beyond the buffer
        if (row == 2) g_host->info.width = 1;
        if (row == 3) g_host->info.width = INT32_MIN;  // last x must still exist
        if (row == 4) g_host->info.height = 2;       // below the current row
    };
    ASSERT_EQ(RunOnFreshThread(), 1);
    std::vector<int32_t> last_x;
    for (const Event& e : host_.events)
        if (e.kind == 'w') last_x.push_back(e.last_x);
    EXPECT_EQ(last_x, (std::vector<int32_t>{1, 1, 0, INT32_MIN, INT32_MIN}));
    EXPECT_EQ(host_.events.back().kind, 'c');
    for (const Event& e : host_.events)
        if (e.kind == 'p') {
            EXPECT_TRUE(e.a >= 0 && e.a <= 99) << e;
        }
}

}  // namespace
