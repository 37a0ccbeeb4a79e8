// SPDX-License-Identifier: MIT
// What a careless or hostile host can hand QZ_NOISE.dll, through the system
// loader: settings files of every short length holding any values, settings
// directories around and far beyond the path buffer, widths and heights at
// the ends of 32 bits, a settings file that another process holds open for
// writing, and a host that rewrites its image record while the run goes on.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dialog_driver.h"
#include "noise.h"
#include "test_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The holder: this program started a second time ----------------------------

// "module_test.exe --hold-for-writing SHARE READY RELEASE PATH" opens PATH for
// writing with the share mode SHARE, signals the event READY and keeps the
// file open until RELEASE is signalled. It runs before the tests are even
// listed, so a holder never reaches them.
constexpr char kHoldMark[] = "--hold-for-writing ";

int HoldForWriting(const char* args) {
    unsigned long share = 0;
    char ready[64] = {};
    char release[64] = {};
    int consumed = 0;
    if (std::sscanf(args, "%lu %63s %63s %n", &share, ready, release, &consumed) != 3) return 2;
    const HANDLE file = CreateFileA(args + consumed, GENERIC_WRITE, static_cast<DWORD>(share),
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    const HANDLE ready_event = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    const HANDLE release_event = OpenEventA(SYNCHRONIZE, FALSE, release);
    if (ready_event == nullptr || release_event == nullptr) return 4;
    SetEvent(ready_event);
    const DWORD waited = WaitForSingleObject(release_event, 60000);
    CloseHandle(file);
    return waited == WAIT_OBJECT_0 ? 0 : 5;
}

const bool g_started_as_holder = [] {
    const char* mark = std::strstr(GetCommandLineA(), kHoldMark);
    if (mark != nullptr) {
        ExitProcess(static_cast<UINT>(HoldForWriting(mark + sizeof kHoldMark - 1)));
    }
    return false;
}();

// ---- Files and directories -----------------------------------------------------

// The record's bytes after a load of `file` over `before`: the file's first
// bytes, up to 8, in place of the record's first ones.
Bytes Loaded(const Bytes& before, const Bytes& file) {
    Bytes record = before;
    std::copy_n(file.begin(), std::min(file.size(), record.size()), record.begin());
    return record;
}

// The first `length` bytes of `bytes`.
Bytes Prefix(const Bytes& bytes, size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

void WriteAt(const std::string& path, const Bytes& bytes) {
    const HANDLE file = CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot create " << path;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(ok && written == bytes.size()) << "cannot write " << path;
}

// The file's bytes; `exists` false when there is none.
Bytes ReadAt(const std::string& path, bool* exists) {
    const HANDLE file = CreateFileW(LongPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    *exists = file != INVALID_HANDLE_VALUE;
    return *exists ? ReadAndClose(file) : Bytes{};
}

// The files anywhere under a directory, named from there, sorted.
std::vector<std::string> FilesUnder(const std::string& dir, const std::string& prefix = "") {
    std::vector<std::string> files;
    for (const std::string& name : Listing(dir + prefix)) {
        const std::string path = prefix + name;
        const DWORD attributes = GetFileAttributesW(LongPath(dir + path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            const std::vector<std::string> inner = FilesUnder(dir, path + "\\");
            files.insert(files.end(), inner.begin(), inner.end());
        } else {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A settings directory string of exactly `length` bytes inside `base` (which
// ends with a backslash): nested directories of at most 100 bytes a name,
// then either one more directory and its backslash, or, without a trailing
// separator, a bare name that the file name is appended to. `made` lists the
// directories created, deepest last.
std::string DirectoryString(const std::string& base, size_t length, bool separator, bool create,
                            std::vector<std::string>* made) {
    std::string dir = base;
    char letter = 'a';
    while (length - dir.size() > 120) {
        dir += std::string(99, letter) + "\\";
        letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
        if (create && CreateDirectoryW(LongPath(dir).c_str(), nullptr)) made->push_back(dir);
    }
    const size_t left = length - dir.size();
    if (separator) {
        dir += std::string(left - 1, 'q') + "\\";
        if (create && CreateDirectoryW(LongPath(dir).c_str(), nullptr)) made->push_back(dir);
    } else {
        dir += std::string(left, 'n');
    }
    return dir;
}

// Removes what DirectoryString made, with the files left in it.
void RemoveTree(const std::vector<std::string>& made) {
    for (auto dir = made.rbegin(); dir != made.rend(); ++dir) {
        for (const std::string& name : Listing(*dir)) {
            DeleteFileW(LongPath(*dir + name).c_str());
        }
        RemoveDirectoryW(LongPath(*dir).c_str());
    }
}

// ---- The options entry, with OK pressed as soon as the dialog is up ------------

// FilterOption over no parent window; OK is pressed as soon as the dialog is
// up, so that the record is saved as the load left it, strength clamped.
void OptionWithOk(const std::string& dir) {
    const DialogOutcome outcome =
        RunFilterOption(nullptr, dir, [](HWND dialog) { Click(dialog, IDOK); });
    EXPECT_EQ(outcome.result, 1) << "FilterOption's result";
    EXPECT_TRUE(outcome.ran) << "the dialog never came up";
    EXPECT_FALSE(outcome.timed_out) << "the dialog did not end on OK";
}

// What OK pressed at once saves over a loaded record.
Bytes SavedByOk(int32_t strength, int32_t mode) {
    return Record(std::clamp(strength, 1, 100), mode);
}

// ---- A small image and what the engine makes of it -----------------------------

// Two rows of three pixels, with the bytes at both ends of the range.
const std::vector<Bytes> kImage = {{0, 0, 0, 255, 255, 255, 1, 128, 254},
                                   {100, 150, 200, 7, 7, 7, 250, 3, 128}};

// What a run of kImage on a fresh thread gives, from the engine's reference.
std::vector<Bytes> Reference(int32_t strength, int32_t mode) {
    std::vector<Bytes> rows = kImage;
    uint32_t state = kNoiseRandomSeed;
    for (Bytes& row : rows) {
        NoiseRowPlain(row.data(), 3, mode, NoiseLevelFromStrength(strength), &state);
    }
    return rows;
}

std::vector<Bytes> RunImageOnFreshThread(const std::string& dir) {
    HostRun run;
    run.width = 3;
    run.height = 2;
    run.input = kImage;
    OnFreshThread([&] { RunFilterHere(run, dir); });
    EXPECT_EQ(run.result, 1);
    return run.output;
}

// ---- Settings files of every length from 0 to 12 bytes -------------------------

struct Contents {
    const char* name;
    int32_t strength;
    int32_t mode;
    int32_t extra;  // bytes 8 to 11, which no load may use
};
void PrintTo(const Contents& c, std::ostream* out) { *out << c.name; }

// The record before the load: as a load without a file leaves it, or as a
// full file left it.
struct Before {
    const char* name;
    bool file;
    int32_t strength;
    int32_t mode;
};

const Before kBefores[] = {{"defaults", false, 50, 0}, {"a full file", true, 3, 1}};

class ShortFiles : public ::testing::TestWithParam<Contents> {};

// The first min(length, 8) bytes replace the record's bytes from the first
// on; the others keep what the load before left; nothing is clamped.
TEST_P(ShortFiles, EveryLengthReplacesTheBytesItHasAndTheRunUsesThemAsTheyStand) {
    const Contents& c = GetParam();
    const Bytes full = Fields({c.strength, c.mode, c.extra});
    SettingsDir dir;
    for (const Before& before : kBefores) {
        for (size_t length = 0; length <= 12; ++length) {
            SCOPED_TRACE(std::string("after ") + before.name + ", a file of " +
                         std::to_string(length) + " bytes");
            if (before.file) {
                dir.WriteSettings(Record(before.strength, before.mode));
            } else {
                DeleteFileA(dir.file().c_str());
            }
            RunImageOnFreshThread(dir.path());

            const Bytes file = Prefix(full, length);
            dir.WriteSettings(file);
            const Bytes record = Loaded(Record(before.strength, before.mode), file);
            EXPECT_EQ(RunImageOnFreshThread(dir.path()),
                      Reference(FieldAt(record, 0), FieldAt(record, 4)))
                << "record " << Hex(record);
            bool exists = false;
            EXPECT_EQ(Hex(dir.Read("qz_noise.dat", &exists)), Hex(file)) << "the load wrote";
        }
    }
}

// The same loads through FilterOption: OK at once writes exactly the 8 bytes
// of the record as loaded, its strength clamped to 1..100, its mode as it is.
TEST_P(ShortFiles, EveryLengthThenOkSavesEightBytesOfTheLoadedRecord) {
    const Contents& c = GetParam();
    const Bytes full = Fields({c.strength, c.mode, c.extra});
    SettingsDir dir;
    for (size_t length : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{7},
                          size_t{8}, size_t{9}, size_t{12}}) {
        SCOPED_TRACE("a file of " + std::to_string(length) + " bytes after a full file");
        dir.WriteSettings(Record(3, 1));
        RunImageOnFreshThread(dir.path());

        const Bytes file = Prefix(full, length);
        dir.WriteSettings(file);
        const Bytes record = Loaded(Record(3, 1), file);
        OptionWithOk(dir.path());
        bool exists = false;
        EXPECT_EQ(Hex(dir.Read("qz_noise.dat", &exists)),
                  Hex(SavedByOk(FieldAt(record, 0), FieldAt(record, 4))));
        EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"qz_noise.dat"})
            << "nothing but the settings file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ShortFiles,
    ::testing::Values(Contents{"StrengthZeroBrightness", 0, 1, -1},
                      Contents{"StrengthMinusOne", -1, 0, 0x7F7F7F7F},
                      Contents{"StrengthHuge", 1000000, 1, 0},
                      Contents{"StrengthInt32Min", INT32_MIN, 0, INT32_MAX},
                      Contents{"StrengthInt32MaxBrightness", INT32_MAX, 1, INT32_MIN},
                      Contents{"ModeMinusOne", 100, -1, 1},
                      Contents{"ModeInt32Min", 7, INT32_MIN, 0},
                      Contents{"ModeInt32Max", 99, INT32_MAX, 50}),
    [](const ::testing::TestParamInfo<Contents>& param) { return param.param.name; });

// ---- Settings directories around the path buffer -------------------------------

// A file whose strength the dialog clamps and whose mode leaves pixels as
// they are: a run shows whether it was loaded, OK whether it was saved.
const Bytes kStored = Record(250, kModeNoKind);
const Bytes kStoredThenOk = Record(100, kModeNoKind);

struct DirCase {
    const char* name;
    size_t length;   // of the directory string
    bool separator;  // it ends with a backslash
    bool fits;       // 243 bytes or fewer: the file is used
};
void PrintTo(const DirCase& c, std::ostream* out) { *out << c.name; }

class LongDirectories : public ::testing::TestWithParam<DirCase> {
protected:
    void SetUp() override {
        const DirCase& c = GetParam();
        ASSERT_GE(c.length, base_.path().size() + 2);
        dir_ = DirectoryString(base_.path(), c.length, c.separator, true, &made_);
        ASSERT_EQ(dir_.size(), c.length);
        // Where a path built in full would point, whether or not it fits.
        const size_t cut = dir_.rfind('\\') + 1;
        holder_ = dir_.substr(0, cut);
        file_ = dir_ + "qz_noise.dat";
        ASSERT_EQ(GetFileAttributesW(LongPath(holder_).c_str()) & FILE_ATTRIBUTE_DIRECTORY,
                  DWORD{FILE_ATTRIBUTE_DIRECTORY})
            << "cannot make " << holder_.size() << " bytes of directories";
        WriteAt(file_, kStored);
    }
    void TearDown() override { RemoveTree(made_); }

    SettingsDir base_;
    std::vector<std::string> made_;
    std::string dir_;     // the directory string the host passes
    std::string holder_;  // the directory that holds the file it names
    std::string file_;    // the file it names
};

TEST_P(LongDirectories, LoadUsesTheFileExactlyWhenThePathFits) {
    const DirCase& c = GetParam();
    HostRun run = RowsOf(1, kTwoPixels);
    OnFreshThread([&] { RunFilterHere(run, dir_); });
    EXPECT_EQ(run.result, 1);
    ASSERT_EQ(run.output.size(), 1u);
    EXPECT_EQ(run.output[0], c.fits ? kTwoPixels : kTwoPixelsNoised)
        << (c.fits ? "the file was not loaded" : "a path beyond the buffer was loaded");
    bool exists = false;
    EXPECT_EQ(Hex(ReadAt(file_, &exists)), Hex(kStored));
}

TEST_P(LongDirectories, OkSavesExactlyWhenThePathFitsAndLeavesNothingElse) {
    const DirCase& c = GetParam();
    OptionWithOk(dir_);
    bool exists = false;
    // A directory string that does not fit loads the defaults, and its save
    // writes nothing: the file there stays as it was.
    EXPECT_EQ(Hex(ReadAt(file_, &exists)), Hex(c.fits ? kStoredThenOk : kStored));
    // Nothing else anywhere in the tree, such as a file under a cut-off name.
    EXPECT_EQ(FilesUnder(base_.path()),
              std::vector<std::string>{file_.substr(base_.path().size())});
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongDirectories,
    ::testing::Values(DirCase{"Fits243WithSeparator", 243, true, true},
                      DirCase{"Fits243WithoutSeparator", 243, false, true},
                      DirCase{"Fits242WithoutSeparator", 242, false, true},
                      DirCase{"Over244WithSeparator", 244, true, false},
                      DirCase{"Over244WithoutSeparator", 244, false, false},
                      DirCase{"Over245WithSeparator", 245, true, false},
                      DirCase{"Over300WithSeparator", 300, true, false},
                      DirCase{"Over517WithoutSeparator", 517, false, false},
                      DirCase{"Over800WithSeparator", 800, true, false},
                      DirCase{"Over2000WithSeparator", 2000, true, false},
                      DirCase{"Over3001WithoutSeparator", 3001, false, false}),
    [](const ::testing::TestParamInfo<DirCase>& param) { return param.param.name; });

// Strings far longer than any path the system takes: nothing to find, nothing
// to make; the load gives the defaults and the save writes nothing.
TEST(HugeDirectoryStrings, LoadTheDefaultsAndSaveNothing) {
    SettingsDir base;
    base.WriteSettings(kStored);
    for (size_t length : {size_t{5000}, size_t{70000}, size_t{1} << 20}) {
        for (bool separator : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + " bytes" +
                         (separator ? " with a separator" : " without"));
            std::vector<std::string> made;
            const std::string dir =
                DirectoryString(base.path(), length, separator, false, &made);
            ASSERT_EQ(dir.size(), length);
            HostRun run = RowsOf(1, kTwoPixels);
            OnFreshThread([&] { RunFilterHere(run, dir); });
            EXPECT_EQ(run.result, 1);
            ASSERT_EQ(run.output.size(), 1u);
            EXPECT_EQ(run.output[0], kTwoPixelsNoised);
            OptionWithOk(dir);
            EXPECT_EQ(Listing(base.path()), std::vector<std::string>{"qz_noise.dat"});
            bool exists = false;
            EXPECT_EQ(Hex(base.Read("qz_noise.dat", &exists)), Hex(kStored));
        }
    }
}

// ---- A settings file that another process holds open for writing ---------------

struct HolderCase {
    const char* name;
    DWORD share;  // what the holder lets others do
    bool saved;   // OK saves: the holder shares writing or deletion
};
void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.name; }

// This program once more, as the holder, with the file open until Release.
class Holder {
public:
    Holder(const std::string& path, DWORD share) {
        static int serial = 0;
        const std::string tag =
            std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
        const std::string ready_name = "qz-noise-held-" + tag;
        const std::string release_name = "qz-noise-release-" + tag;
        ready_ = CreateEventA(nullptr, TRUE, FALSE, ready_name.c_str());
        release_ = CreateEventA(nullptr, TRUE, FALSE, release_name.c_str());
        char program[MAX_PATH];
        GetModuleFileNameA(nullptr, program, MAX_PATH);
        std::string line = std::string("\"") + program + "\" " + kHoldMark +
                           std::to_string(share) + " " + ready_name + " " + release_name + " " +
                           path;
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessA(program, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process)) {
            return;
        }
        CloseHandle(process.hThread);
        process_ = process.hProcess;
        const HANDLE either[2] = {ready_, process_};
        held_ = WaitForMultipleObjects(2, either, FALSE, 60000) == WAIT_OBJECT_0;
    }
    ~Holder() {
        Release();
        CloseHandle(ready_);
        CloseHandle(release_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool held() const { return held_; }
    // Lets the file go and waits for the holder to end; its exit code.
    DWORD Release() {
        if (process_ == nullptr) return exit_code_;
        SetEvent(release_);
        WaitForSingleObject(process_, 60000);
        GetExitCodeProcess(process_, &exit_code_);
        CloseHandle(process_);
        process_ = nullptr;
        return exit_code_;
    }

private:
    HANDLE ready_ = nullptr;
    HANDLE release_ = nullptr;
    HANDLE process_ = nullptr;
    bool held_ = false;
    DWORD exit_code_ = 99;
};

class HeldByAnotherProcess : public ::testing::TestWithParam<HolderCase> {};

// The load cannot have the file and takes the defaults. OK saves them where
// the holder lets others write the file (in place, as the legacy functions
// would) or delete it (the file is replaced), and nowhere else.
TEST_P(HeldByAnotherProcess, LoadGivesTheDefaultsAndOkSavesWhereTheHolderAllows) {
    const HolderCase& c = GetParam();
    SettingsDir dir;
    dir.WriteSettings(kStored);
    {
        Holder holder(dir.file(), c.share);
        ASSERT_TRUE(holder.held()) << "the holder did not get the file open";
        EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), kTwoPixelsNoised)
            << "a file open for writing elsewhere was loaded";
        OptionWithOk(dir.path());
        EXPECT_EQ(holder.Release(), 0u) << "the holder's exit code";
    }
    const Bytes saved = c.saved ? SavedByOk(50, 0) : kStored;
    bool exists = false;
    EXPECT_EQ(Hex(dir.Read("qz_noise.dat", &exists)), Hex(saved));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"qz_noise.dat"});

    // Once the holder has gone, the file loads and saves again.
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), c.saved ? kTwoPixelsNoised : kTwoPixels);
    OptionWithOk(dir.path());
    EXPECT_EQ(Hex(dir.Read("qz_noise.dat", &exists)), Hex(c.saved ? saved : kStoredThenOk));
}

