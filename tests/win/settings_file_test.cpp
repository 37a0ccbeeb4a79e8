// SPDX-License-Identifier: MIT
// The settings file as FilterProc loads it through the system's own legacy
// file functions: which bytes count, where the file is looked for, and who
// may hold it open while it is loaded. What a load gave shows in the pixels.
// Then the save, through the settings code as the module has it, on the
// system's real files: what it must leave alone, where it may write in place,
// and what it reports.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "noise.h"
#include "settings.h"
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
        FileCase{"TwelveBytes",
                 {0x32, 0, 0, 0, static_cast<uint8_t>(kModeNoKind), 0, 0, 0, 0, 0, 0, 0},
                 kTwoPixels}),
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

// ---- The save ----------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

const Bytes kOld = {0x0A, 0, 0, 0, 1, 0, 0, 0};        // strength 10, brightness
const NoiseSettings kChoice = {77, 0};                 // what the user chose
const Bytes kChoiceBytes = {0x4D, 0, 0, 0, 0, 0, 0, 0};

int32_t Save(const SettingsDir& dir) {
    g_noise_settings = kChoice;
    return SaveSettings(dir.path().c_str());
}

Bytes Stored(const SettingsDir& dir) {
    bool exists = false;
    return dir.Read("qz_noise.dat", &exists);
}

// What Wine's Unix side offers where a Windows program has no call for it:
// Unix paths, and Unix programs, which Wine starts as they are.
std::string UnixPath(const std::string& path) {
    using UnixNameFn = char*(CDECL*)(const wchar_t*);
    const FARPROC address =
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    if (address == nullptr) return "";
    UnixNameFn unix_name = nullptr;
    std::memcpy(&unix_name, &address, sizeof unix_name);
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH) == 0) return "";
    char* name = unix_name(wide);
    const std::string result = name != nullptr ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Runs a shell script there. Wine starts a Unix program without a handle to
// wait on, so the script ends by creating the file `done` (a Windows path),
// which is waited for and removed. The script may not hold double quotes.
bool RunShell(const std::string& script, const std::string& done) {
    const std::string unix_done = UnixPath(done);
    if (unix_done.empty()) return false;
    std::string line = "/bin/sh -c \"" + script + "; touch '" + unix_done + "'\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    for (int waited = 0; waited < 1000; ++waited) {
        if (GetFileAttributesA(done.c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileA(done.c_str());
            return true;
        }
        Sleep(10);
    }
    return false;
}

// Where a script run for `dir` leaves its mark: beside the folder, not in it.
std::string DoneMark(const SettingsDir& dir) {
    return dir.path().substr(0, dir.path().size() - 1) + ".done";
}

// A Unix symbolic link `name` in the folder, to the Unix path `target`.
bool MakeLink(const SettingsDir& dir, const std::string& target, const std::string& name) {
    const std::string unix_dir = UnixPath(dir.path());
    return !unix_dir.empty() &&
           RunShell("ln -s '" + target + "' '" + unix_dir + "/" + name + "'", DoneMark(dir));
}

// Whether a new file can take the name: a link leading nowhere is listed by
// no directory search under Wine, but it stands there all the same.
bool NameIsFree(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    DeleteFileA(path.c_str());
    return true;
}

bool TakesNewFiles(const std::string& dir) { return NameIsFree(dir + "probe"); }

// A folder that takes no new file and lets none be renamed or removed, while
// the files in it stay writable: without write permission on the folder, or,
// for root, whom permissions do not stop, with the immutable flag.
class FrozenFolder {
public:
    explicit FrozenFolder(const SettingsDir& dir)
        : dir_(dir.path()), done_(DoneMark(dir)), unix_(UnixPath(dir.path())) {
        if (unix_.empty()) return;
        RunShell("chmod a-w '" + unix_ + "'; if touch '" + unix_ + "/probe' 2>/dev/null; then rm -f '" +
                     unix_ + "/probe'; chattr +i '" + unix_ + "'; fi",
                 done_);
    }
    ~FrozenFolder() {
        if (!unix_.empty()) RunShell("chattr -i '" + unix_ + "' 2>/dev/null; chmod u+w '" + unix_ + "'", done_);
    }
    FrozenFolder(const FrozenFolder&) = delete;
    FrozenFolder& operator=(const FrozenFolder&) = delete;

    bool frozen() const { return !unix_.empty() && !TakesNewFiles(dir_); }

private:
    std::string dir_;
    std::string done_;
    std::string unix_;
};

#define SKIP_UNLESS_FROZEN(folder)                                                       \
    if (!(folder).frozen())                                                              \
    GTEST_SKIP() << "cannot make the folder refuse new files here (Wine's Unix side, " \
                    "chmod a-w, chattr +i)"

