// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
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
#include <system_error>
#include <thread>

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
    // Not populated at once: a decoder that streams reads the file front to
    // back and lets its pages go behind it (ReleaseFileBytes), so that a
    // file larger than memory can go through.
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        ReleaseMapSlot(slot);
        return false;
    }
    madvise(mapped, size, MADV_SEQUENTIAL);
    g_mapped_inputs[slot].length = size;
    g_mapped_inputs[slot].start = reinterpret_cast<uintptr_t>(mapped);
    out->data = static_cast<uint8_t*>(mapped);
    out->size = size;
    out->capacity = size;
    out->map_slot = slot;
    return true;
}

// The signals sent to end a process whose default action does so, besides
// SIGBUS (handled above), SIGPIPE and SIGXFSZ (ignored: write errors), and
// the faults a program raises on itself. Real-time signals end a process too.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1,
                                  SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU,
                                  SIGIO,   SIGPWR,    SIGSTKFLT};

template <typename Fn>
void ForEachEndingSignal(Fn fn) {
    for (int s : kEndingSignals) fn(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) fn(s);
}

// The ones this process takes: set once, before any thread starts. A signal
// ignored when the process started (SIGHUP under nohup, SIGINT in a
// background job) is left ignored, and so is not among them.
sigset_t g_taken_signals;
bool g_taken_signals_set = false;

sigset_t TerminatingSignals() {
    if (!g_taken_signals_set) {
        sigemptyset(&g_taken_signals);
        ForEachEndingSignal([](int s) {
            struct sigaction old;
            if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
                sigaddset(&g_taken_signals, s);
            }
        });
        g_taken_signals_set = true;
    }
    return g_taken_signals;
}

// Held while a temporary is created and named.
std::mutex g_creating;

thread_local sigset_t t_mask_before_defer;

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

// A standard stream closed when the process started (`qz-noise - out.png
// <&-`) would be taken by the first file the tool opens, which a read of
// standard input or a write to standard output would then reach: each is
// held on /dev/null instead, and remembered as closed.
bool g_standard_closed[3] = {};
bool HoldClosedStandardStreams() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        g_standard_closed[fd] = true;
        const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
    return true;
}
const bool g_standard_held = HoldClosedStandardStreams();

// umask can only be read by setting it, which would race with threads that
// create files meanwhile (an output made under a mask of 0 is world-writable):
// read once, while the process has only its first thread.
mode_t ReadUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}
const mode_t g_umask = ReadUmask();

// Adds what reached the file to *done, also when a write fails part way.
bool WriteAll(int fd, const uint8_t* data, size_t size, uint64_t* done) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        *done += static_cast<uint64_t>(n);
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

void ReleaseFileBytes(FileBytes* bytes, uint64_t offset, uint64_t size) {
    if (bytes->map_slot < 0 || offset >= bytes->size) return;
    size = std::min<uint64_t>(size, bytes->size - offset);
    // A fault maps the pages around the one it needs, those behind the
    // reader too, which were let go already: the range reaches back over
    // them, in whichever direction the reads go.
    constexpr uint64_t kFaultAround = uint64_t{1} << 20;
    uint64_t first_byte = offset;
    uint64_t end_byte = offset + size;
    if (offset >= bytes->last_release) {
        first_byte = offset > kFaultAround ? offset - kFaultAround : 0;
    } else {
        end_byte = std::min<uint64_t>(bytes->size, end_byte + kFaultAround);
    }
    bytes->last_release = offset;
    // Whole pages inside the range only: a page shared with bytes still to
    // be read stays.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(bytes->data);
    const uintptr_t first = (base + first_byte + page - 1) / page * page;
    const uintptr_t end = (base + end_byte) / page * page;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

bool FileBytesMapped(const FileBytes& bytes) { return bytes.map_slot >= 0; }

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

// Reads `fd` to its end, which the caller closes.
bool ReadAll(int fd, uint64_t max_size, FileBytes* out, std::string* error,
             bool (*worth_reading)(const uint8_t* data, size_t size)) {
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "is a directory";
        return false;
    }
    // Mapped from where the file starts, so only when reading would start
    // there too (standard input may have been read from already). A mapped
    // file takes no memory of its own until read; what its decoder holds
    // counts against the limit there.
    if (regular && static_cast<uint64_t>(st.st_size) >= kMapFrom && out->data == nullptr &&
        static_cast<uint64_t>(st.st_size) <= SIZE_MAX && lseek(fd, 0, SEEK_CUR) == 0 &&
        MapFile(fd, static_cast<size_t>(st.st_size), out)) {
        return true;
    }
    if (regular && static_cast<uint64_t>(st.st_size) > max_size) {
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
            *error = out->capacity >= limit || wanted > limit ? "file too large (see --max-memory)"
                                                              : "out of memory";
            return false;
        }
        const ssize_t n = read(fd, out->data + out->size, out->capacity - out->size);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = "cannot read (" + Reason(errno) + ")";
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
            *error = "file too large (see --max-memory)";
            return false;
        }
        wanted = out->size + 1;
    }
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