INSTANTIATE_TEST_SUITE_P(
    Shares, HeldByAnotherProcess,
    ::testing::Values(HolderCase{"SharingNothing", 0, false},
                      HolderCase{"SharingReading", FILE_SHARE_READ, false},
                      HolderCase{"SharingReadingAndWriting", FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 true},
                      HolderCase{"SharingAllAndDeletion",
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true}),
    [](const ::testing::TestParamInfo<HolderCase>& param) { return param.param.name; });

// ---- A settings file that cannot be rewritten -----------------------------------

// A read-only file loads, but cannot be cut to length 0: a save leaves it as
// it was, read-only still, and leaves nothing beside it.
TEST(UnreplaceableFile, ReadOnlyFileLoadsAndOkLeavesIt) {
    SettingsDir dir;
    dir.WriteSettings(kStored);
    ASSERT_TRUE(SetFileAttributesA(dir.file().c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), kTwoPixels);
    OptionWithOk(dir.path());
    EXPECT_TRUE(GetFileAttributesA(dir.file().c_str()) & FILE_ATTRIBUTE_READONLY);
    SetFileAttributesA(dir.file().c_str(), FILE_ATTRIBUTE_NORMAL);
    bool exists = false;
    EXPECT_EQ(Hex(dir.Read("qz_noise.dat", &exists)), Hex(kStored));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"qz_noise.dat"});
}

