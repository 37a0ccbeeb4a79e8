// The tool's file and terminal operations, behind a small interface so that
// the rest of the tool is free of platform calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file's bytes in memory. The buffer grows by reallocation, which moves
// pages rather than copying them, so that reading a stream never holds its
// bytes twice.
struct FileBytes {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();
};

// Reads the whole file, of at most `max_size` bytes: a regular file in one
// read of its size, anything else (a pipe, a device) in bounded steps that
// stop as soon as the limit is passed. `worth_reading`, when given, sees the
// first kFirstBytes bytes (or the whole file if shorter) and may end the read
// there, with the bytes so far as the result. False with a short reason ("no
// such file or directory", "file too large ...") in *error.
constexpr size_t kFirstBytes = 64;
bool ReadFileBytes(const std::string& path, uint64_t max_size, FileBytes* out, std::string* error,
                   bool (*worth_reading)(const uint8_t* data, size_t size) = nullptr);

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
};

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
