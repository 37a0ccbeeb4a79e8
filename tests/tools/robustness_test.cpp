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
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_image.h"
#include "tool_test_util.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// An address-space limit cannot hold the sanitizer's shadow memory: the cases
// that set one are skipped in a sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif  // __has_feature(address_sanitizer)
#else
constexpr bool kAddressSanitizer = false;
#endif  // defined(__SANITIZE_ADDRESS__)

// What the child gets besides its arguments.
struct ChildSetup {
    std::string tmpdir;  // TMPDIR, which no run may use
    std::string cwd;     // the working directory, when not the test's
    rlim_t file_size = RLIM_INFINITY;
    rlim_t address_space = RLIM_INFINITY;
    bool ignore_sigxfsz = false;  // as a shell may have left it
    bool stderr_closed = false;   // standard error a pipe nobody reads
};

struct Outcome {
    int status = -1;  // exit status, or -1 when a signal ended the run
    int signal = 0;
    std::string err;
};

struct Child {
    pid_t pid = -1;
    int err_fd = -1;
};

Child Start(const std::vector<std::string>& args, const ChildSetup& setup) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QZ_NOISE_EXE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.push_back(*e);
    }
    env_text.push_back("TMPDIR=" + setup.tmpdir);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int err[2];
    if (pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(125);
        signal(SIGXFSZ, setup.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
        const rlimit fsize{setup.file_size, setup.file_size};
        const rlimit as{setup.address_space, setup.address_space};
        if (setrlimit(RLIMIT_FSIZE, &fsize) != 0 || setrlimit(RLIMIT_AS, &as) != 0) _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(err[1]);
    if (setup.stderr_closed) {
        close(err[0]);
        return {pid, -1};
    }
    return {pid, err[0]};
}

Outcome Finish(const Child& child) {
    Outcome outcome;
    if (child.err_fd >= 0) {
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(child.err_fd, chunk, sizeof chunk);
            if (n > 0) {
                outcome.err.append(chunk, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        close(child.err_fd);
    }
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

Outcome RunTool(const std::vector<std::string>& args, const ChildSetup& setup) {
    return Finish(Start(args, setup));
}

std::string Describe(const Outcome& r) {
    return "status " + std::to_string(r.status) + ", signal " + std::to_string(r.signal) +
           ", stderr: " + r.err;
}

// One line on standard error naming the file, status 1: the tool reported
// the problem itself rather than being killed by it.
void ExpectFileError(const Outcome& r, const std::string& file) {
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.signal, 0) << Describe(r);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
}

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

class RobustnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz-robust-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(TmpDir());
        setup_.tmpdir = TmpDir();
    }
    void TearDown() override {
        for (const std::string& dir : mounts_) umount2(dir.c_str(), MNT_DETACH);
        fs::remove_all(root_);
    }

    std::string Path(const std::string& name) const { return root_ + "/" + name; }
    // The tool's TMPDIR: a run, however it ends, leaves nothing there.
    std::string TmpDir() const { return root_ + "/tmp"; }

    std::vector<std::string> Listing(const std::string& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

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

    std::string root_;
    ChildSetup setup_;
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

    const Outcome r = RunTool({Path("photo.ppm"), Path("photo.ppm")}, setup_);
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

    const Outcome r = RunTool({Path("in.ppm"), Path("out.ppm")}, setup_);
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
    ChildSetup small = setup_;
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
    kOutputBegun,     // the temporary output file is created beside the output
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

// Reads inotify events until one for a name starting with `prefix` (any name
// when empty), or until nothing has happened for a minute.
bool AwaitEvent(int fd, const std::string& prefix) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = event->len > 0 ? event->name : "";
            if (name.compare(0, prefix.size(), prefix) == 0) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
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
        } else {
            ASSERT_GE(inotify_add_watch(watch, root_.c_str(), IN_CREATE), 0);
            prefix = ".out.bmp.";
        }
        const Child child = Start({Path("in.ppm"), Path("out.bmp")}, setup_);
        const bool seen = AwaitEvent(watch, prefix);
        kill(child.pid, seen ? c.signal : SIGKILL);
        close(watch);
        const Outcome r = Finish(child);
        ASSERT_TRUE(seen) << "the run never reached the stage";
        EXPECT_EQ(r.signal, c.signal) << "the run was not stopped by the signal: " << Describe(r);
        ExpectUnchanged(old_output, Path("out.bmp"));
        ExpectNothingLeftBehind(root_, {"in.ppm", "out.bmp", "tmp"});
    }
}