// A directory under the file's name: nothing to load, nothing to replace.
TEST(UnreplaceableFile, DirectoryInItsPlaceGivesTheDefaultsAndOkLeavesIt) {
    SettingsDir dir;
    ASSERT_TRUE(CreateDirectoryA(dir.file().c_str(), nullptr));
    EXPECT_EQ(TwoPixelRunOnFreshThread(dir.path()), kTwoPixelsNoised);
    OptionWithOk(dir.path());
    const DWORD attributes = GetFileAttributesA(dir.file().c_str());
    RemoveDirectoryA(dir.file().c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{});
}

// ---- A host that watches every byte it is handed -------------------------------

// One run with callbacks that check what the module hands them against the
// block that GlobalHandle and GlobalSize report for the address: every byte
// from 3 x first x to 3 x last x + 2 must lie among the row's bytes, and the
// 100 bytes behind them must stay as the reader left them. The host may
// change its record before the row's pixels (in the reader or on a progress
// message) and after them (in the writer).
struct WatchedRun {
    HostImageInfo info = {};
    using Change = std::function<void(int32_t row, HostImageInfo& info)>;
    Change in_reader, in_progress, in_writer;

    int32_t result = -1;
    int64_t reads = 0;
    int64_t writes = 0;
    int64_t completions = 0;
    std::vector<std::pair<int32_t, int32_t>> percents;  // (row, percent)
    int64_t fault_count = 0;
    std::vector<std::string> faults;  // the first few

