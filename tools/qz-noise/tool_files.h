// The tool's file and terminal operations, behind a small interface so that
// the rest of the tool is free of platform calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file's bytes in memory. A large regular file is mapped, read-only, so
// that its bytes are neither copied nor given fresh memory; a stream's buffer
// grows by reallocation, which moves pages rather than copying them, so that
// reading a stream never holds its bytes twice.
struct FileBytes {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    int map_slot = -1;  // >= 0: mapped, and watched by that slot
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();
};

// Reads the whole file, of at most `max_size` bytes: a regular file at its
// size when opened, mapped when large, anything else (a pipe, a device) in
// bounded steps that stop as soon as the limit is passed. `worth_reading`, when given, sees the
// first kFirstBytes bytes (or the whole file if shorter) and may end the read
// there, with the bytes so far as the result. False with a short reason ("no
// such file or directory", "file too large ...") in *error.
constexpr size_t kFirstBytes = 64;
bool ReadFileBytes(const std::string& path, uint64_t max_size, FileBytes* out, std::string* error,
                   bool (*worth_reading)(const uint8_t* data, size_t size) = nullptr);

// True when a mapped file was cut short by someone else while its bytes were
// held: what lay past the new end reads as zeros instead of ending the
// process, and the bytes are not the file's.
bool FileChangedWhileRead(const FileBytes& bytes);

// A new file beside `path` that replaces it only once every byte is on
// disk: `path` is either left as it was or replaced whole, and no temporary
// file is left behind, also when the process is stopped by SIGINT, SIGTERM
// or SIGHUP (see InstallSignalCleanup). Bytes are written as they come, so
// the file need never be held in memory whole.
struct ReplacingFile {
    std::string path;
    std::string temp;
    int fd = -1;
    uint32_t mode = 0;
    int write_error = 0;           // the first failed write's errno
    std::vector<uint8_t> pending;  // bytes not yet written
    int cleanup_slot = -1;         // where the signal cleanup finds `temp`
};

// Outputs that may be written at once, each with its own cleanup; -j is held
// to it.
constexpr size_t kMaxOutputsAtOnce = 256;

bool BeginReplacing(const std::string& path, ReplacingFile* file, std::string* error);
// False once a write has failed; CommitReplacing then says why.
bool WriteReplacing(ReplacingFile* file, const uint8_t* data, size_t size);
// Puts the file in place, or removes it and says why.
bool CommitReplacing(ReplacingFile* file, std::string* error);
// Removes the new file; `path` stays as it was.
void AbortReplacing(ReplacingFile* file);

// All of `bytes` through the above.
bool WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes,
                        std::string* error);

bool IsDirectory(const std::string& path);

// The processors this process may run on (its affinity mask), at least 1.
int32_t ProcessorCount();
bool StderrIsTerminal();

// Arranges that a temporary output file still present when a terminating
// signal arrives (SIGINT, SIGTERM, SIGHUP, SIGPIPE) is removed before the
// process dies. An exceeded file-size limit becomes a
// write error instead of a signal that would end the process mid-write.
void InstallSignalCleanup();

// Terminating signals that arrive between these two calls wait for the
// second: for steps that create files the cleanup cannot name yet.
void DeferTerminatingSignals();
void ResumeTerminatingSignals();
