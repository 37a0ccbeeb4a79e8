// SPDX-License-Identifier: MIT
// qz-noise never loses a file: the input is only read, an output is replaced
// whole or not at all, and nothing is left behind when a run is stopped by a
// signal or a full disk; images whose header asks for too much are refused
// before their memory is taken.
//
// Each case runs the real binary. The limits a user's shell or a small disk
// would impose are set in the child before it starts; signals are real ones,
// sent at the moment inotify shows the run is at the stage under test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "jpeg_fixtures.h"
#include "run_image.h"
#include "run_tool.h"
#include "tool_test_util.h"

namespace fs = std::filesystem;

namespace {

// A file as it stands: its bytes and the identity and times rename or an
// in-place write would change.
struct FileState {
    std::vector<uint8_t> bytes;
    ino_t inode = 0;
    mode_t mode = 0;
    int64_t mtime_ns = 0;
};

FileState StateOf(const std::string& path) {
    FileState state;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return state;
    state.bytes = FileBytes(path);
    state.inode = st.st_ino;
    state.mode = st.st_mode;
    state.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return state;
}

void ExpectUnchanged(const FileState& before, const std::string& path) {
    const FileState now = StateOf(path);
    EXPECT_TRUE(now.bytes == before.bytes) << path << ": contents changed";
    EXPECT_EQ(now.inode, before.inode) << path << ": replaced";
    EXPECT_EQ(now.mode, before.mode) << path;
    EXPECT_EQ(now.mtime_ns, before.mtime_ns) << path << ": modified";
}

// A P6 file of the pattern picture, written directly: big pictures are
// cheaper to make this way than through an encoder.
std::vector<uint8_t> PpmBytes(const Image& image) {
    const std::string header =
        "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.reserve(bytes.size() + image.bgr.size());
    for (size_t i = 0; i < image.bgr.size(); i += 3) {
        bytes.push_back(image.bgr[i + 2]);
        bytes.push_back(image.bgr[i + 1]);
        bytes.push_back(image.bgr[i]);
    }
    return bytes;
}

// The filter's result for `image` at the tool's default settings.
Image Filtered(Image image) {
    EXPECT_EQ(RunFilterOnImage(&image, NoiseSettings{50, 0}, nullptr), 1);
    return image;
}

class RobustnessTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directories(TmpDir());
        setup_.set_tmpdir = true;
        setup_.tmpdir = TmpDir();
    }
    void TearDown() override {
        for (const std::string& dir : mounts_) umount2(dir.c_str(), MNT_DETACH);
        TempDirTest::TearDown();
    }

    // The tool's TMPDIR: a run, however it ends, leaves nothing there.
    std::string TmpDir() const { return root_ + "/tmp"; }

    // An old output the run must leave as it is: arbitrary bytes, an odd
    // mode and a time in the past, so that any rewrite shows.
    FileState PlantOldOutput(const std::string& path) {
        WriteBytes(path, {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't', '\n'});
        chmod(path.c_str(), 0640);
        const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        return StateOf(path);
    }

    // A tmpfs of `size` at `dir`, or false when this machine does not allow it.
    bool MountSmallDisk(const std::string& dir, const char* size) {
        fs::create_directories(dir);
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
        mounts_.push_back(dir);
        return true;
    }

    void ExpectNothingLeftBehind(const std::string& dir, const std::vector<std::string>& names) {
        EXPECT_EQ(Listing(dir), names) << dir;
        EXPECT_TRUE(Listing(TmpDir()).empty()) << "something left in TMPDIR " << TmpDir();
    }

    ToolSetup setup_;
    std::vector<std::string> mounts_;
};

// --- the input is only read --------------------------------------------------

TEST_F(RobustnessTest, SameFileAsInputAndOutputIsReplacedWholeOnSuccess) {
    const Image original = PatternImage(61, 37, false);
    WriteBytes(Path("photo.ppm"), PpmBytes(original));
    // A second name for the same file: were the output written in place,
    // this name would show the new bytes too.
    ASSERT_EQ(link(Path("photo.ppm").c_str(), Path("old.ppm").c_str()), 0);
    const FileState before = StateOf(Path("photo.ppm"));

    const ToolResult r = RunTool({Path("photo.ppm"), Path("photo.ppm")}, setup_);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    Image result;
    ASSERT_TRUE(Decode(FileBytes(Path("photo.ppm")), &result));
    EXPECT_EQ(result.bgr, Filtered(original).bgr);
    EXPECT_NE(StateOf(Path("photo.ppm")).inode, before.inode) << "written in place";
    ExpectUnchanged(before, Path("old.ppm"));
    ExpectNothingLeftBehind(root_, {"old.ppm", "photo.ppm", "tmp"});
}

// The output named by a hard link to the input: the input's name keeps the
// old picture.
TEST_F(RobustnessTest, OutputLinkedToTheInputLeavesTheInputAlone) {
    const Image original = PatternImage(20, 30, false);
    WriteBytes(Path("in.ppm"), PpmBytes(original));
    ASSERT_EQ(link(Path("in.ppm").c_str(), Path("out.ppm").c_str()), 0);
    const FileState before = StateOf(Path("in.ppm"));

    const ToolResult r = RunTool({Path("in.ppm"), Path("out.ppm")}, setup_);
    EXPECT_EQ(r.status, 0) << Describe(r);
    ExpectUnchanged(before, Path("in.ppm"));
    Image result;
    ASSERT_TRUE(Decode(FileBytes(Path("out.ppm")), &result));
    EXPECT_EQ(result.bgr, Filtered(original).bgr);
    ExpectNothingLeftBehind(root_, {"in.ppm", "out.ppm", "tmp"});
}

TEST_F(RobustnessTest, SameFileAsInputAndOutputIsUntouchedOnFailure) {
    std::vector<uint8_t> cut = PpmBytes(PatternImage(40, 40, false));
    cut.resize(cut.size() - 100);
    WriteBytes(Path("cut.ppm"), cut);
    WriteBytes(Path("photo.ppm"), PpmBytes(PatternImage(100, 100, false)));
    const FileState cut_before = StateOf(Path("cut.ppm"));
    const FileState photo_before = StateOf(Path("photo.ppm"));

    // The input cannot be read; then the output cannot be written whole.
    ExpectFileError(RunTool({Path("cut.ppm"), Path("cut.ppm")}, setup_), Path("cut.ppm"));
    ExpectUnchanged(cut_before, Path("cut.ppm"));
    ToolSetup small = setup_;
    small.file_size = 10000;
    ExpectFileError(RunTool({Path("photo.ppm"), Path("photo.ppm")}, small), Path("photo.ppm"));
    ExpectUnchanged(photo_before, Path("photo.ppm"));
    ExpectNothingLeftBehind(root_, {"cut.ppm", "photo.ppm", "tmp"});
}

// --- a run stopped by a signal -------------------------------------------------

// The stage of a run at which the signal is sent, each seen by inotify.
enum class Stage {
    kInputOpened,     // the input is opened, nothing written yet
    kInputRead,       // the input is closed: decoding and filtering
    kOutputBegun,     // the new output file is open beside the output
};

struct SignalCase {
    int signal;
    Stage stage;
};

std::string CaseName(const SignalCase& c) {
    const char* stage = c.stage == Stage::kInputOpened    ? "input opened"
                        : c.stage == Stage::kInputRead    ? "input read"
                                                          : "output begun";
    return std::string(strsignal(c.signal)) + " once the " + stage;
}