    // The buffer as the first callback found it.
    uint8_t* buffer = nullptr;
    int64_t block_size = 0;
    int64_t row_bytes = 0;  // 3 x the width the run started with, or 0
    Bytes slack;            // what the reader left behind the row's bytes
};
WatchedRun* g_watched = nullptr;

void Fault(WatchedRun& run, const char* format, ...) {
    ++run.fault_count;
    if (run.faults.size() >= 8) return;
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    run.faults.push_back(text);
}

uint8_t* Slack(WatchedRun& run) { return run.buffer + run.row_bytes; }
size_t SlackSize(const WatchedRun& run) {
    return static_cast<size_t>(run.block_size - run.row_bytes);
}

void CheckHanded(WatchedRun& run, const char* who, int32_t row, int32_t first_x, int32_t last_x,
                 uint8_t* buffer, int32_t fifth) {
    if (run.completions != 0) Fault(run, "%s of row %d after the completion message", who, row);
    if (run.buffer == nullptr) {
        run.buffer = buffer;
        const HGLOBAL block = GlobalHandle(buffer);
        run.block_size = block != nullptr ? static_cast<int64_t>(GlobalSize(block)) : 0;
        if (GlobalLock(block) != buffer) Fault(run, "the buffer is not the block's start");
        GlobalUnlock(block);
        run.row_bytes = std::min(std::max<int64_t>(0, 3 * int64_t{run.info.width}),
                                 std::max<int64_t>(0, run.block_size - 100));
    } else if (buffer != run.buffer) {
        Fault(run, "%s of row %d hands another buffer", who, row);
        return;
    }
    if (first_x != 0 || fifth != -1) {
        Fault(run, "%s of row %d: first x %d, fifth %d", who, row, first_x, fifth);
    }
    if (last_x >= first_x) {
        const int64_t begin = 3 * int64_t{first_x};
        const int64_t end = 3 * (int64_t{last_x} + 1);
        if (begin < 0 || end > run.row_bytes) {
            Fault(run, "%s of row %d hands bytes %lld..%lld; the block holds %lld, row bytes %lld",
                  who, row, static_cast<long long>(begin), static_cast<long long>(end - 1),
                  static_cast<long long>(run.block_size), static_cast<long long>(run.row_bytes));
        }
    }
}

