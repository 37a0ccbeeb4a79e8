#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool_files.h"

namespace {

// Paths for the signal handler, which may only make async-signal-safe calls:
// plain buffers, filled before the file exists and emptied after it is gone.
constexpr size_t kCleanupPathSize = 4096;
char g_temp_output[kCleanupPathSize];

void Remember(char (&slot)[kCleanupPathSize], const std::string& path) {
    if (path.size() < kCleanupPathSize) {
        std::memcpy(slot, path.c_str(), path.size() + 1);
    } else {
        slot[0] = '\0';
    }
}

void Forget(char (&slot)[kCleanupPathSize]) { slot[0] = '\0'; }

sigset_t TerminatingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, s);
    return set;
}

void OnTerminatingSignal(int signal_number) {
    if (g_temp_output[0] != '\0') unlink(g_temp_output);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

std::string Reason(int error_number) {
    std::string text = std::strerror(error_number);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadFileBytes(const std::string& path, uint64_t max_size, std::vector<uint8_t>* out,
                   std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open (" + Reason(errno) + ")";
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *error = "is a directory";
        return false;
    }
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_size) {
        close(fd);
        *error = "file too large (" + std::to_string(st.st_size) + " bytes; see --max-memory)";
        return false;
    }
    out->clear();
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = "cannot read (" + Reason(errno) + ")";
            close(fd);
            return false;
        }
        if (n == 0) break;
        if (out->size() + static_cast<size_t>(n) > max_size) {
            *error = "file too large (see --max-memory)";
            close(fd);
            return false;
        }
        out->insert(out->end(), chunk, chunk + n);
    }
    close(fd);
    return true;
}

bool WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes,
                        std::string* error) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";
    // An existing file keeps its permissions; a new one gets the usual ones.
    struct stat st;
    const mode_t mode = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                            ? (st.st_mode & 07777)
                            : (0666 & ~CurrentUmask());
    // A signal between the file's creation and the cleanup learning its
    // name would leave it behind.
    DeferTerminatingSignals();
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    const int create_errno = errno;
    if (fd >= 0) Remember(g_temp_output, temp);
    ResumeTerminatingSignals();
    if (fd < 0) {
        *error = "cannot create a file beside it (" + Reason(create_errno) + ")";
        return false;
    }
    const bool written = WriteAll(fd, bytes.data(), bytes.size()) && fchmod(fd, mode) == 0 &&
                         fsync(fd) == 0;
    const int write_errno = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) {
        const int e = !written ? write_errno : errno;
        unlink(temp.c_str());
        Forget(g_temp_output);
        *error = "cannot write (" + Reason(e) + ")";
        return false;
    }
    Forget(g_temp_output);
    return true;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void InstallSignalCleanup() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnTerminatingSignal;
    // One cleanup at a time: a second signal waits, then finds it done.
    action.sa_mask = TerminatingSignals();
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(s, &action, nullptr);
    // Under `ulimit -f` a write past the limit fails with EFBIG, reported
    // and cleaned up like a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
}

void DeferTerminatingSignals() {
    const sigset_t set = TerminatingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ResumeTerminatingSignals() {
    const sigset_t set = TerminatingSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
