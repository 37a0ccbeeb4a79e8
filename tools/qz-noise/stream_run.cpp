// SPDX-License-Identifier: MIT
#include "stream_run.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>

namespace {

// The values double as indexes and as a sort key: Ring::current is filled by phase and read by
// event kind, so these three must keep matching kFree, kDecoded and kFiltered in value.
enum EventKind : int32_t { kReadEvent, kFilterEvent, kWriteEvent };

// Passes on what is pending; called with `lock` held, which it lets go of
// while the receivers run.
void Deliver(StreamReports* r, std::unique_lock<std::mutex>* lock) {
    // The batch is swapped out so that the receivers run without the mutex. Events told in the
    // meantime land in the emptied vector, and the loop goes round again for them.
    while (!r->pending.empty()) {
        std::vector<StreamReports::Event> events;
        events.swap(r->pending);
        lock->unlock();
        for (const StreamReports::Event& e : events) {
            if (e.kind == kReadEvent && r->to_read != nullptr) {
                r->to_read->rows_done(r->to_read, e.a, e.b);
            } else if (e.kind == kFilterEvent && r->to_filter != nullptr) {
                r->to_filter->receive(r->to_filter, static_cast<int32_t>(e.a),
                                      static_cast<int32_t>(e.b));
            } else if (e.kind == kWriteEvent && r->to_write != nullptr) {
                r->to_write->rows_done(r->to_write, static_cast<int32_t>(e.a),
                                       static_cast<int32_t>(e.b));
            }
        }
        lock->lock();
    }
}

void KeepForBlock(void* ring, int32_t kind, const StreamReports::Event& event);

void Tell(StreamReports* r, int32_t kind, int64_t a, int64_t b) {
    std::unique_lock<std::mutex> lock(r->mutex);
    // During a streamed run an event is only stored with its block, even on the owner's thread,
    // and PassOnBlock delivers it later. Outside one, the owner delivers at once and other threads
    // leave the event for the owner to pick up.
    if (r->ring != nullptr) {
        KeepForBlock(r->ring, kind, {kind, a, b});
        return;
    }
    r->pending.push_back({kind, a, b});
    if (std::this_thread::get_id() == r->owner) {
        Deliver(r, &lock);
    } else {
        r->moved.notify_all();
    }
}

void ReadShim(ReadProgress* self, int64_t done, int64_t total) {
    // The cast holds because `progress` is the first member of StreamReadShim, so both share one
    // address. WriteShim and FilterReceive rest on the same layout.
    Tell(reinterpret_cast<StreamReadShim*>(self)->reports, kReadEvent, done, total);
}

void WriteShim(WriteProgress* self, int32_t done, int32_t total) {
    Tell(reinterpret_cast<StreamWriteShim*>(self)->reports, kWriteEvent, done, total);
}

// The filter's messages come through here on their way to the reports.
struct FilterShim {
    ProgressSink sink;
    StreamReports* reports;
};

void FilterReceive(ProgressSink* self, int32_t wparam, int32_t lparam) {
    Tell(reinterpret_cast<FilterShim*>(self)->reports, kFilterEvent, wparam, lparam);
}

// A block goes free -> decoded -> filtered -> free again.
enum Phase : int32_t { kFree, kDecoded, kFiltered };

struct Block {
    PixelBytes bgr;
    PixelBytes alpha;
    int32_t first_row = 0;
    int32_t rows = 0;
    int32_t phase = kFree;  // under the reports' mutex
};

struct Ring {
    RowDecoder* decoder;
    RowEncoder* encoder;
    const ImageHeader* header;
    StreamReports* reports;
    NoiseStream noise;
    FilterShim filter;
    int32_t block_rows;
    int32_t blocks_total;
    Block blocks[kStreamBlocks];
    // The block each stage is on, and what the stages told of each block in
    // the ring (under the reports' mutex).
    std::atomic<int32_t> current[3] = {{0}, {0}, {0}};
    // A slot's list is emptied before the slot is marked free, so the events of two blocks sharing
    // it never mix.
    std::vector<StreamReports::Event> told[kStreamBlocks];