int32_t WatchedRead(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer,
                    int32_t fifth) {
    WatchedRun& run = *g_watched;
    CheckHanded(run, "read", row, first_x, last_x, buffer, fifth);
    if (row != run.writes || run.reads != run.writes) {
        Fault(run, "read of row %d after %lld reads and %lld writes", row,
              static_cast<long long>(run.reads), static_cast<long long>(run.writes));
    }
    ++run.reads;
    if (run.reads == 1) {
        run.slack.resize(SlackSize(run));
        for (size_t k = 0; k < run.slack.size(); ++k) run.slack[k] = static_cast<uint8_t>(0xA0 ^ k);
        std::memcpy(Slack(run), run.slack.data(), run.slack.size());
    }
    // The row's bytes, as far as the row has them.
    const int64_t end = std::min(3 * (int64_t{last_x} + 1), run.row_bytes);
    for (int64_t k = 0; k < end; ++k) buffer[k] = static_cast<uint8_t>(row * 7 + k);
    if (run.in_reader) run.in_reader(row, run.info);
    return 1;
}

int32_t WatchedWrite(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer,
                     int32_t fifth) {
    WatchedRun& run = *g_watched;
    CheckHanded(run, "write", row, first_x, last_x, buffer, fifth);
    if (row != run.writes || run.reads != run.writes + 1) {
        Fault(run, "write of row %d after %lld reads and %lld writes", row,
              static_cast<long long>(run.reads), static_cast<long long>(run.writes));
    }
    ++run.writes;
    if (buffer == run.buffer && std::memcmp(Slack(run), run.slack.data(), run.slack.size()) != 0) {
        Fault(run, "row %d: the bytes behind the row were changed", row);
        std::memcpy(Slack(run), run.slack.data(), run.slack.size());
    }
    if (run.in_writer) run.in_writer(row, run.info);
    return 1;
}

