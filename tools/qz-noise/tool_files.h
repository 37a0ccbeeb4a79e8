// SPDX-License-Identifier: MIT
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
    uint64_t last_release = 0;  // where ReleaseFileBytes was last asked to start
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();
};

// Reads the whole file, of at most `max_size` bytes: a regular file at its
// size when opened, mapped when large, anything else (a pipe, a FIFO, a device) as a stream, in
// bounded steps that stop as soon as the limit is passed; opening a FIFO
// waits for its writer. `worth_reading`, when given, sees the first
// kFirstBytes bytes (or the whole file if shorter) and may end the read
// there, with the bytes so far as the result. False with a short reason ("no
// such file or directory", "file too large ...") in *error.
constexpr size_t kFirstBytes = 64;
bool ReadFileBytes(const std::string& path, uint64_t max_size, FileBytes* out, std::string* error,
                   bool (*worth_reading)(const uint8_t* data, size_t size) = nullptr);

// Drops the pages of a mapped file's [offset, offset + size) that a decoder
// is done with, so that a large input does not stay in memory whole; the
// bytes stay readable (read again from the file). A file read into memory
// is left as it is.
void ReleaseFileBytes(FileBytes* bytes, uint64_t offset, uint64_t size);
bool FileBytesMapped(const FileBytes& bytes);

// True when a mapped file was cut short by someone else while its bytes were
// held: what lay past the new end reads as zeros instead of ending the
// process, and the bytes are not the file's.
bool FileChangedWhileRead(const FileBytes& bytes);

// The same for standard input.
bool ReadStandardInput(uint64_t max_size, FileBytes* out, std::string* error,
                       bool (*worth_reading)(const uint8_t* data, size_t size) = nullptr);

// Where an output's bytes go. A regular file, or a name not yet taken, is
// replaced whole: the bytes go to a new file beside it, which takes the name
// only once every byte is on disk, so the old file is either left as it was
// or replaced whole. Where the file system allows it, the new file has no
// name until then (O_TMPFILE), so that no temporary is left behind whatever
// ends the process, SIGKILL and a crash included; elsewhere it has a hidden
// name, removed when a terminating signal arrives (see InstallSignalCleanup).
// In a folder that lets nothing be renamed or removed (chattr +a or +i), an
// existing file is written in place once the new bytes are complete, as cp
// would write it: the one case where a failure can leave it half-written.
// A symbolic link is followed to the file it ends at, which is replaced while
// the link stays. Anything else (standard output, a FIFO, a terminal, a
// device such as /dev/null, a socket) is written in place as a stream,
// never replaced. Bytes are taken as they come, so that the file need never
// be held in memory whole.
struct OutputTarget {
    std::string path;  // the file replaced or written: symbolic links resolved
    std::string temp;  // the new file's name beside `path`; empty for a stream or an unnamed file
    int fd = -1;
    bool stream = false;
    bool unnamed = false;    // fd is a file with no name yet (O_TMPFILE)
    bool existed = false;    // `path` was a file when opened
    bool no_rename = false;  // the folder lets nothing be renamed or removed
    bool in_place = false;   // fd is `path` itself
    uint64_t far_end = 0;    // the end of the furthest write at an offset
    uint64_t sent = 0;  // bytes that reached a stream: these cannot be taken back
    // What an existing file had, for the one that replaces it.
    bool keep_identity = false;
    uint32_t mode = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    int write_error = 0;           // the first failed write's errno
    std::vector<uint8_t> pending;  // bytes not yet written
    int cleanup_slot = -1;         // where the signal cleanup finds `temp`
};

// Outputs that may be written at once, each with its own cleanup; -j is held
// to it.
constexpr size_t kMaxOutputsAtOnce = 256;

// Opens `path` as above. False with a short reason in *error; nothing is
// left behind then.
bool OpenOutput(const std::string& path, OutputTarget* target, std::string* error);
// Standard output, as a stream.
bool OpenStandardOutput(OutputTarget* target, std::string* error);
// False once a write has failed; CommitOutput then says why.
bool WriteOutputBytes(OutputTarget* target, const uint8_t* data, size_t size);
// Writes at `offset` of a new file (never a stream: false), after what is
// pending; for encoders that do not make their file front to back.
bool WriteOutputBytesAt(OutputTarget* target, uint64_t offset, const uint8_t* data, size_t size);
// Puts the new file in place, or, for a stream, writes what is pending and
// closes it. False with the reason when anything failed: the new file is
// removed then, while a stream may have taken part of the bytes (see `sent`).
bool CommitOutput(OutputTarget* target, std::string* error);
// Gives up: the new file is removed and the old one stays; a stream is
// closed with whatever it took.
void AbandonOutput(OutputTarget* target);

bool IsDirectory(const std::string& path);

// Whether `input` and `output` ("-" for the standard streams) are the same
// FIFO, which the tool would wait on forever, writing to itself.
bool SameFifo(const std::string& input, const std::string& output);

// The processors this process may run on (its affinity mask), at least 1.
int32_t ProcessorCount();
bool StderrIsTerminal();

// Arranges that a temporary output file still present when a terminating
// signal arrives (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU
// and every other signal whose default is to end the process) is removed
// before the process dies. A signal that was ignored when the process
// started (nohup, a background job) stays ignored. A reader that goes away (SIGPIPE) and an exceeded file-size limit
// (SIGXFSZ) become write errors, reported as such, instead of signals that
// would end the process mid-write.
void InstallSignalCleanup();

// Terminating signals that arrive between these two calls wait for the
// second (which restores the calling thread's mask as it was): for steps
// that create files the cleanup cannot name yet.
void DeferTerminatingSignals();
void ResumeTerminatingSignals();

// For a process about to write files on several threads: from now on the
// terminating signals are blocked on the calling thread and every thread it
// starts, and taken by a thread of their own, which cleans up once no
// temporary is being created, then ends the process by the signal. Call
// before starting the other threads.
void TakeTerminatingSignalsOnAThreadOfTheirOwn();
