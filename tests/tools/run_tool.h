// Runs the qz-noise binary as a user would, and collects what it says.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
