// SPDX-License-Identifier: MIT
// One file's run in the tool: the input read or mapped, its rows streamed
// through the filter to the output where both formats allow it, else the
// picture held whole, filtered in bands and written; the output put in place
// only once every byte is in, so that a failure leaves nothing behind. Each
// failure is said on standard error, naming the file at fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image.h"
#include "settings.h"
#include "thread_budget.h"
#include "tool_files.h"

// The largest picture the tool takes unless told otherwise: 16384 x 16384.
// Streamed, such a picture needs little memory but its time, and a few
// hundred bytes of a file can promise one: a gigapixel run is asked for.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;

// The library's limits with the tool's default for the pixels.
inline DecodeLimits DefaultToolLimits() {
    DecodeLimits limits;
    limits.max_pixels = kDefaultMaxPixels;
    return limits;
}

// What every file of a run shares, from the command line.
struct RunChoices {
    const ImageFormat* format = nullptr;  // --format; null: from the output's name
    EncodeOptions encode;
    DecodeLimits limits = DefaultToolLimits();
    bool batch = false;    // -o: outputs named after their inputs
    bool strip = false;    // --strip: no metadata goes to the output
    bool verbose = false;  // -v: a line for each file done
    bool no_clobber = false;           // -n: an output that exists is left alone
    bool preserve_timestamps = false;  // -p: each output takes its input's times
    // --page: of a file of pages or frames, that page alone (counted from
    // 0); -1: every page, for an output that holds them.
    int32_t page = -1;
};

// The calls that make an output (tool_files.h); a test hands in its own to
// make one fail where it wants. Standard output is always the process's own.
struct OutputCalls {
    bool (*open)(const std::string& path, OutputTarget* target, std::string* error);
    bool (*write)(OutputTarget* target, const uint8_t* data, size_t size);
    bool (*write_at)(OutputTarget* target, uint64_t offset, const uint8_t* data, size_t size);
    bool (*commit)(OutputTarget* target, std::string* error);
    void (*abandon)(OutputTarget* target);
};

// OpenOutput, WriteOutputBytes, WriteOutputBytesAt, CommitOutput, AbandonOutput.
extern const OutputCalls kFileOutputs;

// One file's run and everything it takes.
struct FileRun {
    std::string input;   // a path, or "-" for standard input
    std::string output;  // a path, or "-" for standard output
    const RunChoices* choices = nullptr;
    NoiseSettings settings{};
    // The random state the run draws from, left where its last draw did;
    // as it was when the input could not be read.
    uint32_t* state = nullptr;
    bool show_progress = false;        // a progress bar on standard error
    ThreadBudget* budget = nullptr;    // threads beside the caller's; null: none
    // The state goes on from file to file (--continue-sequence): a file
    // skipped for --no-clobber still moves it past the numbers its picture
    // takes, so that the files after it get what they got the first time.
    bool sequence_goes_on = false;
    const OutputCalls* outputs = &kFileOutputs;
};

// A file that passes the limits can still need more memory than the process
// may take (ulimit -v, a busy machine): that is an error of the file's, not
// the end of the batch.
extern const char kOutOfMemory[];

// Why the tool writes no file named `name` (or no --format of that name)
// though its extension names a format: "PGM holds only gray and the noise
// makes colour (write .ppm or .pam)", for the Netpbm formats that hold no
// colour; empty for any other name.
std::string GrayOnlyOutput(const std::string& name);

// Runs one file. False when it failed: its message is said, and no output
// was left for it (a stream output keeps what it took, and the message says
// how much).
bool RunFile(const FileRun& run);
