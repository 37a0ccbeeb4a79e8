// A progress bar on standard error over a file's run: the filter's rows,
// driven by the run's progress and completion messages, then the encoder's,
// so that a large picture does not sit at 100% while it is written.
#pragma once

#include <cstdint>

#include "host_interface.h"
#include "image.h"

struct ProgressBar {
    ProgressSink sink;     // first: the run hands back this address
    WriteProgress write;   // for EncodeOptions::progress
    const char* label;     // owned by the caller, alive while the bar is
    int32_t last_percent;
};

// The share of the bar the filter's rows take; the writer's take the rest.
constexpr int32_t kFilterPercent = 80;

// A bar labelled `label`, drawn when the run or the writer reports; pass
// &bar->sink to the run and &bar->write to the writer.
void InitProgressBar(ProgressBar* bar, const char* label);

// The file is written: the bar shows 100% and its line ends.
void FinishProgressBar(ProgressBar* bar);

// Ends a bar's line left open on standard error, if one is, so that a
// message starts on a line of its own.
void EndProgressLine();