LRESULT CALLBACK WatchedWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_USER || g_watched == nullptr) {
        return DefWindowProcA(window, message, wparam, lparam);
    }
    WatchedRun& run = *g_watched;
    const int32_t row = static_cast<int32_t>(run.reads - 1);
    if (run.completions != 0) Fault(run, "a message after the completion message");
    if (wparam == 3) {
        const int32_t percent = static_cast<int32_t>(lparam);
        if (lparam < 0 || lparam > 99) {
            Fault(run, "row %d: progress %lld", row, static_cast<long long>(lparam));
        }
        if (run.reads != run.writes + 1 || row % 10 != 0) Fault(run, "progress on row %d", row);
        run.percents.emplace_back(row, percent);
        if (run.in_progress) run.in_progress(row, run.info);
    } else if (wparam == 0 && lparam == 0) {
        ++run.completions;
    } else {
        Fault(run, "message (%llu, %lld)", static_cast<unsigned long long>(wparam),
              static_cast<long long>(lparam));
    }
    return 0;
}

void RunWatched(WatchedRun& run, const std::string& settings_dir) {
    static const bool registered = [] {
        WNDCLASSA window_class = {};
        window_class.lpfnWndProc = WatchedWindowProc;
        window_class.hInstance = GetModuleHandleA(nullptr);
        window_class.lpszClassName = "QzNoiseWatchedProgress";
        return RegisterClassA(&window_class) != 0;
    }();
    ASSERT_TRUE(registered);
    const HWND window = CreateWindowA("QzNoiseWatchedProgress", "progress", WS_OVERLAPPEDWINDOW,
                                      0, 0, 100, 100, nullptr, nullptr, GetModuleHandleA(nullptr),
                                      nullptr);
    ASSERT_NE(window, nullptr);
    HostRowFn reader = WatchedRead;
    HostRowFn writer = WatchedWrite;
    g_watched = &run;
    run.result = ProcExport()(window, &run.info, &writer, &reader, settings_dir.c_str());
    g_watched = nullptr;
    DestroyWindow(window);
}

std::string Faults(const WatchedRun& run) {
    std::string text = std::to_string(run.fault_count) + " faults:";
    for (const std::string& fault : run.faults) text += "\n  " + fault;
    return text;
}

// ---- Widths and heights at the ends of 32 bits ---------------------------------

// How a run that asks for no row ends.
enum class Ending {
    kCompletion,          // 1, and the completion message alone
    kNothing,             // 0, and not one callback or message
    kCompletionOrNothing  // either: the system may refuse the block
};

struct LimitCase {
    const char* name;
    int32_t width;
    int32_t height;
    Ending ending;
};
void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name << " (width " << c.width << ", height " << c.height << ")";
}

class NoRows : public ::testing::TestWithParam<LimitCase> {};

// No row is asked for and no progress is told, however many rows the host
// claims; the buffer decides whether the run completes.
TEST_P(NoRows, NoCallbackAndTheEndingTheBufferAllows) {
    const LimitCase& c = GetParam();
    SettingsDir dir;
    WatchedRun run;
    run.info = {c.width, c.height, {}};
    RunWatched(run, dir.path());
    EXPECT_EQ(run.reads + run.writes, 0);
    EXPECT_TRUE(run.percents.empty());
    EXPECT_EQ(run.fault_count, 0) << Faults(run);
    Ending ending = c.ending;
    if (ending == Ending::kCompletionOrNothing) {
        RecordProperty("block", run.result == 1 ? "allocated" : "refused");
        ending = run.result == 1 ? Ending::kCompletion : Ending::kNothing;
    }
    if (ending == Ending::kCompletion) {
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.completions, 1);
    } else {
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.completions, 0);
    }
}

