// SPDX-License-Identifier: MIT
// The filter's run on a whole picture in the tool, on several threads: the
// picture is cut into bands of rows and each band's random state starts at
// its first pixel's place in the sequence, so that the pixels, the state
// left behind and the messages are those of the module's own run (RunFilter)
// over the same rows on one thread. The module itself stays single-threaded.
#pragma once

#include <cstdint>

#include "host_interface.h"
#include "image.h"
#include "noise.h"
#include "settings.h"
#include "thread_budget.h"

// Bands smaller than this are not worth a thread of their own.
constexpr uint64_t kMinBandPixels = uint64_t{1} << 20;

// Adds the noise of `settings` to image->bgr in place, drawing from *state
// and leaving it where the picture's last draw did, as RunFilter with that
// state over the picture's rows does, and sends `progress` (which may be
// null) the same messages in the same order: a progress message reports the
// rows finished in all bands together. The calling thread works on a band
// too and takes the others' threads from `budget` (null: one thread).
// Returns 1, as RunFilter does.
// `min_band_pixels` is for tests, which cut small pictures into many bands.
int32_t RunNoiseInBands(Image* image, NoiseSettings settings, uint32_t* state,
                        ProgressSink* progress, ThreadBudget* budget,
                        uint64_t min_band_pixels = kMinBandPixels);

// The same run over rows that come a block at a time, top first, on one
// thread: after StartNoiseStream, NoiseStreamRows for each block in turn,
// then FinishNoiseStream give the pixels, state and messages of
// RunNoiseInBands over the whole picture.
struct NoiseStream {
    int32_t mode;
    NoiseLevel level;
    int32_t width;
    int32_t height;
    uint32_t* state;
    ProgressSink* progress;
    int32_t rows_done;
    int32_t next_report_row;  // the row the next progress message comes before
};

void StartNoiseStream(NoiseStream* stream, NoiseSettings settings, int32_t width, int32_t height,
                      uint32_t* state, ProgressSink* progress);
void NoiseStreamRows(NoiseStream* stream, uint8_t* bgr, int32_t rows);
void FinishNoiseStream(NoiseStream* stream);