// Reads inotify events until `count` for names starting with `prefix` (any name
// when empty), or until nothing has happened for a minute.
bool AwaitEvent(int fd, const std::string& prefix, int count = 1) {
    alignas(inotify_event) char buffer[4096];
    // One read may carry several events (two outputs begun together): each
    // is counted, none dropped with the rest of the buffer.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = event->len > 0 ? event->name : "";
            if (name.compare(0, prefix.size(), prefix) == 0 && --count == 0) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Waits until process `pid` holds `count` new output files open in `dir`:
// named ones start with a dot, unnamed ones (O_TMPFILE) show in /proc as
// "DIR/#INODE (deleted)". Neither is ever seen by inotify as a creation in
// every case, but both are seen here; false after a minute.
bool AwaitOutputBegun(pid_t pid, const std::string& dir, int count = 1) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int waited = 0; waited < 60000; ++waited) {
        int seen = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fds, error)) {
            std::error_code link_error;
            const std::string target = fs::read_symlink(entry.path(), link_error).string();
            if (link_error || target.compare(0, dir.size() + 1, dir + "/") != 0) continue;
            const std::string name = target.substr(dir.size() + 1);
            if (name.find('/') == std::string::npos && (name[0] == '.' || name[0] == '#')) ++seen;
        }
        if (seen >= count) return true;
        if (kill(pid, 0) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(RobustnessTest, SignalDuringARunLeavesTheOldOutputAndNoTemporaries) {
    // Big enough that writing the output takes far longer than sending a
    // signal once its file appears; the signal is seen when write() returns.
    const Image big = PatternImage(4000, 3000, false);
    WriteBytes(Path("in.ppm"), PpmBytes(big));
    const std::vector<SignalCase> cases = {
        {SIGTERM, Stage::kInputOpened}, {SIGTERM, Stage::kInputRead},
        {SIGTERM, Stage::kOutputBegun}, {SIGINT, Stage::kInputOpened},
        {SIGINT, Stage::kInputRead},    {SIGINT, Stage::kOutputBegun},
        {SIGHUP, Stage::kInputOpened},  {SIGHUP, Stage::kInputRead},
        {SIGHUP, Stage::kOutputBegun},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(CaseName(c));
        const FileState old_output = PlantOldOutput(Path("out.bmp"));
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        std::string prefix;
        if (c.stage == Stage::kInputOpened) {
            ASSERT_GE(inotify_add_watch(watch, Path("in.ppm").c_str(), IN_OPEN), 0);
        } else if (c.stage == Stage::kInputRead) {
            ASSERT_GE(inotify_add_watch(watch, Path("in.ppm").c_str(), IN_CLOSE_NOWRITE), 0);
        }
        const ToolChild child = StartTool({Path("in.ppm"), Path("out.bmp")}, setup_);
        const bool seen = c.stage == Stage::kOutputBegun ? AwaitOutputBegun(child.pid, root_)
                                                         : AwaitEvent(watch, prefix);
        kill(child.pid, seen ? c.signal : SIGKILL);
        close(watch);
        const ToolResult r = FinishTool(child);
        ASSERT_TRUE(seen) << "the run never reached the stage";
        EXPECT_EQ(r.signal, c.signal) << "the run was not stopped by the signal: " << Describe(r);
        ExpectUnchanged(old_output, Path("out.bmp"));
        ExpectNothingLeftBehind(root_, {"in.ppm", "out.bmp", "tmp"});
    }
}

// A batch writes several outputs at once: a signal while two or more of
// their temporaries exist removes every one of them, not only the last.
TEST_F(RobustnessTest, SignalDuringABatchOnSeveralThreadsLeavesNoTemporaries) {
    const Image big = PatternImage(4000, 3000, false);
    fs::create_directories(Path("out"));
    std::vector<std::string> args = {"-j", "4", "-o", Path("out")};
    for (const char* name : {"a.ppm", "b.ppm", "c.ppm", "d.ppm"}) {
        WriteBytes(Path(name), PpmBytes(big));
        args.push_back(Path(name));
    }
    args.insert(args.begin(), {"--format", "bmp"});
    const ToolChild child = StartTool(args, setup_);
    const bool seen = AwaitOutputBegun(child.pid, Path("out"), 2);
    kill(child.pid, seen ? SIGTERM : SIGKILL);
    const ToolResult r = FinishTool(child);
    ASSERT_TRUE(seen) << "no two outputs were begun";
    EXPECT_EQ(r.signal, SIGTERM) << Describe(r);
    for (const std::string& name : Listing(Path("out"))) {
        EXPECT_NE(name[0], '.') << "temporary left behind: " << name;
    }
}

// Every signal whose default action ends a process, not only the three a
// terminal sends: the kill of a job manager, a timer, `ulimit -t`, SIGKILL
// itself (which no cleanup sees: the new file has no name to leave).
TEST_F(RobustnessTest, AnyEndingSignalLeavesTheOldOutputAndNoTemporaries) {
    WriteBytes(Path("in.ppm"), PpmBytes(PatternImage(4000, 3000, false)));
    for (const int signal_number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                    SIGXCPU, SIGIO, SIGPWR, SIGRTMIN + 3, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        const FileState old_output = PlantOldOutput(Path("out.bmp"));
        const ToolChild child = StartTool({Path("in.ppm"), Path("out.bmp")}, setup_);
        const bool seen = AwaitOutputBegun(child.pid, root_);
        kill(child.pid, seen ? signal_number : SIGKILL);
        const ToolResult r = FinishTool(child);
        ASSERT_TRUE(seen) << "the run never began its output";
        EXPECT_EQ(r.signal, signal_number) << Describe(r);
        ExpectUnchanged(old_output, Path("out.bmp"));
        ExpectNothingLeftBehind(root_, {"in.ppm", "out.bmp", "tmp"});
    }
}

// A signal ignored when the tool starts (SIGHUP under nohup, SIGINT and
// SIGQUIT in a shell's background job) stays ignored: the run goes on.
TEST_F(RobustnessTest, SignalsIgnoredAtTheStartStayIgnored) {
    const Image picture = PatternImage(4000, 3000, false);
    WriteBytes(Path("in.ppm"), PpmBytes(picture));
    ToolSetup background = setup_;
    background.ignored_signals = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1};
    const ToolChild child = StartTool({Path("in.ppm"), Path("out.ppm")}, background);
    const bool seen = AwaitOutputBegun(child.pid, root_);
    for (int s : background.ignored_signals) kill(child.pid, seen ? s : SIGKILL);
    const ToolResult r = FinishTool(child);
    ASSERT_TRUE(seen) << "the run never began its output";
    ExpectOk(r);
    Image out;
    ASSERT_TRUE(Decode(FileBytes(Path("out.ppm")), &out));
    EXPECT_EQ(out.bgr, Filtered(picture).bgr);
}

// Files made by several threads at once all get the mode the umask gives:
// reading the umask by setting it races with the others' creations.
TEST_F(RobustnessTest, ABatchOnManyThreadsGivesEveryNewOutputTheUmasksMode) {
    fs::create_directories(Path("in"));
    fs::create_directories(Path("out"));
    std::vector<std::string> args = {"-j", "8", "-o", Path("out")};
    const std::vector<uint8_t> small = PpmBytes(PatternImage(3, 2, false));
    constexpr int kFiles = 201;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = Path("in/" + std::to_string(i) + ".ppm");
        WriteBytes(name, small);
        args.push_back(name);
    }
    // A race shows in most batches, not in every one: a few rounds.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const mode_t before = umask(022);
        const ToolResult r = RunTool(args, setup_);
        umask(before);
        ExpectOk(r);
        int wrong = 0;
        for (const std::string& name : Listing(Path("out"))) {
            struct stat st;
            ASSERT_EQ(stat(Path("out/" + name).c_str(), &st), 0);
            if ((st.st_mode & 07777) != 0644) ++wrong;
            fs::remove(Path("out/" + name));
        }
        EXPECT_EQ(wrong, 0) << "outputs not of mode 0644 under umask 022";
    }
    EXPECT_TRUE(Listing(Path("out")).empty());
}

// A folder that takes new names but lets none be removed or renamed
// (chattr +a): a new output and a replaced one are written whole, and a run
// ended by SIGKILL leaves nothing. Off again at the end, or the folder could
// not be removed.
class AppendOnlyFolder {
public:
    explicit AppendOnlyFolder(const std::string& dir) : dir_(dir) { on_ = Set(true); }
    ~AppendOnlyFolder() {
        if (on_) Set(false);
    }
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;
    bool on() const { return on_; }

private:
    bool Set(bool append_only) {
        const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = append_only ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }
    std::string dir_;
    bool on_ = false;
};

TEST_F(RobustnessTest, AppendOnlyFolderGetsWholeOutputsAndKeepsNoLeftovers) {
    const Image picture = PatternImage(300, 200, false);
    WriteBytes(Path("in.ppm"), PpmBytes(picture));
    const std::string dir = Path("out");
    fs::create_directories(dir);
    AppendOnlyFolder folder(dir);
    if (!folder.on()) {
        GTEST_SKIP() << "this file system or user cannot set chattr +a on " << dir;
    }
    {
        SCOPED_TRACE("a new output");
        ExpectOk(RunTool({Path("in.ppm"), dir + "/new.png"}, setup_));
        EXPECT_EQ(Listing(dir), std::vector<std::string>{"new.png"});
    }
    {
        SCOPED_TRACE("over an existing file");
        WriteBytes(dir + "/old.bmp", {'o', 'l', 'd'});
        ExpectOk(RunTool({Path("in.ppm"), dir + "/old.bmp"}, setup_));
        EXPECT_EQ(Listing(dir), (std::vector<std::string>{"new.png", "old.bmp"}));
        Image out;
        ASSERT_TRUE(Decode(FileBytes(dir + "/old.bmp"), &out));
        EXPECT_EQ(out.bgr, Filtered(picture).bgr);
    }
    {
        SCOPED_TRACE("a batch into it, twice over the same names");
        for (int round = 0; round < 2; ++round) {
            ExpectOk(RunTool({"-j", "2", "-o", dir, "--format", "ppm", Path("in.ppm")}, setup_));
        }
        EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.ppm", "new.png", "old.bmp"}));
    }
    {
        SCOPED_TRACE("SIGKILL while the output is written");
        const Image big = PatternImage(4000, 3000, false);
        WriteBytes(Path("big.ppm"), PpmBytes(big));
        const FileState old_output = StateOf(dir + "/old.bmp");
        const ToolChild child = StartTool({Path("big.ppm"), dir + "/old.bmp"}, setup_);
        const bool seen = AwaitOutputBegun(child.pid, dir);
        kill(child.pid, SIGKILL);
        FinishTool(child);
        ASSERT_TRUE(seen) << "the run never began its output";
        ExpectUnchanged(old_output, dir + "/old.bmp");
        EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.ppm", "new.png", "old.bmp"}));
    }
}