TEST(SettingsSave, WritesTheRecordAndLeavesNothingBeside) {
    SettingsDir dir;
    EXPECT_EQ(Save(dir), 1);
    EXPECT_EQ(Hex(Stored(dir)), Hex(kChoiceBytes));
    dir.Write("qz_noise.dat", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(Save(dir), 1);
    EXPECT_EQ(Hex(Stored(dir)), Hex(kChoiceBytes));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"qz_noise.dat"});
}

// What stands at qz_noise.dat.new is someone else's: never written, followed
// or removed, and no reason to fail.
struct PlantedCase {
    const char* name;
    enum Kind { kDanglingLink, kLinkToAFile, kReadOnlyFile, kHiddenFile, kDirectory } kind;
};
void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

class PlantedSideFile : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedSideFile, IsLeftAsItIsAndTheSaveGoesOn) {
    const PlantedCase& c = GetParam();
    SettingsDir dir;
    const std::string side = dir.path() + "qz_noise.dat.new";
    const std::string victim = dir.path() + "victim";
    const Bytes planted = {'p', 'l', 'a', 'n', 't', 'e', 'd'};
    std::vector<std::string> expected = {"qz_noise.dat", "qz_noise.dat.new"};
    switch (c.kind) {
        case PlantedCase::kDanglingLink:
            if (!MakeLink(dir, UnixPath(victim), "qz_noise.dat.new")) GTEST_SKIP() << "no ln -s";
            ASSERT_FALSE(NameIsFree(side)) << "no link was made";
            expected = {"qz_noise.dat"};
            break;
        case PlantedCase::kLinkToAFile:
            dir.Write("victim", planted);
            if (!MakeLink(dir, UnixPath(victim), "qz_noise.dat.new")) GTEST_SKIP() << "no ln -s";
            expected.push_back("victim");
            break;
        case PlantedCase::kReadOnlyFile:
        case PlantedCase::kHiddenFile:
            dir.Write("qz_noise.dat.new", planted);
            ASSERT_TRUE(SetFileAttributesA(side.c_str(), c.kind == PlantedCase::kReadOnlyFile
                                                                 ? FILE_ATTRIBUTE_READONLY
                                                                 : FILE_ATTRIBUTE_HIDDEN));
            break;
        case PlantedCase::kDirectory:
            ASSERT_TRUE(CreateDirectoryA(side.c_str(), nullptr));
            break;
    }
    const DWORD planted_attributes = GetFileAttributesA(side.c_str());

    // Twice: with no settings file yet, and over the one the first save made.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Save(dir), 1) << "round " << round;
        EXPECT_EQ(Hex(Stored(dir)), Hex(kChoiceBytes)) << "round " << round;
        EXPECT_EQ(Listing(dir.path()), expected) << "round " << round;
        EXPECT_EQ(GetFileAttributesA(side.c_str()), planted_attributes) << "round " << round;
    }
    bool exists = false;
    if (c.kind == PlantedCase::kLinkToAFile) {
        EXPECT_EQ(Hex(dir.Read("victim", &exists)), Hex(planted)) << "written through the link";
    } else if (c.kind != PlantedCase::kDirectory && c.kind != PlantedCase::kDanglingLink) {
        SetFileAttributesA(side.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(Hex(dir.Read("qz_noise.dat.new", &exists)), Hex(planted));
    }
    EXPECT_EQ(GetFileAttributesA(victim.c_str()) == INVALID_FILE_ATTRIBUTES,
              c.kind != PlantedCase::kLinkToAFile)
        << "the link's target was created";
    EXPECT_FALSE(NameIsFree(side)) << "the planted name was removed";
    if (c.kind == PlantedCase::kDirectory) RemoveDirectoryA(side.c_str());
    // Wine's DeleteFileA would remove the link's target, or nothing.
    if (c.kind == PlantedCase::kDanglingLink || c.kind == PlantedCase::kLinkToAFile) {
        RunShell("rm -f '" + UnixPath(dir.path()) + "/qz_noise.dat.new'", DoneMark(dir));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, PlantedSideFile,
    ::testing::Values(PlantedCase{"DanglingLink", PlantedCase::kDanglingLink},
                      PlantedCase{"LinkToAFile", PlantedCase::kLinkToAFile},
                      PlantedCase{"ReadOnlyLeftover", PlantedCase::kReadOnlyFile},
                      PlantedCase{"HiddenLeftover", PlantedCase::kHiddenFile},
                      PlantedCase{"Directory", PlantedCase::kDirectory}),
    [](const ::testing::TestParamInfo<PlantedCase>& param) { return param.param.name; });

// _lcreat with the attribute 0 refuses to cut a read-only, hidden or system
// file; the save leaves such a file as it is, attributes and all.
class RefusedSettingsFile : public ::testing::TestWithParam<DWORD> {};

TEST_P(RefusedSettingsFile, IsNeitherReplacedNorWritten) {
    SettingsDir dir;
    dir.WriteSettings(kOld);
    ASSERT_TRUE(SetFileAttributesA(dir.file().c_str(), GetParam()));
    const DWORD before = GetFileAttributesA(dir.file().c_str());
    EXPECT_EQ(Save(dir), 0);
    EXPECT_EQ(GetFileAttributesA(dir.file().c_str()), before);
    SetFileAttributesA(dir.file().c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(Hex(Stored(dir)), Hex(kOld));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"qz_noise.dat"});
}

