// The tool as the filter's host: hands a picture to FilterProc row by row.
#pragma once

#include <cstdint>

#include "host_interface.h"
#include "image.h"

// Runs the filter over image->bgr in place, rows top first, with the settings
// file in `settings_dir` (which ends with a separator). Each call is a first
// run on a fresh thread, so a picture's result does not depend on the runs
// before it. `progress` may be null. Returns FilterProc's result.
int32_t RunFilterOnImage(Image* image, const char* settings_dir, ProgressSink* progress);
