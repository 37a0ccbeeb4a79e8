// SPDX-License-Identifier: MIT
// What the tool says on standard error about each file goes through here, so
// that a batch run on several threads still reads as a run of one file after
// another: each file's messages stay together, files in input order. The
// first file not yet finished speaks at once; the others' messages wait,
// whole, until every file before them is done.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct FileMessages {
    std::mutex mutex;
    std::vector<std::string> waiting;  // per file, what it said while not first
    std::vector<bool> done;
    size_t first = 0;  // the first file not yet done: it speaks at once
};

void InitFileMessages(FileMessages* messages, size_t files);

// From now on the calling thread speaks for file `index` of `messages`.
void SpeakForFile(FileMessages* messages, size_t index);
// The calling thread's file is done; the files after it that were waiting
// for it speak now, up to the first not yet done.
void FileFinished();

// `text` to standard error as the calling thread's file's message, or at
// once when the thread speaks for no file.
void SayToStderr(const std::string& text);

// "-" as INPUT or OUTPUT: standard input or output.
constexpr char kStandardStream[] = "-";

// A file name fit for a one-line message: control characters shown as '?'.
std::string Printable(const std::string& name);

// The name messages use for a file; "-" is a stream.
std::string DisplayName(const std::string& file, bool output);

// "qz-noise: FILE: PROBLEM" as the calling thread's file's message, on a
// line of its own after a progress bar.
void FileError(const std::string& file, const std::string& problem);

// The file name after the last '/': a progress bar's label, and the name a
// batch's output takes from its input.
std::string BaseName(const std::string& path);
