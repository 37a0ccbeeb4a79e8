#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tool_files.h"

namespace {

// Paths for the signal handler, which may only make async-signal-safe calls:
// plain buffers, filled before a slot is marked taken and emptied after the
// file is gone. One slot for each output being written at once (the files
// of a batch run in parallel).
constexpr size_t kCleanupPathSize = 4096;
struct CleanupSlot {
    std::atomic<bool> claimed{false};  // owned by a writer
    std::atomic<bool> named{false};    // `path` is complete and may be removed
    char path[kCleanupPathSize];
};
CleanupSlot g_temp_outputs[kMaxOutputsAtOnce];

// A free slot, or -1 when every one is taken.
int ClaimSlot() {
    for (int i = 0; i < static_cast<int>(kMaxOutputsAtOnce); ++i) {
        bool expected = false;
        if (g_temp_outputs[i].claimed.compare_exchange_strong(expected, true)) return i;
    }
    return -1;
}

void Remember(int slot, const std::string& path) {
    if (slot < 0 || path.size() >= kCleanupPathSize) return;
    std::memcpy(g_temp_outputs[slot].path, path.c_str(), path.size() + 1);
    g_temp_outputs[slot].named = true;
}

void Forget(int slot) {
    if (slot < 0) return;
    g_temp_outputs[slot].named = false;
    g_temp_outputs[slot].claimed = false;
}

// Mapped inputs, for the handler of SIGBUS, which a read of a mapped page
// past the end of a file that shrank raises.
struct MapSlot {
    std::atomic<bool> claimed{false};
    std::atomic<uintptr_t> start{0};  // nonzero once `length` is set
    std::atomic<size_t> length{0};
    std::atomic<bool> changed{false};
};
MapSlot g_mapped_inputs[kMaxOutputsAtOnce];

int ClaimMapSlot() {
    for (int i = 0; i < static_cast<int>(kMaxOutputsAtOnce); ++i) {
        bool expected = false;
        if (g_mapped_inputs[i].claimed.compare_exchange_strong(expected, true)) return i;
    }
    return -1;
}

void ReleaseMapSlot(int slot) {
    g_mapped_inputs[slot].start = 0;
    g_mapped_inputs[slot].length = 0;
    g_mapped_inputs[slot].changed = false;
    g_mapped_inputs[slot].claimed = false;
}

void OnBusError(int signal_number, siginfo_t* info, void*) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (MapSlot& slot : g_mapped_inputs) {
        const uintptr_t start = slot.start;
        if (start != 0 && address >= start && address - start < slot.length) {
            // The file's pages give way to zeros, and the read goes on.
            if (mmap(reinterpret_cast<void*>(start), slot.length, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
                slot.changed = true;
                return;
            }
        }
    }
    for (CleanupSlot& slot : g_temp_outputs) {
        if (slot.named) unlink(slot.path);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void InstallBusErrorHandler() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &action, nullptr);
}

// Files from this size on are mapped rather than read.
constexpr uint64_t kMapFrom = uint64_t{1} << 20;

bool MapFile(int fd, size_t size, FileBytes* out) {
    static std::once_flag handler;
    std::call_once(handler, InstallBusErrorHandler);
    const int slot = ClaimMapSlot();
    if (slot < 0) return false;
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) {
        ReleaseMapSlot(slot);
        return false;
    }
    g_mapped_inputs[slot].length = size;
    g_mapped_inputs[slot].start = reinterpret_cast<uintptr_t>(mapped);
    out->data = static_cast<uint8_t*>(mapped);
    out->size = size;
    out->capacity = size;
    out->map_slot = slot;
    return true;
}

sigset_t TerminatingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, s);
    return set;
}

void OnTerminatingSignal(int signal_number) {
    for (CleanupSlot& slot : g_temp_outputs) {
        if (slot.named) unlink(slot.path);
    }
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

FileBytes::~FileBytes() {
    if (map_slot >= 0) {
        munmap(data, size);
        ReleaseMapSlot(map_slot);
    } else {
        std::free(data);
    }
}

bool FileChangedWhileRead(const FileBytes& bytes) {
    return bytes.map_slot >= 0 && g_mapped_inputs[bytes.map_slot].changed;
}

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
    if (regular && static_cast<uint64_t>(st.st_size) >= kMapFrom && out->data == nullptr &&
        MapFile(fd, static_cast<size_t>(st.st_size), out)) {
        close(fd);
        return true;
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
    if (file->fd >= 0) {
        file->cleanup_slot = ClaimSlot();
        Remember(file->cleanup_slot, file->temp);
    }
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
        Forget(file->cleanup_slot);
        file->cleanup_slot = -1;
        *error = "cannot write (" + Reason(e) + ")";
        return false;
    }
    Forget(file->cleanup_slot);
    file->cleanup_slot = -1;
    return true;
}

void AbortReplacing(ReplacingFile* file) {
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    unlink(file->temp.c_str());
    Forget(file->cleanup_slot);
    file->cleanup_slot = -1;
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

int32_t ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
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
