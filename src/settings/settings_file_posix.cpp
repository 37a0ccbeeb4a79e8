// SPDX-License-Identifier: MIT
// POSIX file operations for the settings. The "others may read, not write"
// rule is an advisory flock: a load holds a shared lock while it reads, and a
// save neither replaces nor rewrites a file on which someone holds one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

SettingsFileState InspectSettingsFile(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return SettingsFileState::kMissing;
    // A file we may not write could not be cut to length 0: it is not
    // replaced either.
    if (!S_ISREG(st.st_mode) || access(path, W_OK) != 0) return SettingsFileState::kRefused;
    return SettingsFileState::kPlain;
}

SettingsFileHandle CreateNewSettingsFile(const char* path, bool* taken) {
    // O_EXCL fails on any name that stands, a link even when it leads nowhere.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *taken = errno == EEXIST;
        return kNoSettingsFile;
    }
    // Held as a writer until closed: a load meanwhile takes the defaults, as
    // it would with no file, rather than the empty file.
    static_cast<void>(flock(fd, LOCK_EX | LOCK_NB));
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

bool PlaceSettingsFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool ReplaceSettingsFile(const char* from, const char* to) {
    const int fd = open(to, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // The new file takes the old one's permissions; a reader's shared lock
    // keeps the old file in place. The lock is held across the rename so no
    // load starts reading the old file in between.
    const bool renamed = fstat(fd, &st) == 0 && chmod(from, st.st_mode & 07777) == 0 &&
                         flock(fd, LOCK_EX | LOCK_NB) == 0 && std::rename(from, to) == 0;
    close(fd);
    return renamed;
}

bool RewriteSettingsInPlace(const char* path, const void* bytes, int32_t size) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    uint8_t old[64];
    // The lock is refused while a load reads the file.
    if (size > static_cast<int32_t>(sizeof old) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    const int32_t kept = ReadSettingsBytes(fd, old, size);
    const bool complete = kept >= 0 && lseek(fd, 0, SEEK_SET) == 0 &&
                          WriteSettingsBytes(fd, bytes, size) == size && ftruncate(fd, size) == 0;
    // A write that stopped short puts back what it overwrote, as far as it can.
    if (!complete && kept >= 0 && lseek(fd, 0, SEEK_SET) == 0 &&
        WriteSettingsBytes(fd, old, kept) == kept) {
        static_cast<void>(ftruncate(fd, st.st_size));
    }
    return CloseSettingsFile(fd) && complete;
}

bool SettingsPathIsLink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

void RemoveSettingsFile(const char* path) { unlink(path); }