    // Under the reports' mutex.
    bool stop = false;
    StreamStage failed = StreamStage::kNone;
    std::string error;
};

void KeepForBlock(void* ring, int32_t kind, const StreamReports::Event& event) {
    Ring* const r = static_cast<Ring*>(ring);
    // The stage's own block number picks the slot: an event told during block 5 goes to slot 5 % 4
    // = 1. The caller holds the reports' mutex.
    r->told[r->current[kind] % kStreamBlocks].push_back(event);
}

// Block `index` is written: what was told of it goes on, stage by stage.
void PassOnBlock(Ring* ring, int32_t index) {
    StreamReports* r = ring->reports;
    std::unique_lock<std::mutex> lock(r->mutex);
    std::vector<StreamReports::Event>& told = ring->told[index % kStreamBlocks];
    // Must be stable, to keep each stage's own order. For block 0 the filter's opening message is
    // told before any row is read, yet it comes out after the read events.
    std::stable_sort(told.begin(), told.end(),
                     [](const StreamReports::Event& x, const StreamReports::Event& y) {
                         return x.kind < y.kind;
                     });
    r->pending.insert(r->pending.end(), told.begin(), told.end());
    told.clear();
    Deliver(r, &lock);
}

void Fail(Ring* ring, StreamStage stage, const std::string& error) {
    std::lock_guard<std::mutex> lock(ring->reports->mutex);
    // The first failure wins; a later one from another stage leaves its stage and reason
    // untouched. The wake-up lets stages waiting for a block see `stop` and return.
    if (!ring->stop) {
        ring->stop = true;
        ring->failed = stage;
        ring->error = error;
    }
    ring->reports->moved.notify_all();
}

// Stage `phase` of block `index`: decode it, filter it or encode it. False
// once the run has failed.
bool RunStage(Ring* ring, int32_t phase, int32_t index) {
    // The block's buffers are used without the mutex: its phase lets just one stage work on it at
    // a time.
    Block& b = ring->blocks[index % kStreamBlocks];
    // Set before the stage does anything, since whatever it reports is filed under this block.
    ring->current[phase] = index;
    std::string error;
    try {
        if (phase == kFree) {
            b.first_row = index * ring->block_rows;
            // The last block may be short: with 200 rows in blocks of 87, block 2 starts at row
            // 174 and holds 26.
            b.rows = std::min(ring->block_rows, ring->header->height - b.first_row);
            if (!ring->decoder->read_rows(ring->decoder, b.rows, b.bgr.data(),
                                          ring->header->alpha ? b.alpha.data() : nullptr,
                                          &error)) {
                Fail(ring, StreamStage::kRead, error);
                return false;
            }
        } else if (phase == kDecoded) {
            NoiseStreamRows(&ring->noise, b.bgr.data(), b.rows);
            if (index + 1 == ring->blocks_total) FinishNoiseStream(&ring->noise);
        } else if (!ring->encoder->write_rows(ring->encoder, b.rows, b.bgr.data(),
                                              ring->header->alpha ? b.alpha.data() : nullptr,
                                              &error)) {
            Fail(ring, StreamStage::kWrite, error);
            return false;
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory while filtering counts as a write failure, as StreamStage has no
        // value for the filter.
        Fail(ring, phase == kFree ? StreamStage::kRead : StreamStage::kWrite, "out of memory");
        return false;
    }
    return true;
}

// Runs stages first..last on every block in turn, each block once it has
// come through the stage before. The owner's thread passes on the reports
// while it waits.
void RunStages(Ring* ring, int32_t first, int32_t last) {
    StreamReports* r = ring->reports;
    const bool owner = std::this_thread::get_id() == r->owner;
    for (int32_t index = 0; index < ring->blocks_total; ++index) {
        Block& b = ring->blocks[index % kStreamBlocks];
        {
            std::unique_lock<std::mutex> lock(r->mutex);
            for (;;) {
                // Deliver may let go of the lock, so `stop` and the phase are tested after it.
                // From there the lock is held until the wait, and no wake-up is missed.
                if (owner) Deliver(r, &lock);
                if (ring->stop) return;
                // This also holds the decoder back: block 4 shares slot 0 with block 0 and cannot
                // start until block 0 is written and its phase is kFree again.
                if (b.phase == first) break;
                r->moved.wait(lock);
            }
        }
        for (int32_t phase = first; phase <= last; ++phase) {
            if (!RunStage(ring, phase, index)) return;
        }
        // Comes before the slot is freed, or the decoder could already be adding the next block's
        // events to the same list.
        if (last == kFiltered) PassOnBlock(ring, index);
        std::lock_guard<std::mutex> lock(r->mutex);
        // Gives the phase the next stage waits for: 1 after decoding, 2 after filtering, and 3 % 3
        // = 0, free, after writing.
        b.phase = (last + 1) % 3;
        r->moved.notify_all();
    }
}

}  // namespace

void InitStreamReports(StreamReports* reports, ReadProgress* read, ProgressSink* filter,
                       WriteProgress* write) {
    // The shims keep a pointer to `reports`, so it must stay at this address while a decoder or
    // encoder uses them.
    reports->read_shim = StreamReadShim{{ReadShim}, reports};
    reports->write_shim = StreamWriteShim{{WriteShim}, reports};
    reports->to_read = read;
    reports->to_filter = filter;
    reports->to_write = write;
    // The calling thread becomes the owner, the one on which Tell delivers directly.
    reports->owner = std::this_thread::get_id();
    reports->pending.clear();
}

namespace {

int32_t BlockRows(int32_t width) {
    const uint64_t row = static_cast<uint64_t>(std::max(width, 1)) * 3;
    // A width of 1000 gives 262144 / 3000 = 87 rows. At 100000 a row is larger than a block, the
    // division gives 0 and the clamp makes it 1.
    return static_cast<int32_t>(std::clamp<uint64_t>(kStreamBlockBytes / row, 1, INT32_MAX));
}

}  // namespace

uint64_t StreamRingBytes(int32_t width, bool alpha) {
    // Not capped by the picture's height, so for a short picture this is more than RunStreamed
    // allocates. Alpha adds a fourth byte per pixel.
    return uint64_t{kStreamBlocks} * static_cast<uint64_t>(BlockRows(width)) *
           static_cast<uint64_t>(std::max(width, 0)) * (alpha ? 4 : 3);
}

bool RunStreamed(RowDecoder* decoder, const ImageHeader& header, RowEncoder* encoder,
                 NoiseSettings settings, uint32_t* state, StreamReports* reports,
                 int32_t helper_threads, StreamStage* failed, std::string* error) {
    *failed = StreamStage::kNone;
    error->clear();
    Ring ring;
    ring.decoder = decoder;
    ring.encoder = encoder;
    ring.header = &header;
    ring.reports = reports;
    ring.filter = FilterShim{{FilterReceive}, reports};
    // Capped by the height so that a small picture gets small buffers; the 1 keeps the division
    // below from dividing by zero.
    ring.block_rows = std::min(BlockRows(header.width), std::max(header.height, 1));
    // Rounds up: 200 rows in blocks of 87 make (200 + 86) / 87 = 3 blocks.
    ring.blocks_total = static_cast<int32_t>(
        (static_cast<int64_t>(header.height) + ring.block_rows - 1) / ring.block_rows);
    const size_t block_pixels =
        static_cast<size_t>(ring.block_rows) * static_cast<size_t>(header.width);
    try {
        for (Block& b : ring.blocks) {
            b.bgr.resize(block_pixels * 3);
            if (header.alpha) b.alpha.resize(block_pixels);
        }
    } catch (const std::bad_alloc&) {
        *failed = StreamStage::kRead;
        *error = "out of memory";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(reports->mutex);
        // Set before the noise stream starts, so that its first message is already kept with block
        // 0.
        reports->ring = &ring;
    }
    // Its first message is told of the first block.
    StartNoiseStream(&ring.noise, settings, header.width, header.height, state,
                     reports->to_filter != nullptr ? &ring.filter.sink : nullptr);

    // Three stages on three threads when two are free; decoding on one and
    // the rest here when one is; all here when none is.
    const int32_t helpers = ring.blocks_total > 1 ? std::clamp(helper_threads, 0, 2) : 0;
    std::vector<std::thread> threads;
    int32_t started = 0;
    try {
        if (helpers >= 1) {
            // A lone helper decodes and filters, leaving the writing to this thread; with two
            // wanted, it only decodes.
            threads.emplace_back(RunStages, &ring, kFree, helpers >= 2 ? kFree : kDecoded);
            ++started;
        }
        if (helpers >= 2) {
            threads.emplace_back(RunStages, &ring, kDecoded, kDecoded);
            ++started;
        }
    } catch (const std::system_error&) {
        // What could not be started runs here.
    }
    // Goes by the threads that really started, so that each stage is run exactly once. Writing
    // stays on this thread in every case, and with it the delivery in PassOnBlock.
    if (started == 0) {
        RunStages(&ring, kFree, kFiltered);
    } else if (started == 1) {
        // Two helpers wanted but one started means that nobody filters yet, so this thread does
        // that too.
        RunStages(&ring, helpers >= 2 ? kDecoded : kFiltered, kFiltered);
    } else {
        RunStages(&ring, kFiltered, kFiltered);
    }
    // The threads work on `ring`, a local, so they must end before this function returns. After
    // the join its fields can be read without the mutex.
    for (std::thread& t : threads) t.join();
    {
        std::unique_lock<std::mutex> lock(reports->mutex);
        // From here on events take the direct way again, such as those the encoder may send while
        // finishing. What was told of blocks never written is dropped with the ring.
        reports->ring = nullptr;
        Deliver(reports, &lock);
    }
    if (ring.stop) {
        *failed = ring.failed;
        *error = ring.error;
        return false;
    }
    // Reached only once every block is written; after a failed stage the encoder is not finished.
    if (!encoder->finish(encoder, error)) {
        *failed = StreamStage::kWrite;
        return false;
    }
    return true;
}