// Leaves room for ".XXXXXX" after the name when the folder's limit allows
// it, so that a name near the limit still gets a temporary beside it.
std::string TemporaryName(const std::string& dir, const std::string& base) {
    long name_max = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = 255;
    const std::string named = "." + base + ".XXXXXX";
    if (named.size() <= static_cast<size_t>(name_max)) return dir + named;
    return dir + ".qz-noise.XXXXXX";
}

// chattr +a lets names be made but none removed or renamed; +i neither.
bool FolderForbidsRenaming(const std::string& dir) {
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool got = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    return got && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// Gives the unnamed file `fd` the name `path`, where nothing stands. Through
// /proc where linking a descriptor itself needs a privilege.
bool LinkUnnamed(int fd, const std::string& path) {
    if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives the unnamed file a name of its own beside `path` (the hidden name a
// named temporary would have had), then renames it over `path`. The name
// lives only between the two steps, with terminating signals held off.
bool LinkAndReplace(OutputTarget* target) {
    const size_t slash = target->path.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? std::string() : target->path.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? target->path : target->path.substr(slash + 1);
    const std::string pattern = TemporaryName(dir, base);
    static std::atomic<uint32_t> serial{0};
    bool linked = false;
    int link_errno = 0;
    DeferTerminatingSignals();
    {
        std::lock_guard<std::mutex> lock(g_creating);
        for (int attempt = 0; attempt < 64 && !linked; ++attempt) {
            target->temp = pattern;
            uint64_t bits = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^
                            (static_cast<uint64_t>(++serial) << 20) ^
                            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target));
            static const char kDigits[] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
            for (size_t i = target->temp.size() - 6; i < target->temp.size(); ++i) {
                target->temp[i] = kDigits[bits % 62];
                bits /= 62;
            }
            linked = LinkUnnamed(target->fd, target->temp);
            link_errno = errno;
            if (!linked && link_errno != EEXIST) break;
        }
        if (linked) {
            target->cleanup_slot = ClaimSlot();
            Remember(target->cleanup_slot, target->temp);
        }
    }
    bool renamed = false;
    if (linked) {
        renamed = rename(target->temp.c_str(), target->path.c_str()) == 0;
        link_errno = errno;
        if (!renamed) unlink(target->temp.c_str());
        Forget(target->cleanup_slot);
        target->cleanup_slot = -1;
    }
    ResumeTerminatingSignals();
    target->temp.clear();
    errno = link_errno;
    return renamed;
}

// Copies the complete new file over `path`, front to back, and cuts it
// there: the way out of a folder that allows no rename.
bool CopyIntoPlace(int from, const std::string& path) {
    const off_t size = lseek(from, 0, SEEK_END);
    if (size < 0) return false;
    const int to = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (to < 0) return false;
    off_t at = 0;
    bool ok = true;
    while (ok && at < size) {
        const ssize_t n = sendfile(to, from, &at, static_cast<size_t>(size - at));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
    }
    ok = ok && ftruncate(to, size) == 0 && fsync(to) == 0;
    const int saved = errno;
    const bool closed = close(to) == 0;
    errno = saved;
    return ok && closed;
}

bool OpenStream(OutputTarget* target, int fd) {
    target->fd = fd;
    target->stream = true;
    target->temp.clear();
    return true;
}

}  // namespace

