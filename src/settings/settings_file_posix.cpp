// POSIX file operations for the settings. The "others may read, not write"
// rule is an advisory flock: a load holds a shared lock while it reads, and a
// save does not replace a file on which someone holds one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "settings_file.h"

SettingsFileHandle OpenSettingsForRead(const char* path) {
    // What the Windows open gives, whatever stands at the path: a directory
    // cannot be opened as a file (the defaults); a FIFO or a device opens,
    // and a read that would wait for a writer reads nothing instead.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return kNoSettingsFile;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return kNoSettingsFile;
    }
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {  // a writer holds it
        close(fd);
        return kNoSettingsFile;
    }
    return fd;
}

int32_t ReadSettingsBytes(SettingsFileHandle file, void* bytes, int32_t size) {
    auto* out = static_cast<char*>(bytes);
    int32_t done = 0;
    while (done < size) {
        const ssize_t n = read(file, out + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? done : -1;
        if (n == 0) break;
        done += static_cast<int32_t>(n);
    }
    return done;
}

SettingsFileHandle CreateSettingsFile(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return kNoSettingsFile;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return kNoSettingsFile;
    }
    return fd;
}

int32_t WriteSettingsBytes(SettingsFileHandle file, const void* bytes, int32_t size) {
    const auto* in = static_cast<const char*>(bytes);
    int32_t done = 0;
    while (done < size) {
        const ssize_t n = write(file, in + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? done : -1;
        done += static_cast<int32_t>(n);
    }
    return done;
}

bool CloseSettingsFile(SettingsFileHandle file) {
    // fsync first: a rename after a lost write would replace good settings
    // with an empty file after a crash.
    const bool synced = fsync(file) == 0 || errno == EINVAL || errno == EBADF;
    return close(file) == 0 && synced;
}

bool ReplaceSettingsFile(const char* from, const char* to) {
    // A file we may not write is not replaced either: rewriting it in place
    // would have been refused.
    if (access(to, F_OK) == 0 && access(to, W_OK) != 0) return false;
    const int fd = open(to, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Hold the lock across the rename so no load starts reading the old
        // file in between.
        const bool renamed = free && std::rename(from, to) == 0;
        close(fd);
        return renamed;
    }
    return std::rename(from, to) == 0;
}

void RemoveSettingsFile(const char* path) { unlink(path); }
