// SPDX-License-Identifier: MIT
// Runs the qz-noise binary as a user would, and collects what it says: the
// one runner of the tool's tests, and the expectations they share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Whether the tests, and with them the tool, are built with the address
// sanitizer: a run then holds the sanitizer's shadow memory and the freed
// memory it keeps back from reuse, so its peak says little of what the run
// itself holds, and an address-space limit cannot hold it at all.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif  // __has_feature(address_sanitizer)
#else
inline constexpr bool kAddressSanitizer = false;
#endif  // defined(__SANITIZE_ADDRESS__)

// What the child gets besides its arguments: the limits a user's shell
// would set, and where its standard streams go.
struct ToolSetup {
    bool set_tmpdir = false;  // TMPDIR as below instead of the test's own
    std::string tmpdir;
    std::vector<std::pair<std::string, std::string>> environment;  // set besides the test's own
    std::string cwd;  // the working directory, when not the test's
    rlim_t file_size = RLIM_INFINITY;      // ulimit -f
    rlim_t address_space = RLIM_INFINITY;  // ulimit -v
    bool ignore_sigxfsz = false;           // as a shell may have left it
    std::vector<int> ignored_signals;      // as nohup or a background job leaves them
    bool stderr_closed = false;            // standard error a pipe nobody reads
    std::string stdin_path;                // standard input from this file; empty: /dev/null
    bool stdin_closed = false;             // no standard input at all (<&-)
    bool stdout_closed = false;            // no standard output at all (>&-)
    // Standard output to this descriptor or file instead of a pipe (and
    // `out` stays empty).
    int stdout_fd = -1;
    std::string stdout_path;
    uid_t uid = 0;  // with `gid`, another user to run as (from root)
    gid_t gid = 0;
    // Through PEAK_RSS_EXE, to learn the tool's peak memory (signals then
    // reach that runner, not the tool): the file it writes the figure to.
    std::string peak_rss_file;
};

struct ToolResult {
    int status = -1;  // exit status, or -1 when the tool did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
    long peak_rss_kib = -1;  // the most memory it held at once, when measured
};

struct ToolChild {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string peak_rss_file;
};