// 3 x 715827849 + 100 = 2147483647 just fits: a block of 2 GiB, which the
// system may refuse. No buffer of a positive 32-bit size: nothing at all. A
// height of 0 or below with a buffer: the completion message alone.
INSTANTIATE_TEST_SUITE_P(
    Limits, NoRows,
    ::testing::Values(
        LimitCase{"LargestWidthHeight0", 715827849, 0, Ending::kCompletionOrNothing},
        LimitCase{"LargestWidthHeightMinus1", 715827849, -1, Ending::kCompletionOrNothing},
        LimitCase{"LargestWidthHeightInt32Min", 715827849, INT32_MIN,
                  Ending::kCompletionOrNothing},
        LimitCase{"JustTooWideHeight0", 715827850, 0, Ending::kNothing},
        LimitCase{"JustTooWideHeightInt32Max", 715827850, INT32_MAX, Ending::kNothing},
        LimitCase{"WidestHeightInt32Max", INT32_MAX, INT32_MAX, Ending::kNothing},
        LimitCase{"Minus34HeightInt32Max", -34, INT32_MAX, Ending::kNothing},
        LimitCase{"Int32MinHeightInt32Min", INT32_MIN, INT32_MIN, Ending::kNothing},
        LimitCase{"Int32MinHeightInt32Max", INT32_MIN, INT32_MAX, Ending::kNothing},
        LimitCase{"Width0HeightInt32Min", 0, INT32_MIN, Ending::kCompletion},
        LimitCase{"Width0HeightMinus1", 0, -1, Ending::kCompletion},
        LimitCase{"WidthMinus33HeightInt32Min", -33, INT32_MIN, Ending::kCompletion},
        LimitCase{"Width5HeightInt32Min", 5, INT32_MIN, Ending::kCompletion}),
    [](const ::testing::TestParamInfo<LimitCase>& param) { return param.param.name; });

// Height INT32_MAX with no pixels, ended by the host past the row where
// row x 100 leaves 32 bits: 21474840 is the first tenth row whose share,
// 2147484000 / 2147483647, is 1 percent. Every percentage must be the true
// quotient, never a wrapped one.
TEST(TallestImage, PercentagesPastThe32BitProductAreTheTrueQuotient) {
    constexpr int32_t kLastRow = 21474850;
    SettingsDir dir;
    WatchedRun run;
    run.info = {0, INT32_MAX, {}};
    run.in_writer = [](int32_t row, HostImageInfo& info) {
        if (row == kLastRow) info.height = 0;
    };
    RunWatched(run, dir.path());
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.reads, int64_t{kLastRow} + 1);
    EXPECT_EQ(run.writes, int64_t{kLastRow} + 1);
    EXPECT_EQ(run.completions, 1);
    EXPECT_EQ(run.fault_count, 0) << Faults(run);
    ASSERT_EQ(run.percents.size(), size_t{kLastRow / 10 + 1});
    int64_t wrong = 0;
    for (const auto& [row, percent] : run.percents) {
        const int64_t expected = int64_t{row} * 100 / INT32_MAX;
        if (percent != expected && wrong++ < 5) {
            ADD_FAILURE() << "row " << row << ": " << percent << "%, not " << expected << "%";
        }
    }
    EXPECT_EQ(wrong, 0);
    ASSERT_GE(run.percents.size(), size_t{2147485});
    EXPECT_EQ(run.percents[2147483], std::make_pair(21474830, 0));
    EXPECT_EQ(run.percents[2147484], std::make_pair(21474840, 1));
}

// ---- A host that changes its image record during the run -----------------------

struct ChangeCase {
    const char* name;
    int32_t width;   // at the start
    int32_t height;  // at the start
    WatchedRun::Change in_reader, in_progress, in_writer;
};
void PrintTo(const ChangeCase& c, std::ostream* out) {
    *out << c.name << " (starting at width " << c.width << ", height " << c.height << ")";
}

WatchedRun::Change WidthFromRow(int32_t from, int32_t width) {
    return [=](int32_t row, HostImageInfo& info) {
        if (row >= from) info.width = width;
    };
}
WatchedRun::Change HeightAtRow(int32_t at, int32_t height) {
    return [=](int32_t row, HostImageInfo& info) {
        if (row == at) info.height = height;
    };
}

class ChangingRecord : public ::testing::TestWithParam<ChangeCase> {};

