// The tool as the filter's host: the rows it hands to the run, the messages
// it gets back, and the settings it arranges for the run to load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "filter_host.h"
#include "noise.h"
#include "run_settings.h"
#include "settings.h"
#include "tool_test_util.h"

namespace fs = std::filesystem;

namespace {

// A settings directory of the tool's own, holding `settings`.
struct ScopedRunSettings {
    RunSettingsDir dir;
    explicit ScopedRunSettings(NoiseSettings settings) {
        std::string error;
        EXPECT_TRUE(CreateRunSettingsDir(settings, &dir, &error)) << error;
    }
    ~ScopedRunSettings() { RemoveRunSettingsDir(&dir); }
};

// What the filter makes of `image` when its rows come top first, computed
// with the noise engine's plain operators from a fresh random state.
Image ExpectedNoise(const Image& image, NoiseSettings settings) {
    Image out = image;
    const NoiseLevel level = NoiseLevelFromStrength(settings.strength);
    uint32_t state = kNoiseRandomSeed;
    for (size_t i = 0; i < out.bgr.size(); i += 3) {
        const Pixel p{out.bgr[i], out.bgr[i + 1], out.bgr[i + 2]};
        const Pixel q = settings.mode == kModeStandard ? StandardNoise(level, p, &state)
                        : settings.mode == kModeBrightness ? BrightnessNoise(level, p, &state)
                                                           : p;
        out.bgr[i] = q.b;
        out.bgr[i + 1] = q.g;
        out.bgr[i + 2] = q.r;
    }
    return out;
}

TEST(RunFilterOnImage, HandsTheRowsOverTopFirstAndKeepsAlpha) {
    for (const NoiseSettings settings : {NoiseSettings{50, 0}, NoiseSettings{100, 1},
                                         NoiseSettings{7, 0}, NoiseSettings{50, 2}}) {
        ScopedRunSettings run(settings);
        Image image = PatternImage(23, 17, true);
        const Image expected = ExpectedNoise(image, settings);
        ASSERT_EQ(RunFilterOnImage(&image, run.dir.path.c_str(), nullptr), 1);
        EXPECT_EQ(image.bgr, expected.bgr)
            << "strength " << settings.strength << " mode " << settings.mode;
        EXPECT_EQ(image.alpha, expected.alpha);
    }
}

// Every run starts from the random source's seed, so the second picture of
// a batch is noised as if it were the only one.
TEST(RunFilterOnImage, EachRunIsAFirstRun) {
    ScopedRunSettings run(NoiseSettings{60, 0});
    Image first = PatternImage(10, 4, false);
    Image second = first;
    ASSERT_EQ(RunFilterOnImage(&first, run.dir.path.c_str(), nullptr), 1);
    ASSERT_EQ(RunFilterOnImage(&second, run.dir.path.c_str(), nullptr), 1);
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
    ScopedRunSettings run(NoiseSettings{50, 0});
    Image image = PatternImage(3, 25, false);
    Recorder recorder{{Record}, {}};
    ASSERT_EQ(RunFilterOnImage(&image, run.dir.path.c_str(), &recorder.sink), 1);
    const std::vector<std::pair<int32_t, int32_t>> expected = {
        {kProgressWParam, 0}, {kProgressWParam, 40}, {kProgressWParam, 80}, {kCompletionWParam, 0}};
    EXPECT_EQ(recorder.messages, expected);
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
    };
    for (const Case& c : cases) {
        const NoiseSettings got =
            ResolveRunSettings(c.dir == nullptr ? nullptr : &c.dir_value, c.overrides);
        EXPECT_EQ(got.strength, c.expected.strength) << c.name;
        EXPECT_EQ(got.mode, c.expected.mode) << c.name;
    }
}

TEST_F(SettingsDirTest, RunDirectoryIsPrivateHoldsTheRecordAndGoesAway) {
    RunSettingsDir dir;
    std::string error;
    ASSERT_TRUE(CreateRunSettingsDir(NoiseSettings{-5, 300}, &dir, &error)) << error;
    ASSERT_EQ(dir.path.back(), '/');
    struct stat st;
    ASSERT_EQ(stat(dir.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::vector<uint8_t> expected = {0xFB, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0, 0};
    EXPECT_EQ(FileBytes(dir.path + "qz_noise.dat"), expected);
    const std::string path = dir.path;
    RemoveRunSettingsDir(&dir);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
