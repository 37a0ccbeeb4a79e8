// SPDX-License-Identifier: MIT
// peak-rss FILE PROGRAM [ARGS...]: runs PROGRAM and writes the most memory
// it held at once (KiB) to FILE, then exits as PROGRAM did. A process forked
// from a large one starts out counted at the parent's size; this one is
// small, so the figure it gets back is the program's own.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) return 125;
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    if (pid < 0) return 125;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 125;
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    std::fclose(out);
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