// Standard error piped to a reader that has gone: the first message stops
// the tool, which leaves no temporary behind.
TEST_F(RobustnessTest, BrokenPipeOnStandardErrorLeavesNoTemporaries) {
    fs::create_directories(Path("out"));
    WriteBytes(Path("bad.ppm"), {'P', '6', ' ', '9'});
    WriteBytes(Path("good.ppm"), PpmBytes(PatternImage(8, 8, false)));
    ToolSetup closed = setup_;
    closed.stderr_closed = true;
    const ToolResult r = RunTool({"-o", Path("out"), Path("bad.ppm"), Path("good.ppm")}, closed);
    EXPECT_TRUE(r.status == 1 || r.signal == SIGPIPE) << Describe(r);
    EXPECT_TRUE(Listing(TmpDir()).empty()) << "something left in TMPDIR " << TmpDir();
    for (const std::string& name : Listing(Path("out"))) EXPECT_EQ(name, "good.ppm");
}

// --- a full disk ---------------------------------------------------------------

// A file-size limit as `ulimit -f` sets it, with SIGXFSZ as the shell left
// it: at its default the signal would end the tool halfway through a write.
TEST_F(RobustnessTest, FileSizeLimitLeavesTheOldOutputAndNoTemporaries) {
    WriteBytes(Path("in.ppm"), PpmBytes(PatternImage(200, 200, false)));
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
        const FileState old_output = PlantOldOutput(Path("out.bmp"));
        ToolSetup limited = setup_;
        limited.file_size = 50000;  // the output needs 120054 bytes
        limited.ignore_sigxfsz = ignored;
        const ToolResult r = RunTool({Path("in.ppm"), Path("out.bmp")}, limited);
        ExpectFileError(r, Path("out.bmp"));
        ExpectUnchanged(old_output, Path("out.bmp"));
        ExpectNothingLeftBehind(root_, {"in.ppm", "out.bmp", "tmp"});
    }
}

TEST_F(RobustnessTest, FullDiskLeavesTheOldOutputAndNoTemporaries) {
    const std::string disk = Path("disk");
    if (!MountSmallDisk(disk, "64k")) GTEST_SKIP() << "cannot mount a tmpfs here";
    WriteBytes(Path("in.ppm"), PpmBytes(PatternImage(200, 200, false)));
    const FileState old_output = PlantOldOutput(disk + "/out.bmp");
    ExpectFileError(RunTool({Path("in.ppm"), disk + "/out.bmp"}, setup_), disk + "/out.bmp");
    ExpectUnchanged(old_output, disk + "/out.bmp");
    EXPECT_EQ(Listing(disk), std::vector<std::string>{"out.bmp"});

    // The input itself as the output, with room for one copy only.
    fs::remove(disk + "/out.bmp");
    WriteBytes(disk + "/photo.ppm", PpmBytes(PatternImage(110, 110, false)));
    const FileState photo = StateOf(disk + "/photo.ppm");
    ExpectFileError(RunTool({disk + "/photo.ppm", disk + "/photo.ppm"}, setup_), disk + "/photo.ppm");
    ExpectUnchanged(photo, disk + "/photo.ppm");
    ExpectNothingLeftBehind(disk, {"photo.ppm"});
}

// --- nothing but the output -------------------------------------------------------

// A run needs no temporary directory (TMPDIR names none here) and creates
// nothing outside its output's folder: the input's folder, the settings
// folder and the working directory stay as they were, single run or batch.
TEST_F(RobustnessTest, RunsNeedNoTemporaryDirectoryAndWriteOnlyBesideTheOutput) {
    for (const std::string dir : {"in", "settings", "cwd", "out"}) fs::create_directories(Path(dir));
    const Image a = PatternImage(33, 21, false);
    WriteBytes(Path("in/a.ppm"), PpmBytes(a));
    WriteBytes(Path("in/b.ppm"), PpmBytes(PatternImage(12, 40, false)));
    WriteBytes(Path("settings/qz_noise.dat"), {60, 0, 0, 0, 1, 0, 0, 0});
    const FileState settings_before = StateOf(Path("settings/qz_noise.dat"));
    ToolSetup setup = setup_;
    setup.tmpdir = "/nonexistent";
    setup.cwd = Path("cwd");

    const std::vector<std::vector<std::string>> runs = {
        {Path("in/a.ppm"), Path("out/one.ppm")},
        {"--settings-dir", Path("settings"), Path("in/a.ppm"), Path("out/two.ppm")},
        {"--settings-dir", Path("settings"), "-o", Path("out"), Path("in/a.ppm"), Path("in/b.ppm")},
    };
    for (const auto& args : runs) {
        const ToolResult r = RunTool(args, setup);
        EXPECT_EQ(r.status, 0) << args.back() << ": " << Describe(r);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(Listing(Path("out")),
              (std::vector<std::string>{"a.ppm", "b.ppm", "one.ppm", "two.ppm"}));
    EXPECT_EQ(Listing(Path("in")), (std::vector<std::string>{"a.ppm", "b.ppm"}));
    EXPECT_EQ(Listing(Path("settings")), std::vector<std::string>{"qz_noise.dat"});
    ExpectUnchanged(settings_before, Path("settings/qz_noise.dat"));
    ExpectNothingLeftBehind(Path("cwd"), {});
    EXPECT_EQ(Listing(root_), (std::vector<std::string>{"cwd", "in", "out", "settings", "tmp"}));

    // The settings reached the run all the same.
    Image result;
    ASSERT_TRUE(Decode(FileBytes(Path("out/two.ppm")), &result));
    Image expected = a;
    ASSERT_EQ(RunFilterOnImage(&expected, NoiseSettings{60, 1}, nullptr), 1);
    EXPECT_EQ(result.bgr, expected.bgr);
    ASSERT_TRUE(Decode(FileBytes(Path("out/one.ppm")), &result));
    EXPECT_EQ(result.bgr, Filtered(a).bgr);
}

// --- where the output goes ----------------------------------------------------------

// Reads `fd` to its end on a thread of its own, so that the tool never waits
// on a full pipe; `limit` bytes, then it closes early.
struct Collector {
    std::vector<uint8_t> bytes;
    std::thread thread;
};

// Reads `fd` into c->bytes until its end or `limit` bytes, then closes it.
void ReadAndClose(Collector* c, int fd, size_t limit) {
    uint8_t chunk[65536];
    while (c->bytes.size() < limit) {
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, limit - c->bytes.size()));
        if (n > 0) {
            c->bytes.insert(c->bytes.end(), chunk, chunk + n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
}

void Collect(Collector* c, int fd, size_t limit = SIZE_MAX) {
    c->thread = std::thread([c, fd, limit] { ReadAndClose(c, fd, limit); });
}

// The same as Collect, opening a FIFO first (which waits for the tool).
void CollectFifo(Collector* c, const std::string& path, size_t limit = SIZE_MAX) {
    c->thread = std::thread([c, path, limit] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) ReadAndClose(c, fd, limit);
    });
}