// Whatever the record says along the way, the callbacks are handed only the
// buffer's own bytes, the bytes behind the row stay, the rows go in order,
// every progress message carries 0 to 99, and the run ends with one
// completion message and 1.
TEST_P(ChangingRecord, EveryByteHandedLiesInTheRowBuffer) {
    const ChangeCase& c = GetParam();
    SettingsDir dir;
    WatchedRun run;
    run.info = {c.width, c.height, {}};
    run.in_reader = c.in_reader;
    run.in_progress = c.in_progress;
    run.in_writer = c.in_writer;
    RunWatched(run, dir.path());
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.completions, 1);
    EXPECT_EQ(run.reads, run.writes);
    EXPECT_GT(run.reads, 0);
    EXPECT_EQ(run.block_size, 3 * int64_t{c.width} + 100) << "the block as GlobalSize has it";
    EXPECT_EQ(run.fault_count, 0) << Faults(run);
}

// Rows grow: 1 beyond the buffer, to 715827850 (too wide for any buffer) and
// to INT32_MAX. They shrink: to -1, -34 and INT32_MIN, where last x = width - 1
// has no 32-bit value. Each at three points of a row: in the reader, before
// the pixels; on a progress message, between the read and the pixels; in the
// writer, before the next row is read.
const ChangeCase kChangeCases[] = {
    {"ReaderWidensByOne", 4, 12, WidthFromRow(1, 5), {}, {}},
    {"ReaderWidensTo715827850", 4, 12, WidthFromRow(1, 715827850), {}, {}},
    {"ReaderWidensToInt32Max", 4, 12, WidthFromRow(0, INT32_MAX), {}, {}},
    {"ProgressWidensToInt32Max", 4, 25, {}, WidthFromRow(10, INT32_MAX), {}},
    {"WriterWidensToInt32Max", 4, 12, {}, {}, WidthFromRow(0, INT32_MAX)},
    {"ReaderNarrowsToMinus1", 4, 12, WidthFromRow(2, -1), {}, {}},
    {"ReaderNarrowsToMinus34", 4, 12, WidthFromRow(2, -34), {}, {}},
    {"ReaderNarrowsToInt32Min", 4, 12, WidthFromRow(0, INT32_MIN), {}, {}},
    {"ProgressNarrowsToInt32Min", 4, 25, {}, WidthFromRow(0, INT32_MIN), {}},
    {"WriterNarrowsToInt32Min", 4, 12, {}, {}, WidthFromRow(0, INT32_MIN)},
    {"WidthSwingsEveryRow",
     6,
     40,
     [](int32_t row, HostImageInfo& info) {
         const int32_t widths[] = {INT32_MAX, INT32_MIN, -34, 0, 1000, 7, -1, 715827849};
         info.width = widths[row % 8];
     },
     [](int32_t row, HostImageInfo& info) { info.width = row % 20 == 0 ? INT32_MIN : INT32_MAX; },
     [](int32_t row, HostImageInfo& info) { info.width = row % 3 == 0 ? 3 : -35; }},
    {"StartsAt0ThenWidens", 0, 12, WidthFromRow(0, INT32_MAX), WidthFromRow(0, 100), {}},
    {"StartsAtMinus33ThenWidens", -33, 12, WidthFromRow(0, INT32_MAX), {}, WidthFromRow(0, 10)},
    {"StartsAtMinus1ThenWidens", -1, 12, {}, WidthFromRow(0, 1), WidthFromRow(0, 50)},
    // Heights that make the share of rows done meaningless: the row beyond a
    // new height of 1, a height of 0 or below as divisor.
    {"HeightDropsTo1OnRow10", 3, 30, HeightAtRow(10, 1), {}, {}},
    {"HeightDropsTo0OnRow10", 3, 30, HeightAtRow(10, 0), {}, {}},
    {"HeightMinus1OnRow20", 3, 30, HeightAtRow(20, -1), {}, {}},
    {"HeightInt32MinOnRow10", 3, 30, HeightAtRow(10, INT32_MIN), {}, {}},
    {"HeightInt32MinOnAProgressMessage", 3, 30, {}, HeightAtRow(10, INT32_MIN), {}},
    {"HeightGrowsThenEnds",
     3,
     5,
     [](int32_t row, HostImageInfo& info) {
         if (row == 2) info.height = INT32_MAX;
         if (row == 35) info.height = 1;
     },
     {},
     {}},
    {"HeightAndWidthTogether",
     5,
     20,
     [](int32_t row, HostImageInfo& info) {
         info.width = row % 2 ? INT32_MAX : INT32_MIN;
         info.height = row < 15 ? INT32_MIN + row : 0;
     },
     {},
     HeightAtRow(0, 40)},
};

INSTANTIATE_TEST_SUITE_P(
    Hosts, ChangingRecord, ::testing::ValuesIn(kChangeCases),
    [](const ::testing::TestParamInfo<ChangeCase>& param) { return param.param.name; });

}  // namespace