bool ReadFileBytes(const std::string& path, uint64_t max_size, FileBytes* out, std::string* error,
                   bool (*worth_reading)(const uint8_t* data, size_t size)) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "cannot open (" + Reason(errno) + ")";
        return false;
    }
    const bool ok = ReadAll(fd, max_size, out, error, worth_reading);
    close(fd);
    return ok;
}

bool ReadStandardInput(uint64_t max_size, FileBytes* out, std::string* error,
                       bool (*worth_reading)(const uint8_t* data, size_t size)) {
    if (g_standard_closed[STDIN_FILENO]) {
        *error = "cannot read (it was closed when qz-noise started)";
        return false;
    }
    return ReadAll(STDIN_FILENO, max_size, out, error, worth_reading);
}

bool OpenOutput(const std::string& path, OutputTarget* target, std::string* error) {
    *target = OutputTarget();
    target->path = path;
    struct stat st;
    bool exists = lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        // The kernel follows the link, with its own rules for links in
        // shared folders; only then is the path it ends at looked up.
        const int probe = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (probe < 0) {
            *error = errno == ENOENT
                         ? std::string("is a symbolic link to a file that does not exist (not "
                                       "written through)")
                         : "cannot open (" + Reason(errno) + ")";
            return false;
        }
        const bool stat_ok = fstat(probe, &st) == 0;
        close(probe);
        if (!stat_ok) {
            *error = "cannot follow the symbolic link (" + Reason(errno) + ")";
            return false;
        }
        // Only a file that is replaced needs the path the link ends at: a
        // stream is opened through the link (/dev/stdout ends at names such
        // as "pipe:[1234]" that no path reaches).
        if (S_ISREG(st.st_mode)) {
            char* resolved = realpath(path.c_str(), nullptr);
            if (resolved == nullptr) {
                *error = "cannot follow the symbolic link (" + Reason(errno) + ")";
                return false;
            }
            target->path = resolved;
            std::free(resolved);
        }
    }
    if (exists && S_ISDIR(st.st_mode)) {
        *error = "is a directory";
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // Standard output named by path (/dev/stdout) may be a socket,
        // which open() cannot reopen: the descriptor already open serves.
        struct stat out_st;
        if (fstat(STDOUT_FILENO, &out_st) == 0 && out_st.st_dev == st.st_dev &&
            out_st.st_ino == st.st_ino) {
            const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
            if (fd >= 0) return OpenStream(target, fd);
        }
        // Opening a FIFO waits for its reader, as a shell's redirection does.
        const int fd = open(target->path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            *error = "cannot open (" + Reason(errno) + ")";
            return false;
        }
        // Written in place, a regular file put there meanwhile would be
        // overwritten without being truncated.
        if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) {
            close(fd);
            *error = "changed while it was being opened";
            return false;
        }
        return OpenStream(target, fd);
    }
    // An existing file keeps its permissions, owner and group; a new one
    // gets the usual ones.
    target->existed = exists;
    if (exists) {
        target->keep_identity = true;
        target->mode = st.st_mode & 07777;
        target->owner = st.st_uid;
        target->group = st.st_gid;
    } else {
        target->mode = 0666 & ~g_umask;
    }
    const size_t slash = target->path.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? std::string() : target->path.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? target->path : target->path.substr(slash + 1);
    target->no_rename = FolderForbidsRenaming(dir);
    // No name, so nothing to leave behind: linked in at the end. Read and
    // write, for the copy into place where the folder allows no rename.
    target->fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (target->fd >= 0) {
        target->unnamed = true;
        return true;
    }
    if (target->no_rename) {
        // Neither a name that could be removed again nor one without: the
        // file itself, as cp writes it.
        target->in_place = true;
        target->fd = exists ? open(target->path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)
                            : open(target->path.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   static_cast<mode_t>(target->mode));
        if (target->fd < 0) {
            *error = "cannot open (" + Reason(errno) + ")";
            return false;
        }
        return true;
    }
    target->temp = TemporaryName(dir, base);
    // A signal between the file's creation and the cleanup learning its
    // name would leave it behind.
    DeferTerminatingSignals();
    int create_errno = 0;
    {
        // The signal thread, when there is one, cleans up only between
        // these steps, not in the middle of them.
        std::lock_guard<std::mutex> lock(g_creating);
        target->fd = mkostemp(&target->temp[0], O_CLOEXEC);
        create_errno = errno;
        if (target->fd >= 0) {
            target->cleanup_slot = ClaimSlot();
            Remember(target->cleanup_slot, target->temp);
        }
    }
    ResumeTerminatingSignals();
    if (target->fd < 0) {
        *error = "cannot create a file beside it (" + Reason(create_errno) + ")";
        return false;
    }
    return true;
}