// A symbolic link stays one: the file it ends at is replaced whole, through
// chains and relative links, with the temporary beside that file (on a
// filesystem of its own where one can be mounted, so that a temporary beside
// the link could not be renamed into place), and keeps its mode.
TEST_F(RobustnessTest, SymbolicLinkOutputsAreWrittenThrough) {
    const Image original = PatternImage(25, 14, false);
    WriteBytes(Path("in.ppm"), PpmBytes(original));
    const std::string real = Path("real");
    if (!MountSmallDisk(real, "1m")) fs::create_directories(real);
    fs::create_directories(Path("links"));
    ASSERT_EQ(symlink((real + "/out.ppm").c_str(), Path("abs.ppm").c_str()), 0);
    ASSERT_EQ(symlink("abs.ppm", Path("chain.ppm").c_str()), 0);
    ASSERT_EQ(symlink("../real/out.ppm", Path("links/rel.ppm").c_str()), 0);
    for (const char* name : {"abs.ppm", "chain.ppm", "links/rel.ppm"}) {
        SCOPED_TRACE(name);
        const FileState old_output = PlantOldOutput(real + "/out.ppm");
        fs::remove(real + "/old.ppm");
        ASSERT_EQ(link((real + "/out.ppm").c_str(), (real + "/old.ppm").c_str()), 0);
        char before[256] = {};
        ASSERT_GT(readlink(Path(name).c_str(), before, sizeof before - 1), 0);

        const ToolResult r = RunTool({Path("in.ppm"), Path(name)}, setup_);
        EXPECT_EQ(r.status, 0) << Describe(r);
        struct stat st;
        ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        char after[256] = {};
        ASSERT_GT(readlink(Path(name).c_str(), after, sizeof after - 1), 0);
        EXPECT_STREQ(after, before);
        Image result;
        ASSERT_TRUE(Decode(FileBytes(real + "/out.ppm"), &result));
        EXPECT_EQ(result.bgr, Filtered(original).bgr);
        const FileState now = StateOf(real + "/out.ppm");
        EXPECT_NE(now.inode, old_output.inode) << "written in place";
        EXPECT_EQ(now.mode & 07777, old_output.mode & 07777);
        ExpectUnchanged(old_output, real + "/old.ppm");
        EXPECT_EQ(Listing(real), (std::vector<std::string>{"old.ppm", "out.ppm"}));
    }
    EXPECT_EQ(Listing(Path("links")), std::vector<std::string>{"rel.ppm"});

    // A link to nothing is not written through: nothing is created.
    ASSERT_EQ(symlink("real/none.ppm", Path("dangling.ppm").c_str()), 0);
    ExpectFileError(RunTool({Path("in.ppm"), Path("dangling.ppm")}, setup_), Path("dangling.ppm"));
    EXPECT_FALSE(fs::exists(real + "/none.ppm"));
    ExpectNothingLeftBehind(root_, {"abs.ppm", "chain.ppm", "dangling.ppm", "in.ppm", "links",
                                    "real", "tmp"});
}

