// The tool's file and terminal operations, behind a small interface so that
// the rest of the tool is free of platform calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file. False with a short reason ("no such file or
// directory", "file too large ...") in *error.
bool ReadFileBytes(const std::string& path, uint64_t max_size, std::vector<uint8_t>* out,
                   std::string* error);

// Writes `bytes` to a new file beside `path` and renames it over `path` once
// every byte is on disk: `path` is either left as it was or replaced whole,
// and no temporary file is left behind, also when the process is stopped by
// SIGINT, SIGTERM or SIGHUP (see InstallSignalCleanup).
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
