// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "settings.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = std::string(pattern) + "/";
        file_ = dir_ + kSettingsFileName;
        g_noise_settings = NoiseSettings{0, 0};  // as when the module is loaded
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Write(const Bytes& bytes) const {
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes Read() const {
        std::ifstream in(file_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        return names;
    }

    std::string dir_, file_;
};

TEST_F(SettingsFile, NoFileGivesDefaultsAndCreatesNothing) {
    g_noise_settings = NoiseSettings{7, 9};
    EXPECT_EQ(LoadSettings(dir_.c_str()), 1);
    EXPECT_EQ(g_noise_settings.strength, 50);
    EXPECT_EQ(g_noise_settings.mode, 0);
    EXPECT_TRUE(Entries().empty());
}

struct LoadCase {
    const char* name;
    Bytes file;
    NoiseSettings before, after;
};

TEST_F(SettingsFile, LoadTakesTheBytesAsTheyAre) {
    const LoadCase cases[] = {
        {"strength 10 mode 1", {0x0A, 0, 0, 0, 1, 0, 0, 0}, {0, 0}, {10, 1}},
        {"unvalidated 1000 and 7", {0xE8, 0x03, 0, 0, 7, 0, 0, 0}, {0, 0}, {1000, 7}},
        {"negative strength", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, {0, 0}, {-1, 0}},
        {"4 bytes after module load", {0x14, 0, 0, 0}, {0, 0}, {20, 0}},
        {"4 bytes keep the old mode", {0x14, 0, 0, 0}, {50, 1}, {20, 1}},
        {"empty file after module load", {}, {0, 0}, {0, 0}},
        {"12 bytes: first 8 used", {0x21, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9}, {0, 0}, {33, 1}},
        {"extremes", {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}, {0, 0}, {INT32_MIN, INT32_MAX}},
    };
    for (const LoadCase& c : cases) {
        Write(c.file);
        g_noise_settings = c.before;
        EXPECT_EQ(LoadSettings(dir_.c_str()), 1) << c.name;
        EXPECT_EQ(g_noise_settings.strength, c.after.strength) << c.name;
        EXPECT_EQ(g_noise_settings.mode, c.after.mode) << c.name;
        EXPECT_EQ(Read(), c.file) << c.name << ": the load never writes";
    }
}

// Whatever stands at the file's name loads as the module's Windows open and
// read treat it: what cannot be opened as a file (a directory, a socket, a
// dangling link) gives the defaults; a FIFO or a device opens, and supplies
// the bytes it has without waiting for a writer, the others keeping theirs.
TEST_F(SettingsFile, EntriesThatAreNoPlainFileLoadAsTheModuleDoes) {
    struct EntryCase {
        const char* name;
        void (*make)(const std::string& path);
        NoiseSettings after;  // from {7, 9}
    };
    const EntryCase cases[] = {
        {"directory", [](const std::string& p) { fs::create_directory(p); }, {50, 0}},
        {"link to a directory",
         [](const std::string& p) {
             fs::create_directory(p + ".real");
             fs::create_symlink(p + ".real", p);
         },
         {50, 0}},
        {"dangling link", [](const std::string& p) { fs::create_symlink(p + ".gone", p); }, {50, 0}},
        {"socket",
         [](const std::string& p) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             close(fd);
         },
         {50, 0}},
        {"FIFO without a writer", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         {7, 9}},
        {"link to /dev/null", [](const std::string& p) { fs::create_symlink("/dev/null", p); }, {7, 9}},
        {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, {0, 0}},
    };
    for (const EntryCase& c : cases) {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        c.make(file_);
        g_noise_settings = NoiseSettings{7, 9};
        alarm(20);  // a load that waits for a writer would wait for ever
        EXPECT_EQ(LoadSettings(dir_.c_str()), 1) << c.name;
        alarm(0);
        EXPECT_EQ(g_noise_settings.strength, c.after.strength) << c.name;
        EXPECT_EQ(g_noise_settings.mode, c.after.mode) << c.name;
    }

    // A FIFO whose writer is there but silent: nothing to read, no wait.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    const int reader = open(file_.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(file_.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    g_noise_settings = NoiseSettings{7, 9};
    alarm(20);
    EXPECT_EQ(LoadSettings(dir_.c_str()), 1);
    alarm(0);
    EXPECT_EQ(g_noise_settings.strength, 7);
    EXPECT_EQ(g_noise_settings.mode, 9);
    close(writer);
    close(reader);
}