INSTANTIATE_TEST_SUITE_P(Attributes, RefusedSettingsFile,
                         ::testing::Values(FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN,
                                           FILE_ATTRIBUTE_SYSTEM,
                                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                         [](const ::testing::TestParamInfo<DWORD>& param) {
                             return "Attributes" + std::to_string(param.param);
                         });

std::string AccessList(const std::string& path) {
    DWORD needed = 0;
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<uint8_t> descriptor(needed);
    char* text = nullptr;
    if (needed == 0 ||
        !GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed,
                          &needed) ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        return "(none)";
    }
    const std::string result = text;
    LocalFree(text);
    return result;
}

// Under Wine a file's access list is its Unix mode: one that only its owner
// may read (0600) must not come back readable by everyone (0644).
TEST(SettingsSave, ReplacingKeepsTheOldFilesAccessList) {
    SettingsDir dir;
    dir.WriteSettings(kOld);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    uint8_t user[256];
    DWORD length = 0;
    const bool got_user = GetTokenInformation(token, TokenUser, user, sizeof user, &length);
    CloseHandle(token);
    ASSERT_TRUE(got_user);
    char* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid));
    const std::string owner_only = std::string("D:P(A;;FA;;;SY)(A;;FA;;;") + sid + ")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        owner_only.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    const bool set = SetFileSecurityA(dir.file().c_str(), DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    ASSERT_TRUE(set);
    const std::string before = AccessList(dir.file());
    ASSERT_EQ(before.find(";;;WD)"), std::string::npos) << before;

    EXPECT_EQ(Save(dir), 1);
    EXPECT_EQ(Hex(Stored(dir)), Hex(kChoiceBytes));
    EXPECT_EQ(AccessList(dir.file()), before);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"qz_noise.dat"});
}

