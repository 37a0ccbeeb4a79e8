// A progress bar on standard error, driven by the run's progress and
// completion messages.
#pragma once

#include <cstdint>

#include "host_interface.h"

struct ProgressBar {
    ProgressSink sink;  // first: the run hands back this address
    const char* label;  // owned by the caller, alive while the bar is
    int32_t last_percent;
};

// A bar labelled `label`, drawn when the run reports; pass &bar->sink to it.
void InitProgressBar(ProgressBar* bar, const char* label);