bool OpenStandardOutput(OutputTarget* target, std::string* error) {
    *target = OutputTarget();
    target->path = "-";
    if (g_standard_closed[STDOUT_FILENO]) {
        *error = "cannot write to standard output (it was closed when qz-noise started)";
        return false;
    }
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        *error = "cannot write to standard output (" + Reason(errno) + ")";
        return false;
    }
    return OpenStream(target, fd);
}

namespace {

constexpr size_t kWriteBlock = 256 << 10;

bool WriteOrRecord(OutputTarget* target, const uint8_t* data, size_t size) {
    uint64_t done = 0;
    const bool written = WriteAll(target->fd, data, size, &done);
    if (!written) target->write_error = errno;
    if (target->stream) target->sent += done;
    return written;
}

bool Flush(OutputTarget* target) {
    if (target->write_error != 0) return false;
    if (!WriteOrRecord(target, target->pending.data(), target->pending.size())) return false;
    target->pending.clear();
    return true;
}

// Owner and group as the old file had them where this process may set
// them. Where it may not, set-user-ID and set-group-ID bits would be granted
// to someone else and are dropped instead.
uint32_t ApplyIdentity(const OutputTarget& target) {
    uint32_t mode = target.mode;
    if (!target.keep_identity) return mode;
    struct stat st;
    if (fstat(target.fd, &st) != 0) return mode & ~static_cast<uint32_t>(S_ISUID | S_ISGID);
    if ((st.st_uid != target.owner || st.st_gid != target.group) &&
        fchown(target.fd, target.owner, target.group) != 0) {
        // Not the owner, perhaps still the group (a group this user is in).
        if (st.st_gid != target.group &&
            fchown(target.fd, static_cast<uid_t>(-1), target.group) == 0) {
            st.st_gid = target.group;
        }
        if (st.st_uid != target.owner) mode &= ~static_cast<uint32_t>(S_ISUID);
        if (st.st_gid != target.group) mode &= ~static_cast<uint32_t>(S_ISGID);
    }
    return mode;
}

}  // namespace

bool WriteOutputBytes(OutputTarget* target, const uint8_t* data, size_t size) {
    if (target->write_error != 0) return false;
    if (target->pending.size() + size > kWriteBlock && !Flush(target)) return false;
    if (size >= kWriteBlock) return WriteOrRecord(target, data, size);
    target->pending.insert(target->pending.end(), data, data + size);
    return true;
}

