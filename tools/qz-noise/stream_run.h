// SPDX-License-Identifier: MIT
// A file's run as its rows go by: the decoder, the filter and the encoder
// each on a thread of its own, a small ring of row blocks between them, so
// that a run holds a few blocks rather than the picture and takes about as
// long as its slowest stage rather than the sum of the three. The pixels,
// the random state left behind and the filter's messages are those of the
// filter's run over the whole picture on one thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_interface.h"
#include "image.h"
#include "run_bands.h"
#include "settings.h"

// Progress told on the run's threads, passed on to `read`, `filter` and
// `write` (each may be null) on the thread that set it up: what they drive
// (a progress bar) need not be safe across threads. While rows stream, what
// the stages tell of a block is passed on once the block is written, read
// first, then filter, then write, each in the order told, so that what the
// receivers see does not hang on how the threads ran.
// Give `reports.read()` to the decoder's limits and `reports.write()` to
// the encoder's options before opening them.
struct StreamReports;
struct StreamReadShim {
    ReadProgress progress;
    StreamReports* reports;
};
struct StreamWriteShim {
    WriteProgress progress;
    StreamReports* reports;
};

struct StreamReports {
    StreamReadShim read_shim;
    StreamWriteShim write_shim;
    ReadProgress* read() { return &read_shim.progress; }
    WriteProgress* write() { return &write_shim.progress; }
    ReadProgress* to_read = nullptr;
    ProgressSink* to_filter = nullptr;
    WriteProgress* to_write = nullptr;
    std::thread::id owner;

    struct Event {
        int32_t kind;  // 0 read, 1 filter, 2 write
        int64_t a;
        int64_t b;
    };
    std::mutex mutex;
    std::condition_variable moved;  // an event came, or a block changed hands
    std::vector<Event> pending;     // under `mutex`
    void* ring = nullptr;           // the streamed run's blocks, while it runs
};

void InitStreamReports(StreamReports* reports, ReadProgress* read, ProgressSink* filter,
                       WriteProgress* write);

// Where a streamed run failed, for the message's file name: the input's
// (reading), or the output's (writing).
enum class StreamStage { kNone, kRead, kWrite };

// Blocks of rows in the ring: enough for each stage to work on one while
// one waits on each side.
constexpr int32_t kStreamBlocks = 4;
// A block's size in pixel bytes, at least one row: small enough that a
// block handed from one stage to the next is still in the processor's
// cache, large enough that handing it over costs nothing.
constexpr uint64_t kStreamBlockBytes = uint64_t{1} << 18;

// The memory the ring takes for a picture `width` wide, with or without
// alpha.
uint64_t StreamRingBytes(int32_t width, bool alpha);

// Runs every row of `header`'s picture from `decoder` through the noise of
// `settings` (drawing from *state and leaving it where the last draw did) to
// `encoder`, then finishes the encoder. The stages run on the calling
// thread and up to `helper_threads` (0 to 2) more, with the same result for
// any count. False with the failing stage and its reason
// (empty when the encoder's sink refused the bytes). The decoder and encoder
// are left open for the caller to close.
bool RunStreamed(RowDecoder* decoder, const ImageHeader& header, RowEncoder* encoder,
                 NoiseSettings settings, uint32_t* state, StreamReports* reports,
                 int32_t helper_threads, StreamStage* failed, std::string* error);