// Standard error piped to a reader that has gone: the first message stops
// the tool, which leaves no temporary behind.
TEST_F(RobustnessTest, BrokenPipeOnStandardErrorLeavesNoTemporaries) {
    fs::create_directories(Path("out"));
    WriteBytes(Path("bad.ppm"), {'P', '6', ' ', '9'});
    WriteBytes(Path("good.ppm"), PpmBytes(PatternImage(8, 8, false)));
    ChildSetup closed = setup_;
    closed.stderr_closed = true;
    const Outcome r = RunTool({"-o", Path("out"), Path("bad.ppm"), Path("good.ppm")}, closed);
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
        ChildSetup limited = setup_;
        limited.file_size = 50000;  // the output needs 120054 bytes
        limited.ignore_sigxfsz = ignored;
        const Outcome r = RunTool({Path("in.ppm"), Path("out.bmp")}, limited);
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
    ChildSetup setup = setup_;
    setup.tmpdir = "/nonexistent";
    setup.cwd = Path("cwd");

    const std::vector<std::vector<std::string>> runs = {
        {Path("in/a.ppm"), Path("out/one.ppm")},
        {"--settings-dir", Path("settings"), Path("in/a.ppm"), Path("out/two.ppm")},
        {"--settings-dir", Path("settings"), "-o", Path("out"), Path("in/a.ppm"), Path("in/b.ppm")},
    };
    for (const auto& args : runs) {
        const Outcome r = RunTool(args, setup);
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
        ChildSetup setup = setup_;
        if (k.size_limit) {
            old_big = PlantOldOutput(out + "/big.ppm");
            setup.file_size = 100000;  // big.ppm needs 180015 bytes, the others less than 3000
        } else {
            fs::create_directories(out + "/big.ppm");
        }
        const Outcome r =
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

std::vector<uint8_t> Encoded(const Image& image, ImageFormat format) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(WriteImage(image, format, EncodeOptions{}, &bytes, &error)) << error;
    return bytes;
}

// A small PNG whose header claims width x height: its data runs out at once.
std::vector<uint8_t> PngClaiming(uint32_t width, uint32_t height, bool alpha) {
    std::vector<uint8_t> bytes = Encoded(PatternImage(4, 4, alpha), ImageFormat::kPng);
    // Signature, then the IHDR chunk: length, type, width, height, ...
    PutBe32(&bytes[16], width);
    PutBe32(&bytes[20], height);
    PutBe32(&bytes[29], Crc32(&bytes[12], 17));
    return bytes;
}

// A small JPEG whose frame header claims width x height.
std::vector<uint8_t> JpegClaiming(uint16_t width, uint16_t height) {
    std::vector<uint8_t> bytes = Encoded(PatternImage(8, 8, false), ImageFormat::kJpeg);
    for (size_t i = 2; i + 9 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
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

struct BombCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* says;  // part of the message; null when any clean error will do
};

// Tiny files claiming pictures far beyond the limits: refused from the
// header, so that even a small address space is never exceeded.
TEST_F(RobustnessTest, DecompressionBombsAreRefusedFromTheHeader) {
    const std::vector<BombCase> cases = {
        {"PNG 100000 x 100000", PngClaiming(100000, 100000, false), "too large"},
        {"PNG RGBA 100000 x 100000", PngClaiming(100000, 100000, true), "too large"},
        {"PNG 2^31-1 x 2^31-1", PngClaiming(0x7FFFFFFF, 0x7FFFFFFF, false), "too large"},
        {"JPEG 65500 x 65500", JpegClaiming(65500, 65500), "too large"},
        {"BMP 100000 x 100000", BmpClaiming(100000, 100000, 24, 0, {0, 0, 0, 0}), "truncated"},
        {"BMP top-down 100000 x 100000", BmpClaiming(100000, -100000, 24, 0, {0, 0, 0, 0}),
         "truncated"},
        {"BMP RLE8 100000 x 100000", BmpClaiming(100000, 100000, 8, kRle8, {0, 1}), "too large"},
        {"PPM 100000 x 100000", {'P', '6', ' ', '1', '0', '0', '0', '0', '0', ' ', '1', '0', '0',
                                 '0', '0', '0', ' ', '2', '5', '5', '\n', 0, 0, 0},
         "truncated"},
    };
    ChildSetup small = setup_;
    if (!kAddressSanitizer) small.address_space = rlim_t{512} << 20;
    for (const BombCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), 1000u);
        WriteBytes(Path("bomb"), c.bytes);
        const Outcome r = RunTool({Path("bomb"), Path("out.png")}, small);
        ExpectFileError(r, Path("bomb"));
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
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
        const char* output;
        bool output_named;  // the picture is read whole, writing it runs out
    };
    // 10000 x 9000 RGBA decodes through 8 bytes a pixel, 720 MB; the
    // 10000 x 10000 RLE picture is 300 MB, and as much again encoded.
    const std::vector<Case> cases = {
        {"PNG RGBA 10000 x 9000", PngClaiming(10000, 9000, true), "out.png", false},
        {"BMP RLE8 10000 x 10000", BmpClaiming(10000, 10000, 8, kRle8, {0, 1}), "out.bmp", true},
    };
    ChildSetup small = setup_;
    small.address_space = rlim_t{512} << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Path("bomb"), c.bytes);
        const Outcome r = RunTool({Path("bomb"), Path(c.output)}, small);
        ExpectFileError(r, c.output_named ? Path(c.output) : Path("bomb"));
        EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
        ExpectNothingLeftBehind(root_, {"bomb", "tmp"});
    }
}

}  // namespace