// Another record than the module's is filled the same way, and the module's
// is left alone.
TEST_F(SettingsFile, LoadIntoARecordOfOnesOwn) {
    Write({0x14, 0, 0, 0});
    g_noise_settings = NoiseSettings{3, 4};
    NoiseSettings mine{0, 1};
    EXPECT_EQ(LoadSettingsInto(dir_.c_str(), &mine), 1);
    EXPECT_EQ(mine.strength, 20);
    EXPECT_EQ(mine.mode, 1);
    fs::remove(file_);
    EXPECT_EQ(LoadSettingsInto(dir_.c_str(), &mine), 1);
    EXPECT_EQ(mine.strength, 50);
    EXPECT_EQ(mine.mode, 0);
    EXPECT_EQ(g_noise_settings.strength, 3);
    EXPECT_EQ(g_noise_settings.mode, 4);
}

TEST_F(SettingsFile, SaveWritesExactlyTheRecordsEightBytes) {
    Write({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    g_noise_settings = NoiseSettings{100, 0};
    EXPECT_EQ(SaveSettings(dir_.c_str()), 1);
    EXPECT_EQ(Read(), (Bytes{0x64, 0, 0, 0, 0, 0, 0, 0}));
    g_noise_settings = NoiseSettings{50, 1};
    EXPECT_EQ(SaveSettings(dir_.c_str()), 1);
    EXPECT_EQ(Read(), (Bytes{0x32, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(Entries(), std::vector<std::string>{kSettingsFileName}) << "no temporary left";
    g_noise_settings = NoiseSettings{};
    LoadSettings(dir_.c_str());
    EXPECT_EQ(g_noise_settings.strength, 50);
    EXPECT_EQ(g_noise_settings.mode, 1);
}

TEST_F(SettingsFile, SaveIntoAMissingDirectoryFailsAndCreatesNothing) {
    const std::string missing = dir_ + "missing/";
    g_noise_settings = NoiseSettings{10, 1};
    EXPECT_EQ(SaveSettings(missing.c_str()), 0);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(Entries().empty());
}

// A write that stops short (here: a file size limit of 4 bytes) must not
// report success nor leave the old settings cut to nothing.
TEST_F(SettingsFile, ShortWriteKeepsThePreviousFile) {
    const Bytes old = {0x0A, 0, 0, 0, 1, 0, 0, 0};
    Write(old);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        g_noise_settings = NoiseSettings{99, 0};
        _exit(SaveSettings(dir_.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the short save reported success";
    EXPECT_EQ(Read(), old);
    EXPECT_EQ(Entries(), std::vector<std::string>{kSettingsFileName}) << "no temporary left";
}

// While a load reads the file, others may read it but not write it; here
// another opener that holds the write side makes the load use the defaults,
// and a reader does not get in its way.
TEST_F(SettingsFile, OthersMayReadButNotWrite) {
    Write({0x0A, 0, 0, 0, 1, 0, 0, 0});
    const int other = open(file_.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);

    ASSERT_EQ(flock(other, LOCK_SH), 0);
    LoadSettings(dir_.c_str());
    EXPECT_EQ(g_noise_settings.strength, 10) << "a reader must not block the load";
    g_noise_settings = NoiseSettings{77, 0};
    EXPECT_EQ(SaveSettings(dir_.c_str()), 0) << "the save must not replace a file being read";
    EXPECT_EQ(Read(), (Bytes{0x0A, 0, 0, 0, 1, 0, 0, 0}));

    ASSERT_EQ(flock(other, LOCK_EX), 0);
    LoadSettings(dir_.c_str());
    EXPECT_EQ(g_noise_settings.strength, 50) << "a writer's file cannot be opened for the load";
    EXPECT_EQ(g_noise_settings.mode, 0);
    close(other);
    EXPECT_EQ(Entries(), std::vector<std::string>{kSettingsFileName});
}

// Whatever stands at qz_noise.dat.new is someone else's: a link is not
// followed, nothing is removed, and the save goes on under another name.
TEST_F(SettingsFile, PlantedSideFileIsLeftAloneAndTheSaveGoesOn) {
    const std::string side = file_ + ".new";
    const std::string victim = dir_ + "victim";
    const Bytes planted = {'p', 'l', 'a', 'n', 't', 'e', 'd'};
    std::ofstream(victim, std::ios::binary).write("planted", 7);
    ASSERT_EQ(symlink(victim.c_str(), side.c_str()), 0);
    for (int round = 0; round < 2; ++round) {  // without a settings file, then over it
        g_noise_settings = NoiseSettings{77, 0};
        EXPECT_EQ(SaveSettings(dir_.c_str()), 1) << round;
        EXPECT_EQ(Read(), (Bytes{0x4D, 0, 0, 0, 0, 0, 0, 0})) << round;
        EXPECT_TRUE(fs::is_symlink(side)) << round;
        std::ifstream in(victim, std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), planted) << round;
        EXPECT_EQ(Entries().size(), 3u) << round;
    }
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// qz_noise.dat a symbolic link to a file beside it or in another folder: the
// save writes that file, and the link and every other name stay as they were.
TEST_F(SettingsFile, LinkedSettingsFileIsWrittenThroughAndStaysALink) {
    char pattern[] = "/tmp/qz-settings-other-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string other = std::string(pattern) + "/";
    for (const std::string& target : {dir_ + "real.dat", other + "real.dat"}) {
        SCOPED_TRACE(target);
        std::ofstream(target, std::ios::binary).write("\x0A\0\0\0\1\0\0\0", 8);
        ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
        for (int round = 0; round < 2; ++round) {
            g_noise_settings = NoiseSettings{77, round};
            EXPECT_EQ(SaveSettings(dir_.c_str()), 1);
            EXPECT_TRUE(fs::is_symlink(file_)) << "the link was replaced, round " << round;
            EXPECT_EQ(ReadFile(target), (Bytes{0x4D, 0, 0, 0, static_cast<uint8_t>(round), 0, 0, 0}));
        }
        fs::remove(file_);
        fs::remove(target);
        EXPECT_TRUE(Entries().empty());
        EXPECT_TRUE(fs::is_empty(other));
    }
    fs::remove_all(other);
}

// A folder that takes new names but lets none be removed or renamed
// (chattr +a): saves with no file and over it leave nothing beside it.
TEST_F(SettingsFile, AppendOnlyFolderIsSavedWithNothingBeside) {
    const auto set_append_only = [this](bool on) {
        const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) close(fd);
        return done;
    };
    if (!set_append_only(true)) GTEST_SKIP() << "chattr +a is refused here (file system or user)";
    for (int round = 0; round < 3; ++round) {
        g_noise_settings = NoiseSettings{round + 1, 1};
        EXPECT_EQ(SaveSettings(dir_.c_str()), 1) << "round " << round;
        EXPECT_EQ(Read(), (Bytes{static_cast<uint8_t>(round + 1), 0, 0, 0, 1, 0, 0, 0}));
    }
    const std::vector<std::string> entries = Entries();
    set_append_only(false);
    EXPECT_EQ(entries, std::vector<std::string>{kSettingsFileName});
}

TEST(SettingsPath, FileNameIsAppendedAsItStands) {
    struct PathCase {
        std::string dir;
        std::string path;
    };
    const PathCase cases[] = {
        {"D:\\work\\", "D:\\work\\qz_noise.dat"},
        {"D:\\work", "D:\\workqz_noise.dat"},
        {"", "qz_noise.dat"},
        {"/tmp/x/", "/tmp/x/qz_noise.dat"},
        {std::string(243, 'a'), std::string(243, 'a') + "qz_noise.dat"},
    };
    for (const PathCase& c : cases) {
        char path[kSettingsPathSize];
        EXPECT_TRUE(BuildSettingsPath(c.dir.c_str(), path)) << c.dir;
        EXPECT_EQ(std::string(path), c.path);
    }
    EXPECT_EQ(std::string(cases[4].path).size(), 255u);
}

// A directory string that cannot fit the path buffer with the file name:
// nothing is written beyond the buffer, the load uses the defaults and the
// save fails without touching any file.
TEST(SettingsPath, TooLongDirectoryLoadsDefaultsAndDoesNotSave) {
    for (size_t length : {244u, 300u, 5000u}) {
        const std::string dir(length, 'd');
        char path[kSettingsPathSize + 4];
        std::memset(path, 0x5A, sizeof path);
        EXPECT_FALSE(BuildSettingsPath(dir.c_str(), reinterpret_cast<char(&)[kSettingsPathSize]>(path)));
        for (size_t i = kSettingsPathSize; i < sizeof path; ++i) EXPECT_EQ(path[i], 0x5A);
        g_noise_settings = NoiseSettings{3, 4};
        EXPECT_EQ(LoadSettings(dir.c_str()), 1);
        EXPECT_EQ(g_noise_settings.strength, 50);
        EXPECT_EQ(g_noise_settings.mode, 0);
        EXPECT_EQ(SaveSettings(dir.c_str()), 0);
    }
}

}  // namespace
