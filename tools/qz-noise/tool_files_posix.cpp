#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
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

FileBytes::~FileBytes() { std::free(data); }

namespace {

// Makes room for at least `wanted` bytes, growing by half again at least,
// and never past `limit`.
bool Reserve(FileBytes* out, size_t wanted, size_t limit) {
    if (wanted <= out->capacity) return true;
    size_t capacity = wanted;
    if (out->capacity > 0) {
        capacity = std::max({wanted, out->capacity + out->capacity / 2, size_t{1} << 20});
    }
    capacity = std::min(capacity, limit);
    if (capacity < wanted) return false;
    void* grown = std::realloc(out->data, capacity);
    if (grown == nullptr) return false;
    out->data = static_cast<uint8_t*>(grown);
    out->capacity = capacity;
    return true;
}

}  // namespace

bool ReadFileBytes(const std::string& path, uint64_t max_size, FileBytes* out, std::string* error,
                   bool (*worth_reading)(const uint8_t* data, size_t size)) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open (" + Reason(errno) + ")";
        return false;
    }
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *error = "is a directory";
        return false;
    }
    if (regular && static_cast<uint64_t>(st.st_size) > max_size) {
        close(fd);
        *error = "file too large (" + std::to_string(st.st_size) + " bytes; see --max-memory)";
        return false;
    }
    // One byte past the limit tells a file at the limit from a longer one.
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(max_size, SIZE_MAX - 1)) + 1;
    out->size = 0;
    // A regular file's size is known (it may still grow or shrink while
    // read); other input comes in steps.
    const size_t first = regular ? static_cast<size_t>(st.st_size) + 1 : size_t{64} << 10;
    for (size_t wanted = std::min(first, limit);;) {
        if (!Reserve(out, wanted, limit)) {
            close(fd);
            *error = out->capacity >= limit || wanted > limit ? "file too large (see --max-memory)"
                                                              : "out of memory";
            return false;
        }
        const ssize_t n = read(fd, out->data + out->size, out->capacity - out->size);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = "cannot read (" + Reason(errno) + ")";
            close(fd);
            return false;
        }
        if (n == 0) break;
        const bool was_short = out->size < kFirstBytes;
        out->size += static_cast<size_t>(n);
        if (was_short && out->size >= kFirstBytes && worth_reading != nullptr &&
            !worth_reading(out->data, out->size)) {
            break;
        }
        if (out->size > max_size) {
            close(fd);
            *error = "file too large (see --max-memory)";
            return false;
        }
        wanted = out->size + 1;
    }
    close(fd);
    // Shrinking a reallocated block gives its tail back without a copy.
    if (out->capacity - out->size > (size_t{1} << 20)) {
        void* shrunk = std::realloc(out->data, out->size);
        if (shrunk != nullptr) {
            out->data = static_cast<uint8_t*>(shrunk);
            out->capacity = out->size;
        }
    }
    return true;
}

bool BeginReplacing(const std::string& path, ReplacingFile* file, std::string* error) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    file->path = path;
    file->temp = dir + "." + base + ".XXXXXX";
    file->write_error = 0;
    file->pending.clear();
    // An existing file keeps its permissions; a new one gets the usual ones.
    struct stat st;
    file->mode = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                     ? (st.st_mode & 07777)
                     : (0666 & ~CurrentUmask());
    // A signal between the file's creation and the cleanup learning its
    // name would leave it behind.
    DeferTerminatingSignals();
    file->fd = mkostemp(&file->temp[0], O_CLOEXEC);
    const int create_errno = errno;
    if (file->fd >= 0) Remember(g_temp_output, file->temp);
    ResumeTerminatingSignals();
    if (file->fd < 0) {
        *error = "cannot create a file beside it (" + Reason(create_errno) + ")";
        return false;
    }
    return true;
}

namespace {

constexpr size_t kWriteBlock = 256 << 10;

bool Flush(ReplacingFile* file) {
    if (file->write_error != 0) return false;
    if (!WriteAll(file->fd, file->pending.data(), file->pending.size())) {
        file->write_error = errno;
        return false;
    }
    file->pending.clear();
    return true;
}

}  // namespace

bool WriteReplacing(ReplacingFile* file, const uint8_t* data, size_t size) {
    if (file->write_error != 0) return false;
    if (file->pending.size() + size > kWriteBlock && !Flush(file)) return false;
    if (size >= kWriteBlock) {
        if (!WriteAll(file->fd, data, size)) {
            file->write_error = errno;
            return false;
        }
        return true;
    }
    file->pending.insert(file->pending.end(), data, data + size);
    return true;
}

bool CommitReplacing(ReplacingFile* file, std::string* error) {
    const bool written = Flush(file) && fchmod(file->fd, static_cast<mode_t>(file->mode)) == 0 &&
                         fsync(file->fd) == 0;
    const int write_errno = file->write_error != 0 ? file->write_error : errno;
    const bool closed = close(file->fd) == 0;
    file->fd = -1;
    if (!written || !closed || rename(file->temp.c_str(), file->path.c_str()) != 0) {
        const int e = !written ? write_errno : errno;
        unlink(file->temp.c_str());
        Forget(g_temp_output);
        *error = "cannot write (" + Reason(e) + ")";
        return false;
    }
    Forget(g_temp_output);
    return true;
}

void AbortReplacing(ReplacingFile* file) {
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    unlink(file->temp.c_str());
    Forget(g_temp_output);
}

bool WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes,
                        std::string* error) {
    ReplacingFile file;
    if (!BeginReplacing(path, &file, error)) return false;
    WriteReplacing(&file, bytes.data(), bytes.size());
    return CommitReplacing(&file, error);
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