// Whatever is not a regular file is written in place as a stream and stays
// what it was: a FIFO, a device, standard output named by a link to it, as
// /dev/stdout is, whether it is a pipe or a socket. Each gets the bytes a
// file would.
TEST_F(RobustnessTest, OutputsThatAreNoRegularFileAreWrittenAsStreams) {
    const Image original = PatternImage(90, 70, true);
    WriteBytes(Path("in.ppm"), PpmBytes(original));
    const ToolResult plain = RunTool({Path("in.ppm"), Path("plain.bmp")}, setup_);
    ASSERT_EQ(plain.status, 0) << Describe(plain);
    const std::vector<uint8_t> expected = FileBytes(Path("plain.bmp"));
    fs::remove(Path("plain.bmp"));

    ASSERT_EQ(mkfifo(Path("fifo.bmp").c_str(), 0644), 0);
    {
        Collector reader;
        CollectFifo(&reader, Path("fifo.bmp"));
        const ToolResult r = RunTool({Path("in.ppm"), Path("fifo.bmp")}, setup_);
        reader.thread.join();
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_TRUE(reader.bytes == expected) << "the FIFO's reader got " << reader.bytes.size();
        struct stat st;
        ASSERT_EQ(lstat(Path("fifo.bmp").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    const std::string null = DeviceOutput(root_, Device::kNull);
    if (!null.empty()) {
        struct stat before;
        ASSERT_EQ(stat(null.c_str(), &before), 0);
        const ToolResult r = RunTool({"--format", "bmp", Path("in.ppm"), null}, setup_);
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_EQ(r.err, "");
        struct stat after;
        ASSERT_EQ(stat(null.c_str(), &after), 0);
        EXPECT_TRUE(S_ISCHR(after.st_mode)) << null << " was replaced";
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    const std::string stdout_name = DeviceOutput(root_, Device::kStdout);
    ASSERT_FALSE(stdout_name.empty());
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "standard output a socket" : "standard output a pipe");
        int ends[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends), 0);
        const int read_end = socket ? ends[1] : ends[0];
        const int write_end = socket ? ends[0] : ends[1];
        ToolSetup to_stream = setup_;
        to_stream.stdout_fd = write_end;
        Collector reader;
        Collect(&reader, read_end);
        const ToolChild child =
            StartTool({"--format", "bmp", Path("in.ppm"), stdout_name}, to_stream);
        close(write_end);
        const ToolResult r = FinishTool(child);
        reader.thread.join();
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_TRUE(reader.bytes == expected) << "standard output got " << reader.bytes.size();
    }
    // The link is still a link to standard output.
    char target[64] = {};
    ASSERT_GT(readlink(stdout_name.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/proc/self/fd/1");
    ExpectNothingLeftBehind(root_, null == Path("null")
                                       ? std::vector<std::string>{"fifo.bmp", "in.ppm", "null",
                                                                  "stdout", "tmp"}
                                       : std::vector<std::string>{"fifo.bmp", "in.ppm", "stdout",
                                                                  "tmp"});
}

// A stream cannot be taken back: when it fails part way the tool says how
// much went out, exits 1, and leaves the stream what it was.
TEST_F(RobustnessTest, AStreamThatFailsPartWayIsReported) {
    WriteBytes(Path("in.ppm"), PpmBytes(PatternImage(200, 200, false)));  // 120054 bytes of BMP
    ASSERT_EQ(mkfifo(Path("fifo.bmp").c_str(), 0644), 0);
    Collector reader;
    CollectFifo(&reader, Path("fifo.bmp"), 1000);  // then the reader goes away
    const ToolResult cut = RunTool({Path("in.ppm"), Path("fifo.bmp")}, setup_);
    reader.thread.join();
    ExpectFileError(cut, Path("fifo.bmp"));
    EXPECT_NE(cut.err.find("broken pipe"), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find("cannot be taken back"), std::string::npos) << cut.err;
    struct stat st;
    ASSERT_EQ(lstat(Path("fifo.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    const std::string full = DeviceOutput(root_, Device::kFull);
    if (!full.empty()) {
        const ToolResult r = RunTool({"--format", "bmp", Path("in.ppm"), full}, setup_);
        ExpectFileError(r, full);
        EXPECT_NE(r.err.find("no space left"), std::string::npos) << r.err;
        ASSERT_EQ(stat(full.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_TRUE(Listing(TmpDir()).empty());
}

// A FIFO as the input is read to its end as a stream: opening it waits for
// its writer, and the size limit holds as for a file.
TEST_F(RobustnessTest, FifoInputIsReadAsAStreamWithinTheLimits) {
    const Image original = PatternImage(300, 200, false);
    const std::vector<uint8_t> ppm = PpmBytes(original);
    ASSERT_EQ(mkfifo(Path("in.ppm").c_str(), 0644), 0);
    // A writer that goes away early must not end this test.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    struct Case {
        std::vector<std::string> options;
        bool fits;
    };
    for (const Case& c : {Case{{}, true}, Case{{"--max-memory", "1"}, false}}) {
        SCOPED_TRACE(c.fits ? "within the limit" : "over the limit");
        std::vector<uint8_t> stream = ppm;
        if (!c.fits) stream.resize(3 << 20, 0x55);
        // The writer comes late; a tool that took the FIFO for empty would
        // already have failed.
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int fd = open(Path("in.ppm").c_str(), O_WRONLY);
            if (fd < 0) return;
            for (size_t at = 0; at < stream.size();) {
                const ssize_t n = write(fd, stream.data() + at, std::min<size_t>(7000, stream.size() - at));
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            close(fd);
        });
        std::vector<std::string> args = c.options;
        args.push_back(Path("in.ppm"));
        args.push_back(Path("out.ppm"));
        const ToolResult r = RunTool(args, setup_);
        writer.join();
        if (c.fits) {
            EXPECT_EQ(r.status, 0) << Describe(r);
            Image result;
            ASSERT_TRUE(Decode(FileBytes(Path("out.ppm")), &result));
            EXPECT_EQ(result.bgr, Filtered(original).bgr);
            fs::remove(Path("out.ppm"));
        } else {
            ExpectFileError(r, Path("in.ppm"));
            EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
    ExpectNothingLeftBehind(root_, {"in.ppm", "tmp"});
}

// A replaced output keeps its owner, group and mode where the tool may set
// them; run by another user, who may not, the set-user-ID bit is not handed
// to a file that user now owns.
TEST_F(RobustnessTest, ReplacedOutputKeepsItsOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
    WriteBytes(Path("in.ppm"), PpmBytes(PatternImage(10, 10, false)));
    chmod(Path("in.ppm").c_str(), 0644);
    PlantOldOutput(Path("out.ppm"));
    ASSERT_EQ(chown(Path("out.ppm").c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(Path("out.ppm").c_str(), 06751), 0);
    const ToolResult kept = RunTool({Path("in.ppm"), Path("out.ppm")}, setup_);
    EXPECT_EQ(kept.status, 0) << Describe(kept);
    struct stat st;
    ASSERT_EQ(stat(Path("out.ppm").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 06751u);

    // Another user, in the file's group: the group stays, the owner cannot.
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
    ASSERT_EQ(chown(Path("out.ppm").c_str(), 0, 8765), 0);
    ASSERT_EQ(chmod(Path("out.ppm").c_str(), 06755), 0);
    ToolSetup other = setup_;
    other.uid = 4321;
    other.gid = 8765;
    const ToolResult r = RunTool({Path("in.ppm"), Path("out.ppm")}, other);
    EXPECT_EQ(r.status, 0) << Describe(r);
    ASSERT_EQ(stat(Path("out.ppm").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 02755u) << "set-user-ID kept on another owner's file";
    ExpectNothingLeftBehind(root_, {"in.ppm", "out.ppm", "tmp"});
}

// Names up to the filesystem's limit: the temporary must fit beside them.
TEST_F(RobustnessTest, OutputNamesUpToTheLimitWork) {
    WriteBytes(Path("in.ppm"), PpmBytes(PatternImage(6, 6, false)));
    const long name_max = pathconf(root_.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 16);
    for (const long length : {long{240}, long{248}, name_max - 7, name_max - 1, name_max}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(static_cast<size_t>(length) - 4, 'n') + ".ppm";
        const ToolResult r = RunTool({Path("in.ppm"), Path(name)}, setup_);
        EXPECT_EQ(r.status, 0) << Describe(r);
        // Once more over the file now there.
        const ToolResult again = RunTool({Path(name), Path(name)}, setup_);
        EXPECT_EQ(again.status, 0) << Describe(again);
        ExpectNothingLeftBehind(root_, {"in.ppm", name, "tmp"});
        fs::remove(Path(name));
    }
}

// --- a batch --------------------------------------------------------------------

// One output of a batch cannot be written: the others are, and the failing
// one's old file stays.
TEST_F(RobustnessTest, BatchKeepsTheOtherOutputsWhenOneCannotBeWritten) {
    fs::create_directories(Path("in"));
    const Image a = PatternImage(30, 20, false);
    const Image c = PatternImage(25, 25, false);
    WriteBytes(Path("in/a.ppm"), PpmBytes(a));
    WriteBytes(Path("in/big.ppm"), PpmBytes(PatternImage(300, 200, false)));
    WriteBytes(Path("in/c.ppm"), PpmBytes(c));

    struct Case {
        const char* name;
        bool size_limit;  // else a directory stands where big.ppm would go
    };
    for (const Case& k : {Case{"file-size limit", true}, Case{"directory in the way", false}}) {
        SCOPED_TRACE(k.name);
        const std::string out = Path(std::string("out-") + (k.size_limit ? "limit" : "dir"));
        fs::create_directories(out);
        FileState old_big;
        ToolSetup setup = setup_;
        if (k.size_limit) {
            old_big = PlantOldOutput(out + "/big.ppm");
            setup.file_size = 100000;  // big.ppm needs 180015 bytes, the others less than 3000
        } else {
            fs::create_directories(out + "/big.ppm");
        }
        const ToolResult r =
            RunTool({"-o", out, Path("in/a.ppm"), Path("in/big.ppm"), Path("in/c.ppm")}, setup);
        ExpectFileError(r, out + "/big.ppm");
        ExpectNothingLeftBehind(out, {"a.ppm", "big.ppm", "c.ppm"});
        if (k.size_limit) ExpectUnchanged(old_big, out + "/big.ppm");
        Image result;
        ASSERT_TRUE(Decode(FileBytes(out + "/a.ppm"), &result));
        EXPECT_EQ(result.bgr, Filtered(a).bgr);
        ASSERT_TRUE(Decode(FileBytes(out + "/c.ppm"), &result));
        EXPECT_EQ(result.bgr, Filtered(c).bgr);
    }
}

// --- decompression bombs ---------------------------------------------------------

uint32_t Crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void PutLe32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> Encoded(const Image& image, const ImageFormat& format) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(WriteImage(image, format, EncodeOptions{}, &bytes, &error)) << error;
    return bytes;
}

// A small PNG whose header claims width x height: its data runs out at once.
std::vector<uint8_t> PngClaiming(uint32_t width, uint32_t height, bool alpha,
                                 bool interlaced = false) {
    std::vector<uint8_t> bytes = Encoded(PatternImage(4, 4, alpha), Format("png"));
    // Signature, then the IHDR chunk: length, type, width, height, depth,
    // colour type, compression, filter, interlace.
    PutBe32(&bytes[16], width);
    PutBe32(&bytes[20], height);
    bytes[28] = interlaced ? 1 : 0;
    PutBe32(&bytes[29], Crc32(&bytes[12], 17));
    return bytes;
}

// An 8 x 8 colour JPEG, 4:2:0, baseline or progressive.
std::vector<uint8_t> SmallJpeg(bool progressive) {
    JpegEncoding how;
    how.progressive = progressive;
    return EncodeJpeg(PatternImage(8, 8, false), how);
}

// A small JPEG whose frame header claims width x height.
std::vector<uint8_t> JpegClaiming(uint16_t width, uint16_t height, bool progressive = false) {
    std::vector<uint8_t> bytes = SmallJpeg(progressive);
    for (size_t i = 2; i + 9 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
            bytes[i + 5] = static_cast<uint8_t>(height >> 8);
            bytes[i + 6] = static_cast<uint8_t>(height);
            bytes[i + 7] = static_cast<uint8_t>(width >> 8);
            bytes[i + 8] = static_cast<uint8_t>(width);
            return bytes;
        }
    }
    ADD_FAILURE() << "no frame header";
    return bytes;
}

// A BMP file header and info header, a palette of two colours when 8-bit,
// then `data`.
std::vector<uint8_t> BmpClaiming(int32_t width, int32_t height, uint16_t bit_count,
                                 uint32_t compression, const std::vector<uint8_t>& data) {
    const uint32_t palette = bit_count == 8 ? 2 : 0;
    const uint32_t offset = 14 + 40 + palette * 4;
    std::vector<uint8_t> bytes(offset, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    PutLe32(&bytes, 2, offset + static_cast<uint32_t>(data.size()));
    PutLe32(&bytes, 10, offset);
    PutLe32(&bytes, 14, 40);
    PutLe32(&bytes, 18, static_cast<uint32_t>(width));
    PutLe32(&bytes, 22, static_cast<uint32_t>(height));
    bytes[26] = 1;  // planes
    bytes[28] = static_cast<uint8_t>(bit_count);
    PutLe32(&bytes, 30, compression);
    PutLe32(&bytes, 34, static_cast<uint32_t>(data.size()));
    PutLe32(&bytes, 46, palette);
    if (palette == 2) PutLe32(&bytes, 58, 0x00FFFFFF);  // entry 1 white, entry 0 black
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

constexpr uint32_t kRle8 = 1;

// A little-endian TIFF of one strip of `data` whose directory claims a
// width x height RGB picture.
std::vector<uint8_t> TiffClaiming(uint32_t width, uint32_t height, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const uint16_t count = 9;
    const uint32_t after = 8 + 2 + count * 12 + 4;
    auto put16 = [&t](uint32_t v) {
        t.push_back(static_cast<uint8_t>(v));
        t.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto put32 = [&t, &put16](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        put16(tag);
        put16(type);
        put32(1);
        put32(value);
    };
    put16(count);
    entry(256, 4, width);                                    // ImageWidth, LONG
    entry(257, 4, height);                                   // ImageLength
    entry(258, 3, 8);                                        // BitsPerSample
    entry(259, 3, 1);                                        // no compression
    entry(262, 3, 2);                                        // RGB
    entry(273, 4, after);                                    // StripOffsets
    entry(277, 3, 3);                                        // SamplesPerPixel
    entry(278, 4, height);                                   // RowsPerStrip
    entry(279, 4, static_cast<uint32_t>(data.size()));       // StripByteCounts
    put32(0);
    t.insert(t.end(), data.begin(), data.end());
    return t;
}

// A lossless WebP whose header claims a width x height picture.
std::vector<uint8_t> WebpClaiming(uint32_t width, uint32_t height) {
    std::vector<uint8_t> bytes = Encoded(PatternImage(4, 4, false), Format("webp"));
    // RIFF, the VP8L chunk's header, its signature byte, then 14 bits of
    // width - 1 and 14 of height - 1, least significant first.
    const uint32_t bits = (width - 1) | (height - 1) << 14 | (bytes[24] & 0xF0u) << 24;
    for (int i = 0; i < 4; ++i) bytes[21 + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    return bytes;
}

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct BombCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* says;  // part of the message; null when any clean error will do
};

// Tiny files claiming pictures far beyond the limits: refused from the
// header, so that even a small address space is never exceeded.
TEST_F(RobustnessTest, DecompressionBombsAreRefusedFromTheHeader) {
    const std::vector<BombCase> cases = {
        // Streamed into the PNG output, and refused by --max-pixels all the
        // same (the JPEG and TIFF below too).
        {"PNG 100000 x 100000", PngClaiming(100000, 100000, false), "see --max-pixels"},
        {"PNG RGBA 100000 x 100000", PngClaiming(100000, 100000, true), "see --max-pixels"},
        {"PNG 2^31-1 x 2^31-1", PngClaiming(0x7FFFFFFF, 0x7FFFFFFF, false), "too large"},
        {"JPEG 65500 x 65500", JpegClaiming(65500, 65500), "see --max-pixels"},
        {"BMP 100000 x 100000", BmpClaiming(100000, 100000, 24, 0, {0, 0, 0, 0}), "truncated"},
        {"BMP top-down 100000 x 100000", BmpClaiming(100000, -100000, 24, 0, {0, 0, 0, 0}),
         "truncated"},
        {"BMP RLE8 100000 x 100000", BmpClaiming(100000, 100000, 8, kRle8, {0, 1}), "too large"},
        {"PPM 100000 x 100000", {'P', '6', ' ', '1', '0', '0', '0', '0', '0', ' ', '1', '0', '0',
                                 '0', '0', '0', ' ', '2', '5', '5', '\n', 0, 0, 0},
         "truncated"},
        {"PPM plain 100000 x 100000", Text("P3 100000 100000 255 1 2 3"), "truncated"},
        {"PAM 100000 x 100000", Text("P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 255\n"
                                     "TUPLTYPE RGB_ALPHA\nENDHDR\n1234"),
         "truncated"},
        {"TIFF 100000 x 100000", TiffClaiming(100000, 100000, {1, 2, 3}), "see --max-pixels"},
        {"TIFF 2^32-1 x 2^32-1", TiffClaiming(0xFFFFFFFF, 0xFFFFFFFF, {1, 2, 3}), nullptr},
        // WebP's largest, within the pixel limit: refused by the memory it
        // would take or by its data.
        {"WebP 16383 x 16383", WebpClaiming(16383, 16383), nullptr},
    };
    ToolSetup small = setup_;
    if (!kAddressSanitizer) small.address_space = rlim_t{512} << 20;
    for (const BombCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), 1000u);
        WriteBytes(Path("bomb"), c.bytes);
        const ToolResult r = RunTool({Path("bomb"), Path("out.png")}, small);
        ExpectFileError(r, Path("bomb"));
        if (c.says != nullptr) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
        ExpectNothingLeftBehind(root_, {"bomb", "tmp"});
    }
}

// Pictures within the default limits that a small address space cannot
// hold: the tool says it ran out of memory instead of dying of it.
TEST_F(RobustnessTest, PicturesBeyondTheAddressSpaceGiveACleanError) {
    if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit cannot hold the sanitizer";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        rlim_t address_space_mib;
    };
    // 10000 x 9000 interlaced RGBA decodes through 8 bytes a pixel, 720 MB;
    // the 10000 x 10000 RLE picture is 300 MB.
    const std::vector<Case> cases = {
        {"PNG RGBA interlaced 10000 x 9000", PngClaiming(10000, 9000, true, true), 512},
        {"BMP RLE8 10000 x 10000", BmpClaiming(10000, 10000, 8, kRle8, {0, 1}), 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolSetup small = setup_;
        small.address_space = c.address_space_mib << 20;
        WriteBytes(Path("bomb"), c.bytes);
        const ToolResult r = RunTool({Path("bomb"), Path("out.bmp")}, small);
        ExpectFileError(r, Path("bomb"));
        EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
        ExpectNothingLeftBehind(root_, {"bomb", "tmp"});
    }
}

// --- --max-memory is an upper bound ----------------------------------------------

// What the tool holds besides what --max-memory counts: the program and its
// libraries, the stack and the filter's thread, zlib's and libjpeg's tables,
// the encoder's rows and the output's write buffer. Of the libraries, the
// HEVC and AV1 codecs libheif brings and libjxl map some 30 MiB of address
// space before any file is opened (the tool idles at 41 MiB). An address
// sanitizer adds its own.
constexpr rlim_t kMarginMiB = kAddressSanitizer ? 160 : 72;

// A PNG of `raw` bytes of zeros (every row filter 0, every sample 0) after
// the header given.
std::vector<uint8_t> PngOfZeros(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour,
                                bool interlaced, uint64_t raw) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&png](const char* type, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> c(8 + data.size());
        PutBe32(&c[0], static_cast<uint32_t>(data.size()));
        std::memcpy(&c[4], type, 4);
        std::copy(data.begin(), data.end(), c.begin() + 8);
        c.resize(c.size() + 4);
        PutBe32(&c[c.size() - 4], Crc32(&c[4], c.size() - 8));
        png.insert(png.end(), c.begin(), c.end());
    };
    std::vector<uint8_t> ihdr(13);
    PutBe32(&ihdr[0], width);
    PutBe32(&ihdr[4], height);
    ihdr[8] = depth;
    ihdr[9] = colour;
    ihdr[12] = interlaced ? 1 : 0;
    chunk("IHDR", ihdr);
    z_stream z{};
    deflateInit(&z, 9);
    std::vector<uint8_t> zeros(1 << 20, 0);
    std::vector<uint8_t> idat;
    std::vector<uint8_t> out(1 << 16);
    for (uint64_t left = raw;;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(n);
        left -= n;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            result = deflate(&z, flush);
            idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0);
        if (result == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return png;
}

// A gray progressive JPEG whose scans are all refinements made of
// end-of-band runs: a DQT, an SOF2, one Huffman table whose only AC symbol
// is 0xE0 (a run of 2^14 and more blocks), then `scans` scans each covering
// the picture in a few bytes. The first scan already breaks the progression
// rules; read to the end, a 10000 x 10000 picture of 1000 such scans takes
// minutes and half a gigabyte.
std::vector<uint8_t> EndOfBandBomb(uint16_t side, int scans) {
    std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    j.insert(j.end(), 64, 1);
    j.insert(j.end(), {0xFF, 0xC0 + 2, 0, 11, 8, static_cast<uint8_t>(side >> 8),
                       static_cast<uint8_t>(side), static_cast<uint8_t>(side >> 8),
                       static_cast<uint8_t>(side), 1, 1, 0x11, 0});
    j.insert(j.end(), {0xFF, 0xC4, 0, 20, 0x10, 1});
    j.insert(j.end(), 15, 0);
    j.push_back(0xE0);
    const uint64_t per_side = (uint64_t{side} + 7) / 8;
    for (int s = 0; s < scans; ++s) {
        j.insert(j.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0x10});
        uint64_t bits = 0;
        int count = 0;
        auto put = [&](uint32_t value, int n) {
            for (int i = n - 1; i >= 0; --i) {
                bits = bits << 1 | ((value >> i) & 1);
                if (++count == 8) {
                    j.push_back(static_cast<uint8_t>(bits));
                    if (static_cast<uint8_t>(bits) == 0xFF) j.push_back(0);
                    bits = 0;
                    count = 0;
                }
            }
        };
        for (uint64_t left = per_side * per_side; left > 0;) {
            const uint64_t run = std::min<uint64_t>(left, 32767);
            if (run < 16384) break;  // a shorter tail is left to the end of the scan
            put(0, 1);  // the code of 0xE0
            put(static_cast<uint32_t>(run - 16384), 14);
            left -= run;
        }
        if (count > 0) put(0x7F, 8 - count);
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

struct BoundCase {
    const char* name;
    std::vector<std::string> args;  // before INPUT OUTPUT
    std::string input;              // a file's name in the test's folder, or a shell command
    bool piped;                     // `input` is a command whose output is read from standard input
    rlim_t limit_mib;               // --max-memory
    const char* says;               // part of the message; null: it succeeds
};

// Run under an address space of --max-memory plus a fixed margin: nothing
// the tool accepts may take more than the limit, and what it would take more
// for is refused by name instead of running out.
TEST_F(RobustnessTest, MaxMemoryIsAnUpperBound) {
    if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit cannot hold the sanitizer";
    // Row pointers alone would be 80 MB for 10,000,000 rows; libpng's rows
    // of 16-bit RGBA are 16 bytes a pixel, refused before any data is read.
    WriteBytes(Path("tall.png"), PngOfZeros(1, 10000000, 8, 2, false, 4 * uint64_t{10000000}));
    WriteBytes(Path("wide.png"), PngOfZeros(100000000, 1, 16, 6, true, 64));
    // A progressive picture's coefficients are held whole: 4000 x 4000 in
    // 4:2:0 is 48 MB of pixels and as much of coefficients.
    WriteBytes(Path("cut.jpg"), JpegClaiming(4000, 4000, true));
    const std::vector<BoundCase> cases = {
        {"PNG 1 x 10000000", {}, "tall.png", false, 40, nullptr},
        {"PNG RGBA16 interlaced 100000000 x 1", {}, "wide.png", false, 2048, "--max-memory"},
        {"progressive JPEG 4000 x 4000, its data cut short", {}, "cut.jpg", false, 120,
         "corrupt or truncated JPEG"},
        {"3 GB of zeros through a pipe", {}, "head -c 3000000000 /dev/zero", true, 100,
         "unsupported file type"},
        {"a PNG signature and 3 GB of zeros through a pipe", {},
         "(printf '\\211PNG\\r\\n\\032\\n'; head -c 3000000000 /dev/zero)", true, 100,
         "file too large"},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        ToolSetup bounded = setup_;
        bounded.address_space = (c.limit_mib + kMarginMiB) << 20;
        bounded.peak_rss_file = Path("peak");
        std::vector<std::string> args = c.args;
        args.push_back("--max-memory=" + std::to_string(c.limit_mib));
        ToolResult r;
        if (c.piped) {
            // The producer is outside the limit, as in a shell pipeline.
            const std::string fifo = Path("pipe");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            const std::string command = c.input + " > '" + fifo + "' 2>/dev/null &";
            ASSERT_EQ(std::system(command.c_str()), 0);
            bounded.stdin_path = fifo;
            args.push_back("/dev/stdin");
            args.push_back(Path("out.ppm"));
            r = RunTool(args, bounded);
            fs::remove(fifo);
        } else {
            args.push_back(Path(c.input));
            args.push_back(Path("out.ppm"));
            r = RunTool(args, bounded);
        }
        EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err;
        EXPECT_GT(r.peak_rss_kib, 0);
        EXPECT_LT(r.peak_rss_kib, static_cast<long>((c.limit_mib + kMarginMiB) << 10));
        if (c.says == nullptr) {
            ExpectOk(r);
        } else {
            ExpectFileError(r, c.piped ? "/dev/stdin" : Path(c.input));
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
        fs::remove(Path("out.ppm"));
    }
}

// A plain (text) PNM file is read front to back and its pages let go
// behind the reader, as a binary one's are: 80 MB of text at a limit of 20.
TEST_F(RobustnessTest, PlainPnmInputLetsItsPagesGoBehindTheReader) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory says little of the run's";
    const std::string header = "P2\n2000 20000\n255\n";
    std::vector<uint8_t> text(header.begin(), header.end());
    text.reserve(text.size() + 2 * 2000 * 20000);
    for (int i = 0; i < 2000 * 20000; ++i) {
        text.push_back(static_cast<uint8_t>('1' + i % 9));
        text.push_back(i % 2000 == 1999 ? '\n' : ' ');
    }
    WriteBytes(Path("plain.pgm"), text);
    ToolSetup measured = setup_;
    measured.peak_rss_file = Path("peak");
    const ToolResult r =
        RunTool({"--max-memory", "20", Path("plain.pgm"), Path("out.ppm")}, measured);
    ExpectOk(r);
    ASSERT_GT(r.peak_rss_kib, 0);
    EXPECT_LT(r.peak_rss_kib, static_cast<long>((20 + kMarginMiB) << 10));
}

// The encoder's bytes go to the file as they come: a picture the address
// space holds once is written, not refused for want of room for a copy.
TEST_F(RobustnessTest, WritingTakesNoCopyOfThePicture) {
    if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit cannot hold the sanitizer";
    // 6000 x 6000 is 108 MB, 24-bit BMP or PPM output as much again: more
    // than the margin, so that room for a copy is not there.
    static_assert(kAddressSanitizer || kMarginMiB < 103, "the picture must be larger than the margin");
    WriteBytes(Path("in.bmp"), BmpClaiming(6000, 6000, 8, kRle8, {0, 1}));
    ToolSetup small = setup_;
    small.address_space = (103 + kMarginMiB) << 20;
    // PNG's writer hands its bytes on the same way; its 8 seconds of
    // compressing here are left to the other tests.
    for (const char* output : {"out.bmp", "out.ppm", "out.jpg"}) {
        SCOPED_TRACE(output);
        ExpectOk(RunTool({Path("in.bmp"), Path(output)}, small));
        Image image;
        ASSERT_TRUE(Decode(FileBytes(Path(output)), &image));
        EXPECT_EQ(image.width, 6000);
        fs::remove(Path(output));
    }
}

// Tiny PNGs whose one ancillary chunk claims 2 GiB: the chunk is skipped
// unread, and nothing is allocated for it, whatever its kind.
TEST_F(RobustnessTest, PngChunkClaimingGigabytesTakesNoMemory) {
    for (const char* type : {"pCAL", "sCAL", "eXIf", "iTXt", "zTXt", "iCCP", "tEXt", "sPLT",
                             "hIST", "prVt"}) {
        SCOPED_TRACE(type);
        std::vector<uint8_t> png = PngOfZeros(1, 1, 8, 2, false, 4);
        png.resize(33);  // the signature and IHDR
        const size_t at = png.size();
        png.resize(at + 16, 0);
        PutBe32(&png[at], 0x7FFFFFFF);
        std::memcpy(&png[at + 4], type, 4);
        ASSERT_EQ(png.size(), 49u);
        WriteBytes(Path("bomb.png"), png);
        ToolSetup measured = setup_;
        measured.peak_rss_file = Path("peak");
        const ToolResult r =
            RunTool({"--max-memory", "16", Path("bomb.png"), Path("out.ppm")}, measured);
        ASSERT_GT(r.peak_rss_kib, 0);
        ExpectFileError(r, Path("bomb.png"));
        EXPECT_LT(r.peak_rss_kib, static_cast<long>((16 + kMarginMiB) << 10)) << r.err;
        ExpectNothingLeftBehind(root_, {"bomb.png", "tmp"});
    }
}

void PutLe(std::vector<uint8_t>* b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A gray TIFF of `strips` strips of one row of `width` bytes, every one of
// them at the same `width` bytes of the file.
std::vector<uint8_t> TiffOfSharedStrips(uint32_t width, uint32_t strips) {
    constexpr uint16_t kEntries = 9;
    const uint32_t offsets_at = 8 + 2 + kEntries * 12 + 4;
    const uint32_t counts_at = offsets_at + 4 * strips;
    const uint32_t pixels_at = counts_at + 4 * strips;
    std::vector<uint8_t> t(pixels_at + width, 0x80);
    t[0] = t[1] = 'I';
    PutLe(&t, 2, 42, 2);
    PutLe(&t, 4, 8, 4);
    PutLe(&t, 8, kEntries, 2);
    const uint32_t entries[kEntries][4] = {
        {256, 4, 1, width},  {257, 4, 1, strips}, {258, 3, 1, 8},       {259, 3, 1, 1},
        {262, 3, 1, 1},      {273, 4, strips, offsets_at}, {277, 3, 1, 1}, {278, 4, 1, 1},
        {279, 4, strips, counts_at}};
    for (uint16_t i = 0; i < kEntries; ++i) {
        const size_t at = 10 + size_t{i} * 12;
        PutLe(&t, at, entries[i][0], 2);
        PutLe(&t, at + 2, entries[i][1], 2);
        PutLe(&t, at + 4, entries[i][2], 4);
        PutLe(&t, at + 8, entries[i][3], entries[i][1] == 3 ? 2 : 4);
    }
    PutLe(&t, 10 + kEntries * 12, 0, 4);
    for (uint32_t i = 0; i < strips; ++i) {
        PutLe(&t, offsets_at + 4 * i, pixels_at, 4);
        PutLe(&t, counts_at + 4 * i, width, 4);
    }
    return t;
}

// A PNG whose XMP iTXt chunk inflates to `size` bytes of spaces.
std::vector<uint8_t> PngWithInflatingXmp(uint64_t size) {
    std::vector<uint8_t> png = PngOfZeros(4, 4, 8, 2, false, 4 * 13);
    const std::string keyword("XML:com.adobe.xmp\0\1\0\0\0", 22);
    std::vector<uint8_t> data(keyword.begin(), keyword.end());
    z_stream z{};
    deflateInit(&z, 9);
    const std::vector<uint8_t> spaces(size_t{1} << 20, ' ');
    std::vector<uint8_t> out(1 << 16);
    for (uint64_t left = size; left > 0 || z.avail_in > 0;) {
        if (z.avail_in == 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, spaces.size()));
            z.next_in = const_cast<Bytef*>(spaces.data());
            z.avail_in = static_cast<uInt>(n);
            left -= n;
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_NO_FLUSH);
        data.insert(data.end(), out.data(), out.data() + (out.size() - z.avail_out));
    }
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        result = deflate(&z, Z_FINISH);
        data.insert(data.end(), out.data(), out.data() + (out.size() - z.avail_out));
    }
    deflateEnd(&z);
    std::vector<uint8_t> c(8 + data.size() + 4);
    PutBe32(&c[0], static_cast<uint32_t>(data.size()));
    std::memcpy(&c[4], "iTXt", 4);
    std::copy(data.begin(), data.end(), c.begin() + 8);
    PutBe32(&c[c.size() - 4], Crc32(&c[4], c.size() - 8));
    png.insert(png.begin() + 33, c.begin(), c.end());
    return png;
}

// A gray progressive JPEG of `side` x `side` whose one scan gives every
// block a DC of 0 in one bit: 781 KB for 20000 x 20000.
std::vector<uint8_t> DcOnlyProgressiveJpeg(uint16_t side) {
    std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    j.insert(j.end(), 64, 1);
    j.insert(j.end(), {0xFF, 0xC2, 0, 11, 8, static_cast<uint8_t>(side >> 8),
                       static_cast<uint8_t>(side), static_cast<uint8_t>(side >> 8),
                       static_cast<uint8_t>(side), 1, 1, 0x11, 0});
    j.insert(j.end(), {0xFF, 0xC4, 0, 20, 0x00, 1});  // DC table 0: one 1-bit code
    j.insert(j.end(), 15, 0);
    j.push_back(0);  // for category 0: a difference of 0
    j.insert(j.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0x00});
    const uint64_t blocks = ((uint64_t{side} + 7) / 8) * ((uint64_t{side} + 7) / 8);
    j.insert(j.end(), static_cast<size_t>((blocks + 7) / 8), 0);
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

// Files under a megabyte that would ask for far more than their size: the
// run refuses them, or drops what they inflate to, and neither takes the
// memory nor writes the output they ask for.
TEST_F(RobustnessTest, SmallFilesThatAskForMuchAreRefusedOrBounded) {
    WriteBytes(Path("shared.tif"), TiffOfSharedStrips(20, 20000));
    WriteBytes(Path("xmp.png"), PngWithInflatingXmp(uint64_t{96} << 20));
    WriteBytes(Path("dc.jpg"), DcOnlyProgressiveJpeg(20000));
    struct Case {
        const char* input;
        std::vector<std::string> args;
        const char* says;  // the error, or the warning of a run that succeeds
        bool fails;
    };
    const Case cases[] = {
        {"shared.tif", {}, "corrupt TIFF file (strips 0 and 1 share their bytes)", true},
        {"xmp.png", {}, "warning: XMP packet dropped (larger than 16 MiB once inflated)", false},
        {"xmp.png", {"--strip"}, nullptr, false},
        {"dc.jpg", {}, "image too large: 20000 x 20000 pixels", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_LT(FileBytes(Path(c.input)).size(), size_t{1} << 20);
        ToolSetup measured = setup_;
        measured.peak_rss_file = Path("peak");
        std::vector<std::string> args = c.args;
        args.push_back(Path(c.input));
        args.push_back(Path("out.png"));
        const ToolResult r = RunTool(args, measured);
        if (c.fails) {
            ExpectFileError(r, Path(c.input));
        } else {
            EXPECT_EQ(r.status, 0) << Describe(r);
            EXPECT_LT(FileBytes(Path("out.png")).size(), size_t{1} << 20);
        }
        if (c.says != nullptr) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        ASSERT_GT(r.peak_rss_kib, 0);
        EXPECT_LT(r.peak_rss_kib, static_cast<long>((16 + kMarginMiB) << 10)) << r.err;
        fs::remove(Path("out.png"));
    }
}

// What a writer allocates counts against --max-memory: WebP's encoder is
// refused before it allocates, PNG's workers are as many as fit, whatever
// -j asks for.
TEST_F(RobustnessTest, WritersStayWithinMaxMemory) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory says little of the run's";
    WriteBytes(Path("in.ppm"), PpmBytes(PatternImage(4000, 3000, false)));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        rlim_t limit_mib;
        const char* says;  // null: it succeeds
    };
    const Case cases[] = {
        {"lossless WebP", {"out.webp"}, 100, "cannot encode WebP: it needs about "},
        {"lossy WebP", {"--quality", "80", "out.webp"}, 80, "cannot encode WebP: it needs about "},
        {"PNG on 64 threads", {"-j", "64", "out.png"}, 20, nullptr},
        {"PNG on 256 threads", {"-j", "256", "out.png"}, 20, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolSetup measured = setup_;
        measured.peak_rss_file = Path("peak");
        std::vector<std::string> args = {"--max-memory", std::to_string(c.limit_mib), Path("in.ppm")};
        for (size_t i = 0; i + 1 < c.args.size(); ++i) args.push_back(c.args[i]);
        args.push_back(Path(c.args.back()));
        const ToolResult r = RunTool(args, measured);
        if (c.says == nullptr) {
            ExpectOk(r);
        } else {
            ExpectFileError(r, Path(c.args.back()));
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("(see --max-memory)"), std::string::npos) << r.err;
        }
        ASSERT_GT(r.peak_rss_kib, 0);
        EXPECT_LT(r.peak_rss_kib, static_cast<long>((c.limit_mib + kMarginMiB) << 10));
        fs::remove(Path(c.args.back()));
    }
}

// --strip inflates no compressed block it would drop: a PNG's 15 MiB XMP,
// under the bound for what is kept, takes no memory when stripped.
TEST_F(RobustnessTest, StripInflatesNothingItDrops) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory says little of the run's";
    WriteBytes(Path("xmp.png"), PngWithInflatingXmp(uint64_t{15} << 20));
    long peak[2] = {};
    for (const bool strip : {false, true}) {
        ToolSetup measured = setup_;
        measured.peak_rss_file = Path("peak");
        std::vector<std::string> args = {Path("xmp.png"), Path("out.png")};
        if (strip) args.insert(args.begin(), "--strip");
        const ToolResult r = RunTool(args, measured);
        ExpectOk(r);
        peak[strip] = r.peak_rss_kib;
        ASSERT_GT(r.peak_rss_kib, 0);
    }
    EXPECT_LT(peak[1] + (12 << 10), peak[0]) << "kept: " << peak[0] << " KiB, stripped: " << peak[1];
}

// An output that is the input's own FIFO would wait for a reader that is
// the tool itself: refused at once, as are the standard streams on it.
TEST_F(RobustnessTest, OutputThatIsTheInputsFifoIsRefused) {
    const std::string fifo = Path("f.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ToolSetup bounded = setup_;
    const ToolChild child = StartTool({fifo, fifo}, bounded);
    // A writer for the input, in case the tool opens it; gone after a while.
    std::thread feeder([&fifo] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    });
    const ToolResult r = FinishTool(child);
    feeder.join();
    ExpectFileError(r, fifo);
    EXPECT_NE(r.err.find("is the same FIFO as the input"), std::string::npos) << r.err;
    EXPECT_EQ(Listing(root_), (std::vector<std::string>{"f.png", "tmp"}));
}

// The end-of-band bomb is refused at its first scan, where its progression
// first goes wrong, before the picture's memory is taken.
TEST_F(RobustnessTest, ProgressiveJpegBombIsRefusedAtItsFirstScan) {
    const std::vector<uint8_t> bomb = EndOfBandBomb(10000, 1000);
    EXPECT_LT(bomb.size(), 150000u);
    WriteBytes(Path("bomb.jpg"), bomb);
    ToolSetup measured = setup_;
    measured.peak_rss_file = Path("peak");
    const ToolResult r = RunTool({Path("bomb.jpg"), Path("out.png")}, measured);
    ExpectFileError(r, Path("bomb.jpg"));
    ASSERT_GT(r.peak_rss_kib, 0);
    EXPECT_NE(r.err.find("(scan 1: "), std::string::npos) << r.err;
    EXPECT_LT(r.peak_rss_kib, static_cast<long>(kMarginMiB << 10)) << r.err;
    ExpectNothingLeftBehind(root_, {"bomb.jpg", "tmp"});
}

}  // namespace
