// The settings file as FilterProc loads it through the system's own legacy
// file functions: which bytes count, where the file is looked for, and who
// may hold it open while it is loaded. What a load gave shows in the pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noise.h"
#include "test_host.h"

namespace {

// strength 50 and a mode that is no kind: the pixels come back as they went in.
const std::vector<uint8_t> kNoKindFile = {0x32, 0, 0, 0,
                                          static_cast<uint8_t>(kModeNoKind), 0, 0, 0};

// What a run of kTwoPixels on a fresh thread gives with these settings, from
// the engine's plain reference.
std::vector<uint8_t> Reference(int32_t strength, int32_t mode) {
    std::vector<uint8_t> row = kTwoPixels;
    uint32_t state = kNoiseRandomSeed;
    NoiseRowPlain(row.data(), 2, mode, NoiseLevelFromStrength(strength), &state);
    return row;
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct FileCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> expected;
};
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class SettingsFileContents : public ::testing::TestWithParam<FileCase> {};

TEST_P(SettingsFileContents, RunUsesTheFirstEightBytesAsTheyStand) {
    SettingsDir dir;
    dir.WriteSettings(GetParam().bytes);
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFileContents,
    ::testing::Values(
        FileCase{"DefaultsWrittenOut", {0x32, 0, 0, 0, 0, 0, 0, 0}, kTwoPixelsNoised},
        FileCase{"ModeOfNoKindLeavesPixels", kNoKindFile, kTwoPixels},
        FileCase{"Strength1000Mode7LeavesPixels", {0xE8, 0x03, 0, 0, 7, 0, 0, 0}, kTwoPixels},
        FileCase{"Strength100", {100, 0, 0, 0, 0, 0, 0, 0}, Reference(100, 0)},
        FileCase{"Strength10Brightness", {10, 0, 0, 0, 1, 0, 0, 0}, Reference(10, 1)},
        FileCase{"TwelveBytes", {0x32, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, kTwoPixels}),
    [](const ::testing::TestParamInfo<FileCase>& param) { return param.param.name; });

TEST(SettingsFile, NoFileMeansTheDefaultsAndTheLoadCreatesNone) {
    SettingsDir dir;
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), kTwoPixelsNoised);
    EXPECT_FALSE(Exists(dir.file()));
}

TEST(SettingsFile, AShortFileReplacesOnlyTheBytesItHas) {
    SettingsDir dir;
    dir.WriteSettings(kNoKindFile);
    TwoPixelRunOnFreshThread(dir.path());
    // Strength 100 alone: the mode stays from the load before.
    dir.WriteSettings({100, 0, 0, 0});
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), kTwoPixels);
    dir.WriteSettings({});
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), kTwoPixels);
    // A load without a file sets both fields; a short file after it keeps mode 0.
    DeleteFileA(dir.file().c_str());
    TwoPixelRunOnFreshThread(dir.path());
    dir.WriteSettings({100, 0, 0, 0});
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), Reference(100, 0));
}

TEST(SettingsFile, NameIsAppendedToTheDirectoryStringWithoutASeparator) {
    SettingsDir dir;
    dir.Write("presetqz_noise.dat", kNoKindFile);
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path() + "preset"), kTwoPixels);
}

TEST(SettingsFile, EmptyDirectoryStringMeansTheCurrentDirectory) {
    SettingsDir dir;
    dir.WriteSettings(kNoKindFile);
    char saved[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, saved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(dir.path().c_str()));
    const std::vector<uint8_t> row = TwoPixelRunOnFreshThread("");
    SetCurrentDirectoryA(saved);
    EXPECT_EQ(row, kTwoPixels);
}

TEST(SettingsFile, DirectoryOf243BytesStillFindsTheFile) {
    SettingsDir dir;
    std::string deep = dir.path();
    ASSERT_LT(deep.size(), 200u);
    deep += std::string(242 - deep.size(), 'd') + "\\";
    ASSERT_EQ(deep.size(), 243u);
    ASSERT_TRUE(CreateDirectoryA(deep.c_str(), nullptr));
    const std::string file = deep + "qz_noise.dat";
    const HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(handle, kNoKindFile.data(), 8, &written, nullptr);
    CloseHandle(handle);

    const std::vector<uint8_t> row = TwoPixelRunOnFreshThread(deep);
    DeleteFileA(file.c_str());
    RemoveDirectoryA(deep.c_str());
    EXPECT_EQ(row, kTwoPixels);
}

// Another program holds the file open while the run loads it.
struct HolderCase {
    const char* name;
    DWORD access;
    DWORD share;
    bool loaded;  // the load reads the file, or falls back to the defaults
};
void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.name; }

class SettingsFileHeldOpen : public ::testing::TestWithParam<HolderCase> {};

TEST_P(SettingsFileHeldOpen, OthersMayReadButNotWriteWhileItIsLoaded) {
    const HolderCase& c = GetParam();
    SettingsDir dir;
    dir.WriteSettings(kNoKindFile);
    const HANDLE holder = CreateFileA(dir.file().c_str(), c.access, c.share, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const std::vector<uint8_t> row = TwoPixelRunOnFreshThread(dir.path());
    CloseHandle(holder);
    EXPECT_EQ(row, c.loaded ? kTwoPixels : kTwoPixelsNoised);
    // Once the holder is gone the file loads again.
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), kTwoPixels);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, SettingsFileHeldOpen,
    ::testing::Values(
        HolderCase{"ReaderSharingReading", GENERIC_READ, FILE_SHARE_READ, true},
        HolderCase{"ReaderSharingAll", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        HolderCase{"WriterSharingAll", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        HolderCase{"ReaderAndWriter", GENERIC_READ | GENERIC_WRITE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        HolderCase{"ReaderDenyingReading", GENERIC_READ, FILE_SHARE_WRITE, false}),
    [](const ::testing::TestParamInfo<HolderCase>& param) { return param.param.name; });

}  // namespace