namespace run_tool_detail {

inline std::vector<char*> Argv(const std::vector<std::string>& args,
                               [[maybe_unused]] const std::string& peak_rss_file = "") {
    std::vector<char*> argv;
#ifdef PEAK_RSS_EXE
    if (!peak_rss_file.empty()) {
        argv.push_back(const_cast<char*>(PEAK_RSS_EXE));
        argv.push_back(const_cast<char*>(peak_rss_file.c_str()));
    }
#endif
    argv.push_back(const_cast<char*>(QZ_NOISE_EXE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

inline std::string Drain(int fd) {
    std::string text;
    if (fd < 0) return text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of file, or EIO once a pty's other side has closed
        }
    }
    close(fd);
    return text;
}

inline void Wait(pid_t pid, ToolResult* result) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// In the child, before exec: signals as a fresh shell leaves them, then
// the limits.
inline void Prepare(const ToolSetup& setup) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    signal(SIGXFSZ, setup.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    for (int s : setup.ignored_signals) signal(s, SIG_IGN);
    const rlimit fsize{setup.file_size, setup.file_size};
    const rlimit as{setup.address_space, setup.address_space};
    if (setrlimit(RLIMIT_FSIZE, &fsize) != 0 || setrlimit(RLIMIT_AS, &as) != 0) _exit(126);
    if (setup.set_tmpdir) setenv("TMPDIR", setup.tmpdir.c_str(), 1);
    for (const auto& variable : setup.environment) {
        setenv(variable.first.c_str(), variable.second.c_str(), 1);
    }
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(125);
}

// In the child, once its streams are in place: standard output where the
// setup sends it, then the user it runs as.
inline void Redirect(const ToolSetup& setup) {
    if (setup.stdout_fd >= 0) dup2(setup.stdout_fd, STDOUT_FILENO);
    if (!setup.stdout_path.empty()) {
        const int fd = open(setup.stdout_path.c_str(), O_WRONLY);
        if (fd < 0) _exit(125);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    if (setup.uid != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(setup.gid) != 0 || setuid(setup.uid) != 0)) {
        _exit(124);
    }
}

}  // namespace run_tool_detail

// Starts the tool with standard output and standard error each on a pipe
// (so, not a terminal); FinishTool collects it.
inline ToolChild StartTool(const std::vector<std::string>& args, const ToolSetup& setup = {}) {
    int out[2];
    int err[2];
    if (pipe(out) != 0) return {};
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    std::vector<char*> argv = run_tool_detail::Argv(args, setup.peak_rss_file);
    const pid_t pid = fork();
    if (pid == 0) {
        run_tool_detail::Prepare(setup);
        const std::string in = setup.stdin_path.empty() ? "/dev/null" : setup.stdin_path;
        const int in_fd = open(in.c_str(), O_RDONLY);
        if (in_fd < 0) _exit(125);
        dup2(in_fd, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        run_tool_detail::Redirect(setup);
        for (int fd : {in_fd, out[0], out[1], err[0], err[1], setup.stdout_fd}) {
            if (fd > STDERR_FILENO) close(fd);
        }
        if (setup.stdin_closed) close(STDIN_FILENO);
        if (setup.stdout_closed) close(STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (setup.stderr_closed) {
        close(err[0]);
        err[0] = -1;
    }
    return {pid, out[0], err[0], setup.peak_rss_file};
}

inline ToolResult FinishTool(const ToolChild& child) {
    ToolResult result;
    if (child.pid < 0) return result;
    // The tool says little: standard output fits a pipe while error is read.
    result.err = run_tool_detail::Drain(child.err_fd);
    result.out = run_tool_detail::Drain(child.out_fd);
    run_tool_detail::Wait(child.pid, &result);
    if (!child.peak_rss_file.empty()) {
        if (std::FILE* f = std::fopen(child.peak_rss_file.c_str(), "r")) {
            if (std::fscanf(f, "%ld", &result.peak_rss_kib) != 1) result.peak_rss_kib = -1;
            std::fclose(f);
        }
        std::remove(child.peak_rss_file.c_str());
    }
    return result;
}

inline ToolResult RunTool(const std::vector<std::string>& args, const ToolSetup& setup = {}) {
    return FinishTool(StartTool(args, setup));
}

// Standard error on a pseudo-terminal, as in an interactive shell; standard
// output to the file `stdout_path`.
inline ToolResult RunToolOnTerminal(const std::vector<std::string>& args,
                                    const std::string& stdout_path = "/dev/null") {
    int master = -1;
    std::vector<char*> argv = run_tool_detail::Argv(args);
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) _exit(125);
        dup2(out, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ToolResult result;
    if (pid < 0) return result;
    result.err = run_tool_detail::Drain(master);
    run_tool_detail::Wait(pid, &result);
    return result;
}

// Standard input fed from `input` through a pipe (closed once written),
// standard output and error collected, all at once through poll so that no
// side waits on a full pipe.
inline ToolResult RunToolWithStreams(const std::vector<std::string>& args,
                                     const std::vector<uint8_t>& input,
                                     const ToolSetup& setup = {}) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    std::vector<char*> argv = run_tool_detail::Argv(args);
    const pid_t pid = fork();
    if (pid == 0) {
        run_tool_detail::Prepare(setup);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        run_tool_detail::Redirect(setup);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A tool that stops reading early must not end the test with SIGPIPE.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    ToolResult result;
    size_t fed = 0;
    int feed = in[1];
    if (input.empty()) {
        close(feed);
        feed = -1;
    }
    int streams[2] = {out[0], err[0]};
    std::string* texts[2] = {&result.out, &result.err};
    while (feed >= 0 || streams[0] >= 0 || streams[1] >= 0) {
        pollfd fds[3] = {{feed, POLLOUT, 0}, {streams[0], POLLIN, 0}, {streams[1], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (feed >= 0 && fds[0].revents != 0) {
            const ssize_t n = write(feed, input.data() + fed, input.size() - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) {
                close(feed);
                feed = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i] < 0 || fds[i + 1].revents == 0) continue;
            char chunk[65536];
            const ssize_t n = read(streams[i], chunk, sizeof chunk);
            if (n > 0) {
                texts[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(streams[i]);
                streams[i] = -1;
            }
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
    run_tool_detail::Wait(pid, &result);
    return result;
}

// The outputs a test names as devices, each made in the test's own folder:
// the tool's output code replaces files, and one that took a device for a
// file would replace the test's node, never the machine's (the suite runs
// as root). A memory device (null, full) is a node of its own; standard
// output by name is a link to /proc/self/fd/1, which is what /dev/stdout is.
enum class Device { kNull, kFull, kStdout };

// `folder`/null, full or stdout, made as above; where this process may not
// make device nodes (any user but root), the system's node, which such a
// user cannot replace; "" where root cannot make one (a filesystem mounted
// nodev), and the test leaves out what needs it.
inline std::string DeviceOutput(const std::string& folder, Device device) {
    if (device == Device::kStdout) {
        const std::string path = folder + "/stdout";
        return symlink("/proc/self/fd/1", path.c_str()) == 0 ? path : std::string();
    }
    const bool full = device == Device::kFull;
    const std::string path = folder + (full ? "/full" : "/null");
    const unsigned minor = full ? 7 : 3;  // the memory devices' numbers
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        unlink(path.c_str());
    }
    if (geteuid() == 0) return std::string();
    return full ? "/dev/full" : "/dev/null";
}

inline std::string Describe(const ToolResult& r) {
    return "status " + std::to_string(r.status) + ", signal " + std::to_string(r.signal) +
           ", stderr: " + r.err;
}

inline void ExpectOk(const ToolResult& r) {
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
}

// One line on standard error naming the file, status 1: the tool reported
// the problem itself rather than being killed by it.
inline void ExpectFileError(const ToolResult& r, const std::string& file) {
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.signal, 0) << Describe(r);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
}
