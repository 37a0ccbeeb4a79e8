// SPDX-License-Identifier: MIT
// The tool as the filter's host: the rows it hands to the run, the messages
// it gets back, and the settings it resolves for the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "noise.h"
#include "run_image.h"
#include "run_settings.h"
#include "settings.h"
#include "tool_test_util.h"

namespace fs = std::filesystem;

namespace {

// What the filter makes of `image` when its rows come top first, computed
// with the noise engine's plain operators from a fresh random state.
Image ExpectedNoise(const Image& image, NoiseSettings settings) {
    Image out = image;
    const NoiseLevel level = NoiseLevelFromStrength(settings.strength);
    uint32_t state = kNoiseRandomSeed;
    for (size_t i = 0; i < out.bgr.size(); i += 3) {
        const Pixel p{out.bgr[i], out.bgr[i + 1], out.bgr[i + 2]};
        const Pixel q = PixelOperator(settings.mode, level, p, &state);
        out.bgr[i] = q.b;
        out.bgr[i + 1] = q.g;
        out.bgr[i + 2] = q.r;
    }
    return out;
}

TEST(RunFilterOnImage, HandsTheRowsOverTopFirstAndKeepsAlpha) {
    for (const NoiseSettings settings : {NoiseSettings{50, 0}, NoiseSettings{100, 1},
                                         NoiseSettings{7, 0}, NoiseSettings{50, kModeNoKind}}) {
        Image image = PatternImage(23, 17, true);
        const Image expected = ExpectedNoise(image, settings);
        ASSERT_EQ(RunFilterOnImage(&image, settings, nullptr), 1);
        EXPECT_EQ(image.bgr, expected.bgr)
            << "strength " << settings.strength << " mode " << settings.mode;
        EXPECT_EQ(image.alpha, expected.alpha);
    }
}

// Every run starts from the random source's seed, so the second picture of
// a batch is noised as if it were the only one.
TEST(RunFilterOnImage, EachRunIsAFirstRun) {
    Image first = PatternImage(10, 4, false);
    Image second = first;
    ASSERT_EQ(RunFilterOnImage(&first, NoiseSettings{60, 0}, nullptr), 1);
    ASSERT_EQ(RunFilterOnImage(&second, NoiseSettings{60, 0}, nullptr), 1);
    EXPECT_EQ(first.bgr, second.bgr);
    EXPECT_NE(first.bgr, PatternImage(10, 4, false).bgr);
}

struct Recorder {
    ProgressSink sink;  // first, so the run's pointer is the recorder's
    std::vector<std::pair<int32_t, int32_t>> messages;
};

void Record(ProgressSink* sink, int32_t wparam, int32_t lparam) {
    reinterpret_cast<Recorder*>(sink)->messages.emplace_back(wparam, lparam);
}

TEST(RunFilterOnImage, PassesTheRunsMessagesOn) {
    Image image = PatternImage(3, 25, false);
    Recorder recorder{{Record}, {}};
    ASSERT_EQ(RunFilterOnImage(&image, NoiseSettings{50, 0}, &recorder.sink), 1);
    const std::vector<std::pair<int32_t, int32_t>> expected = {
        {kProgressWParam, 0}, {kProgressWParam, 40}, {kProgressWParam, 80}, {kCompletionWParam, 0}};
    EXPECT_EQ(recorder.messages, expected);
}

// The row callbacks find the picture of their own thread's run: pictures
// run at the same time on several threads each come out as if run alone.
TEST(RunFilterOnImage, RunsOnSeveralThreadsAtOnceKeepTheirOwnPictures) {
    struct Job {
        Image image;
        NoiseSettings settings;
        Image expected;
        bool same = true;
    };
    std::vector<Job> jobs;
    for (int32_t i = 0; i < 4; ++i) {
        Job job;
        job.image = PatternImage(40 + 9 * i, 30 - 5 * i, false);
        job.settings = NoiseSettings{30 + 20 * i, i % 2};
        job.expected = ExpectedNoise(job.image, job.settings);
        jobs.push_back(job);
    }
    std::vector<std::thread> threads;
    for (Job& job : jobs) {
        threads.emplace_back([&job] {
            for (int32_t pass = 0; pass < 50; ++pass) {
                Image image = job.image;
                if (RunFilterOnImage(&image, job.settings, nullptr) != 1 ||
                    image.bgr != job.expected.bgr) {
                    job.same = false;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); ++i) EXPECT_TRUE(jobs[i].same) << "picture " << i;
}

// --- Settings ------------------------------------------------------------

class SettingsDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz-settings-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // A settings directory `name` in the test's folder holding `bytes`.
    std::string Dir(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string dir = root_ + "/" + name;
        fs::create_directories(dir);
        WriteBytes(dir + "/qz_noise.dat", bytes);
        return dir;
    }
    std::string root_;
};

TEST_F(SettingsDirTest, ResolvesAsTheModuleLoadsThenAppliesOverrides) {
    const std::string brightness10 = Dir("b10", {10, 0, 0, 0, 1, 0, 0, 0});
    const std::string mode7 = Dir("m7", {0xE8, 0x03, 0, 0, 7, 0, 0, 0});
    const std::string short_file = Dir("short", {20, 0, 0, 0});
    const std::string empty_dir = root_ + "/empty";
    fs::create_directories(empty_dir);
    // Names the module's open refuses, or opens and reads nothing from.
    const std::string folder = root_ + "/folder";
    fs::create_directories(folder + "/qz_noise.dat");
    const std::string fifo = root_ + "/fifo";
    fs::create_directories(fifo);
    ASSERT_EQ(mkfifo((fifo + "/qz_noise.dat").c_str(), 0600), 0);
    // Beside "b10", the file a path without its separator would name.
    WriteBytes(root_ + "/b10qz_noise.dat", {99, 0, 0, 0, 0, 0, 0, 0});

    SettingsOverrides none;
    SettingsOverrides strength80;
    strength80.has_strength = true;
    strength80.strength = 80;
    SettingsOverrides standard;
    standard.has_mode = true;
    standard.mode = 0;
    SettingsOverrides both = strength80;
    both.has_mode = true;
    both.mode = 0;

    struct Case {
        const char* name;
        const std::string* dir;
        std::string dir_value;
        SettingsOverrides overrides;
        NoiseSettings expected;
    };
    const Case cases[] = {
        {"no directory: defaults", nullptr, "", none, {50, 0}},
        {"no directory, strength given", nullptr, "", strength80, {80, 0}},
        {"stored values", &brightness10, brightness10, none, {10, 1}},
        {"separator already there", &brightness10, brightness10 + "/", none, {10, 1}},
        {"strength overridden", &brightness10, brightness10, strength80, {80, 1}},
        {"mode overridden", &brightness10, brightness10, standard, {10, 0}},
        {"both overridden", &brightness10, brightness10, both, {80, 0}},
        {"stored values taken as they are", &mode7, mode7, none, {1000, 7}},
        // The bytes a short file lacks keep the zero of a freshly loaded module.
        {"four-byte file", &short_file, short_file, none, {20, 0}},
        {"no file in the directory", &empty_dir, empty_dir, none, {50, 0}},
        {"a folder named qz_noise.dat", &folder, folder, none, {50, 0}},
        {"a FIFO with no writer: nothing read", &fifo, fifo, none, {0, 0}},
        {"a FIFO, strength given", &fifo, fifo, strength80, {80, 0}},
    };
    for (const Case& c : cases) {
        const NoiseSettings got =
            ResolveRunSettings(c.dir == nullptr ? nullptr : &c.dir_value, c.overrides);
        EXPECT_EQ(got.strength, c.expected.strength) << c.name;
        EXPECT_EQ(got.mode, c.expected.mode) << c.name;
    }
}

}  // namespace
