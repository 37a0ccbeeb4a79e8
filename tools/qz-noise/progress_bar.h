// SPDX-License-Identifier: MIT
// A progress bar on standard error over a file's whole run: the reader's
// rows, the filter's, driven by the run's progress and completion messages,
// and the writer's, one after another or at once, so that a large picture
// neither sits at 0% while it is decoded nor at 100% while it is written.
#pragma once

#include <cstdint>

#include "host_interface.h"
#include "image.h"

// Where on the bar each stage ends, in percent: reading takes [0, read_end),
// filtering [read_end, filter_end), writing [filter_end, 100). The shares
// follow the stages' costs as estimated from the formats' figures (the
// registry's FormatCost) and the filter's, in time per pixel on one core:
// a rough guide, since threads, content and options move every stage, but
// one that keeps a slow reader or writer from looking stuck. A stage that
// runs faster than its share only makes the bar jump; it never goes back.
struct ProgressStages {
    int32_t read_end;
    int32_t filter_end;
};

// The filter's cost in the formats' units: a fraction of a nanosecond a
// pixel with the vector kernels, a few with the plain one.
constexpr int32_t kFilterCost = 1;

ProgressStages ProgressStagesFor(const ImageFormat& input, const ImageFormat& output);

struct ProgressBar {
    ProgressSink sink;    // first: the run hands back this address
    ReadProgress read;    // for DecodeLimits::progress
    WriteProgress write;  // for EncodeOptions::progress
    const char* label;    // owned by the caller, alive while the bar is
    int32_t last_percent;
    ProgressStages stages;
    double parts[3];  // how far reading, filtering and writing have come, 0 to 1
};

// A bar labelled `label`, drawn when the reader, the run or the writer
// reports; pass &bar->read to the reader, &bar->sink to the run and
// &bar->write to the writer. Until SetProgressStages is called, writing
// takes the whole bar.
void InitProgressBar(ProgressBar* bar, const char* label);

// The stages' shares for a run from `input` to `output`; called before the
// first report.
void SetProgressStages(ProgressBar* bar, const ImageFormat& input, const ImageFormat& output);

// The file is written: the bar shows 100% and its line ends.
void FinishProgressBar(ProgressBar* bar);

// Ends a bar's line left open on standard error, if one is, so that a
// message starts on a line of its own.
void EndProgressLine();
