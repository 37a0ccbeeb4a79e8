// Runs the qz-noise binary as a user would, and collects what it says.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

struct ToolResult {
    int status = -1;  // exit status, or -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

namespace run_tool_detail {

inline std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QZ_NOISE_EXE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

inline std::string Drain(int fd) {
    std::string text;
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
    return text;
}

inline int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace run_tool_detail

// Standard output and standard error each to a pipe (so, not a terminal).
inline ToolResult RunTool(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    std::vector<char*> argv = run_tool_detail::Argv(args);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ToolResult result;
    // The tool says little: standard output fits a pipe while error is read.
    result.err = run_tool_detail::Drain(err[0]);
    result.out = run_tool_detail::Drain(out[0]);
    close(out[0]);
    close(err[0]);
    result.status = run_tool_detail::Wait(pid);
    return result;
}

// Standard error on a pseudo-terminal, as in an interactive shell.
inline ToolResult RunToolOnTerminal(const std::vector<std::string>& args) {
    int master = -1;
    std::vector<char*> argv = run_tool_detail::Argv(args);
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ToolResult result;
    if (pid < 0) return result;
    result.err = run_tool_detail::Drain(master);
    close(master);
    result.status = run_tool_detail::Wait(pid);
    return result;
}

// Standard input fed from `input` (closed once it is written), standard
// output and error collected, all at once through poll so that no side
// waits on a full pipe. With `stdout_path` set, standard output goes to
// that file instead (such as /dev/full) and `out` stays empty.
inline ToolResult RunToolWithStreams(const std::vector<std::string>& args,
                                     const std::vector<uint8_t>& input,
                                     const std::string& stdout_path = std::string()) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    std::vector<char*> argv = run_tool_detail::Argv(args);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], STDIN_FILENO);
        if (stdout_path.empty()) {
            dup2(out[1], STDOUT_FILENO);
        } else {
            const int fd = open(stdout_path.c_str(), O_WRONLY);
            if (fd < 0) _exit(126);
            dup2(fd, STDOUT_FILENO);
        }
        dup2(err[1], STDERR_FILENO);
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
    result.status = run_tool_detail::Wait(pid);
    return result;
}