bool WriteOutputBytesAt(OutputTarget* target, uint64_t offset, const uint8_t* data, size_t size) {
    if (target->stream) {
        if (target->write_error == 0) target->write_error = ESPIPE;
        return false;
    }
    // What is pending goes first: it was written before.
    if (!Flush(target)) return false;
    while (size > 0) {
        const ssize_t n = pwrite(target->fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            target->write_error = errno;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    target->far_end = std::max(target->far_end, offset);
    return true;
}

bool CommitOutput(OutputTarget* target, std::string* error) {
    if (target->stream) {
        const bool written = Flush(target);
        const int write_errno = target->write_error;
        const int close_errno = close(target->fd) == 0 ? 0 : errno;
        target->fd = -1;
        if (written && close_errno == 0) return true;
        *error = "cannot write (" + Reason(written ? close_errno : write_errno) + ")";
        return false;
    }
    if (target->in_place) {
        // The file itself: what was written stays; only its end is set.
        const off_t end = target->write_error == 0 && Flush(target)
                              ? lseek(target->fd, 0, SEEK_CUR)
                              : -1;
        const bool written =
            end >= 0 &&
            ftruncate(target->fd, std::max<off_t>(end, static_cast<off_t>(target->far_end))) == 0 &&
            fsync(target->fd) == 0;
        const int e = target->write_error != 0 ? target->write_error : errno;
        const bool closed = close(target->fd) == 0;
        target->fd = -1;
        if (written && closed) return true;
        *error = "cannot write (" + Reason(written ? errno : e) + ")";
        return false;
    }
    // chown comes first: it clears the set-ID bits that fchmod then sets.
    const uint32_t mode = ApplyIdentity(*target);
    const bool written = Flush(target) && fchmod(target->fd, static_cast<mode_t>(mode)) == 0 &&
                         fsync(target->fd) == 0;
    const int write_errno = target->write_error != 0 ? target->write_error : errno;
    if (target->unnamed) {
        bool placed = false;
        if (written) {
            if (target->no_rename && target->existed) {
                placed = CopyIntoPlace(target->fd, target->path);
            } else {
                placed = (!target->existed && LinkUnnamed(target->fd, target->path)) ||
                         (!target->no_rename && LinkAndReplace(target));
            }
        }
        const int e = !written ? write_errno : errno;
        close(target->fd);
        target->fd = -1;
        if (placed) return true;
        *error = "cannot write (" + Reason(e) + ")";
        return false;
    }
    const bool closed = close(target->fd) == 0;
    target->fd = -1;
    if (!written || !closed || rename(target->temp.c_str(), target->path.c_str()) != 0) {
        const int e = !written ? write_errno : errno;
        unlink(target->temp.c_str());
        Forget(target->cleanup_slot);
        target->cleanup_slot = -1;
        *error = "cannot write (" + Reason(e) + ")";
        return false;
    }
    Forget(target->cleanup_slot);
    target->cleanup_slot = -1;
    return true;
}

void AbandonOutput(OutputTarget* target) {
    if (target->fd >= 0) close(target->fd);
    target->fd = -1;
    if (!target->stream && !target->temp.empty()) {
        unlink(target->temp.c_str());
        Forget(target->cleanup_slot);
        target->cleanup_slot = -1;
    }
}

bool SameFifo(const std::string& input, const std::string& output) {
    struct stat in;
    struct stat out;
    const bool got_in = input == "-" ? fstat(STDIN_FILENO, &in) == 0 : stat(input.c_str(), &in) == 0;
    const bool got_out =
        output == "-" ? fstat(STDOUT_FILENO, &out) == 0 : stat(output.c_str(), &out) == 0;
    return got_in && got_out && S_ISFIFO(in.st_mode) && S_ISFIFO(out.st_mode) &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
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
    const sigset_t taken = TerminatingSignals();
    action.sa_mask = taken;
    ForEachEndingSignal([&](int s) {
        if (sigismember(&taken, s) == 1) sigaction(s, &action, nullptr);
    });
    // A pipe whose reader has gone fails the write with EPIPE: a stream
    // output cut short is then reported, and a gone standard error only
    // silences the messages.
    ::signal(SIGPIPE, SIG_IGN);
    // Under `ulimit -f` a write past the limit fails with EFBIG, reported
    // and cleaned up like a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
}

void DeferTerminatingSignals() {
    const sigset_t set = TerminatingSignals();
    pthread_sigmask(SIG_BLOCK, &set, &t_mask_before_defer);
}

void ResumeTerminatingSignals() { pthread_sigmask(SIG_SETMASK, &t_mask_before_defer, nullptr); }

namespace {

void TakeSignals() {
    const sigset_t set = TerminatingSignals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    std::lock_guard<std::mutex> lock(g_creating);
    for (CleanupSlot& slot : g_temp_outputs) {
        if (slot.named) unlink(slot.path);
    }
    // Delivered again, unblocked here, it ends the process as it would have.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    for (;;) pause();
}

}  // namespace

void TakeTerminatingSignalsOnAThreadOfTheirOwn() {
    const sigset_t set = TerminatingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread(TakeSignals).detach();
    } catch (const std::system_error&) {
        // Without the thread, signals stay where they were taken before.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}
