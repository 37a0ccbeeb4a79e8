// SPDX-License-Identifier: MIT
#include "run_bands.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "noise.h"

namespace {

// Rows done between two looks at the progress: small enough for the bar to
// move smoothly, large enough that the counting costs nothing.
constexpr uint64_t kChunkPixels = uint64_t{1} << 16;

// The progress messages RunFilter sends before rows 0, 10, 20, ...: each
// once its rows before it are done, whichever band did them.
void ReportRowsDone(ProgressSink* sink, int32_t height, int32_t* next_row, int32_t rows_done) {
    if (sink == nullptr) return;
    for (; *next_row < height && *next_row <= rows_done; *next_row += 10) {
        const int64_t percent = static_cast<int64_t>(*next_row) * 100 / height;
        sink->receive(sink, kProgressWParam, static_cast<int32_t>(std::min<int64_t>(percent, 99)));
    }
}

struct Reporter {
    ProgressSink* sink;
    int32_t height;
    int32_t next_row = 0;

    void Report(int32_t rows_done) { ReportRowsDone(sink, height, &next_row, rows_done); }
};

struct BandRun {
    uint8_t* pixels;
    int32_t width;
    int32_t height;
    int32_t mode;
    NoiseLevel level;
    uint32_t first_state;
    uint64_t draws_per_row;
    int32_t chunk_rows;

    std::mutex mutex;
    std::condition_variable rows_moved;
    int32_t rows_done = 0;  // under `mutex`
};

// `reporter` is the calling thread's, which sends the messages; null on the
// others.
void RunBand(BandRun* run, int32_t first_row, int32_t end_row, Reporter* reporter) {
    uint32_t s = JumpRandomState(run->first_state,
                                 static_cast<uint64_t>(first_row) * run->draws_per_row);
    const size_t row_bytes = static_cast<size_t>(run->width) * 3;
    for (int64_t row = first_row; row < end_row; row += run->chunk_rows) {
        const int32_t rows =
            static_cast<int32_t>(std::min<int64_t>(run->chunk_rows, end_row - row));
        // The rows lie one after another, and each row's draws follow the
        // last row's: a chunk of rows is one long row.
        NoiseRow(run->pixels + static_cast<size_t>(row) * row_bytes, rows * run->width, run->mode,
                 run->level, &s);
        int32_t done = 0;
        {
            std::lock_guard<std::mutex> lock(run->mutex);
            done = run->rows_done += rows;
        }
        if (reporter != nullptr) {
            reporter->Report(done);
        } else {
            run->rows_moved.notify_one();
        }
    }
}

}  // namespace

int32_t RunNoiseInBands(Image* image, NoiseSettings settings, uint32_t* state,
                        ProgressSink* progress, ThreadBudget* budget, uint64_t min_band_pixels) {
    BandRun run;
    run.pixels = image->bgr.data();
    run.width = image->width;
    run.height = image->height;
    run.mode = settings.mode;
    run.level = NoiseLevelFromStrength(settings.strength);
    run.first_state = *state;
    run.draws_per_row = static_cast<uint64_t>(DrawsPerPixel(settings.mode)) *
                        static_cast<uint64_t>(image->width);
    const uint64_t row_pixels = static_cast<uint64_t>(std::max(image->width, 1));
    run.chunk_rows = static_cast<int32_t>(
        std::clamp<uint64_t>(kChunkPixels / row_pixels, 1, static_cast<uint64_t>(INT32_MAX)));
    // A chunk is one call of NoiseRow, whose pixel count is 32-bit.
    run.chunk_rows = static_cast<int32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(run.chunk_rows), INT32_MAX / row_pixels));

    const uint64_t pixels = row_pixels * static_cast<uint64_t>(std::max(image->height, 0));
    int32_t bands = 1;
    if (run.draws_per_row > 0 && budget != nullptr) {
        const uint64_t worth = std::min<uint64_t>(pixels / std::max<uint64_t>(min_band_pixels, 1),
                                                  static_cast<uint64_t>(std::max(run.height, 1)));
        if (worth > 1) {
            bands += TakeThreads(budget, static_cast<int32_t>(std::min<uint64_t>(worth, 256)) - 1);
        }
    }

    Reporter reporter{progress, run.height};
    reporter.Report(0);
    // Band b covers rows [b * height / bands, (b + 1) * height / bands).
    auto band_start = [&](int32_t b) {
        return static_cast<int32_t>(static_cast<int64_t>(run.height) * b / bands);
    };
    std::vector<std::thread> workers;
    int32_t started = 1;
    for (int32_t b = 1; b < bands; ++b) {
        try {
            workers.emplace_back(RunBand, &run, band_start(b), band_start(b + 1),
                                 static_cast<Reporter*>(nullptr));
            ++started;
        } catch (const std::system_error&) {
            break;  // the rest of the rows run here
        }
    }
    if (budget != nullptr) ReturnThreads(budget, bands - started);
    // The calling thread takes the first band and every band no thread was
    // started for.
    RunBand(&run, band_start(0), band_start(1), &reporter);
    for (int32_t b = started; b < bands; ++b) {
        RunBand(&run, band_start(b), band_start(b + 1), &reporter);
    }
    {
        std::unique_lock<std::mutex> lock(run.mutex);
        while (run.rows_done < run.height) {
            run.rows_moved.wait(lock);
            const int32_t done = run.rows_done;
            lock.unlock();
            reporter.Report(done);
            lock.lock();
        }
    }
    for (std::thread& worker : workers) worker.join();
    if (budget != nullptr) ReturnThreads(budget, started - 1);
    reporter.Report(run.height);

    *state = JumpRandomState(run.first_state, run.draws_per_row * static_cast<uint64_t>(run.height));
    if (progress != nullptr) progress->receive(progress, kCompletionWParam, 0);
    return 1;
}

void StartNoiseStream(NoiseStream* stream, NoiseSettings settings, int32_t width, int32_t height,
                      uint32_t* state, ProgressSink* progress) {
    *stream = NoiseStream{settings.mode, NoiseLevelFromStrength(settings.strength), width, height,
                          state, progress, 0, 0};
    ReportRowsDone(progress, height, &stream->next_report_row, 0);
}

void NoiseStreamRows(NoiseStream* stream, uint8_t* bgr, int32_t rows) {
    const size_t row_bytes = static_cast<size_t>(stream->width) * 3;
    // A run of rows is one long row to the kernel, whose pixel count is
    // 32-bit; each report comes once the rows before it are done.
    const uint64_t width = static_cast<uint64_t>(std::max(stream->width, 1));
    const int32_t per_call = static_cast<int32_t>(
        std::clamp<uint64_t>(std::min<uint64_t>(INT32_MAX / width, kChunkPixels / width), 1, INT32_MAX));
    for (int32_t done = 0; done < rows;) {
        const int32_t n = std::min(per_call, rows - done);
        NoiseRow(bgr + static_cast<size_t>(done) * row_bytes, n * stream->width, stream->mode,
                 stream->level, stream->state);
        done += n;
        stream->rows_done += n;
        ReportRowsDone(stream->progress, stream->height, &stream->next_report_row, stream->rows_done);
    }
}

void FinishNoiseStream(NoiseStream* stream) {
    ReportRowsDone(stream->progress, stream->height, &stream->next_report_row, stream->height);
    if (stream->progress != nullptr) stream->progress->receive(stream->progress, kCompletionWParam, 0);
}