// Another opener holds the file. Where it shares deletion the file is
// replaced; where it shares writing but not deletion (a scanner, another
// host), the file is written in place as the legacy functions would; where
// it denies writing (a load in progress), nothing is written.
struct HeldCase {
    const char* name;
    DWORD access;
    DWORD share;
    bool saved;
};
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class HeldSettingsFile : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldSettingsFile, SavesWhereTheHolderAllowsAndLeavesNothingBeside) {
    const HeldCase& c = GetParam();
    SettingsDir dir;
    dir.WriteSettings({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const HANDLE holder = CreateFileA(dir.file().c_str(), c.access, c.share, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const int32_t saved = Save(dir);
    CloseHandle(holder);
    EXPECT_EQ(saved, c.saved ? 1 : 0);
    EXPECT_EQ(Hex(Stored(dir)),
              Hex(c.saved ? kChoiceBytes : Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"qz_noise.dat"});
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldSettingsFile,
    ::testing::Values(
        HeldCase{"ReaderSharingReadingAndWriting", GENERIC_READ,
                 FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        HeldCase{"WriterSharingReadingAndWriting", GENERIC_WRITE,
                 FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        HeldCase{"ReaderSharingAll", GENERIC_READ,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        HeldCase{"LoadDenyingWriting", GENERIC_READ, FILE_SHARE_READ, false},
        HeldCase{"ReaderSharingNothing", GENERIC_READ, 0, false}),
    [](const ::testing::TestParamInfo<HeldCase>& param) { return param.param.name; });

// A folder that takes no new file: the file that is there is written in
// place and cut to 8 bytes; where there is none, nothing can be saved.
TEST(SettingsSave, FolderTakingNoNewFileWritesTheFileInPlace) {
    SettingsDir dir;
    dir.WriteSettings({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    {
        FrozenFolder frozen(dir);
        SKIP_UNLESS_FROZEN(frozen);
        EXPECT_EQ(Save(dir), 1);
    }
    EXPECT_EQ(Hex(Stored(dir)), Hex(kChoiceBytes));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"qz_noise.dat"});
}

TEST(SettingsSave, FolderTakingNoNewFileAndNoSettingsFileSavesNothing) {
    SettingsDir dir;
    {
        FrozenFolder frozen(dir);
        SKIP_UNLESS_FROZEN(frozen);
        EXPECT_EQ(Save(dir), 0);
    }
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{});
}

// Whether the Unix side sees `path` (a Windows path) as a symbolic link.
bool IsUnixLink(const SettingsDir& dir, const std::string& path) {
    const std::string mark = dir.path().substr(0, dir.path().size() - 1) + ".link";
    DeleteFileA(mark.c_str());
    if (!RunShell("if [ -L '" + UnixPath(path) + "' ]; then touch '" + UnixPath(mark) + "'; fi",
                  DoneMark(dir))) {
        return false;
    }
    const bool linked = Exists(mark);
    DeleteFileA(mark.c_str());
    return linked;
}

// qz_noise.dat a symbolic link to a file, in the same folder or another: the
// save writes the record into that file, and the link, the file and
// everything else in both folders stay where they were.
TEST(SettingsSave, LinkedSettingsFileIsWrittenThroughAndLeftALink) {
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "a link to a file in another folder" : "a link beside its file");
        SettingsDir dir;
        SettingsDir other;
        const SettingsDir& home = elsewhere ? other : dir;
        home.Write("real.dat", kOld);
        if (!MakeLink(dir, UnixPath(home.path() + "real.dat"), "qz_noise.dat")) {
            GTEST_SKIP() << "no ln -s on Wine's Unix side";
        }
        ASSERT_TRUE(IsUnixLink(dir, dir.file())) << "no link was made";
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(Save(dir), 1) << "round " << round;
            bool exists = false;
            EXPECT_EQ(Hex(home.Read("real.dat", &exists)), Hex(kChoiceBytes)) << "round " << round;
            EXPECT_TRUE(IsUnixLink(dir, dir.file())) << "the link was replaced, round " << round;
            EXPECT_EQ(Hex(Stored(dir)), Hex(kChoiceBytes)) << "round " << round;
        }
        const std::vector<std::string> beside = {"qz_noise.dat", "real.dat"};
        const std::vector<std::string> alone = {"qz_noise.dat"};
        EXPECT_EQ(Listing(dir.path()), elsewhere ? alone : beside);
        if (elsewhere) {
            EXPECT_EQ(Listing(other.path()), std::vector<std::string>{"real.dat"});
        }
        // Wine's DeleteFileA would remove the link's target, not the link.
        RunShell("rm -f '" + UnixPath(dir.file()) + "'", DoneMark(dir));
    }
}

// A folder that takes new names but lets none be removed or renamed, made so
// on Wine's Unix side (chattr +a): each save goes in place and leaves no
// file of its own beside the settings file.
class AppendOnlyFolder {
public:
    explicit AppendOnlyFolder(const SettingsDir& dir)
        : dir_(dir.path()), done_(DoneMark(dir)), unix_(UnixPath(dir.path())) {
        if (!unix_.empty()) RunShell("chattr +a '" + unix_ + "' 2>/dev/null", done_);
    }
    ~AppendOnlyFolder() {
        if (!unix_.empty()) RunShell("chattr -a '" + unix_ + "' 2>/dev/null", done_);
    }
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;

    // Whether it took: a probe file can be made but not removed.
    bool on() const {
        const std::string probe = dir_ + "probe";
        const HANDLE file = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        CloseHandle(file);
        // Wine's DeleteFileA says it succeeded all the same.
        DeleteFileA(probe.c_str());
        if (!Exists(probe)) return false;
        // The probe stays until the flag is off again.
        RunShell("chattr -a '" + unix_ + "'; rm -f '" + unix_ + "/probe'; chattr +a '" + unix_ + "'",
                 done_);
        return true;
    }

private:
    std::string dir_;
    std::string done_;
    std::string unix_;
};

TEST(SettingsSave, AppendOnlyFolderIsSavedInPlaceWithNothingBeside) {
    SettingsDir dir;
    {
        AppendOnlyFolder folder(dir);
        if (!folder.on()) {
            GTEST_SKIP() << "chattr +a does not take on this file system (Wine's Unix side)";
        }
        EXPECT_EQ(Save(dir), 1) << "with no settings file yet";
        EXPECT_EQ(Hex(Stored(dir)), Hex(kChoiceBytes));
        for (int round = 0; round < 3; ++round) {
            g_noise_settings = NoiseSettings{round + 1, 1};
            EXPECT_EQ(SaveSettings(dir.path().c_str()), 1) << "round " << round;
            EXPECT_EQ(Hex(Stored(dir)),
                      Hex(Bytes{static_cast<uint8_t>(round + 1), 0, 0, 0, 1, 0, 0, 0}))
                << "round " << round;
        }
        EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"qz_noise.dat"});
    }
}

}  // namespace
