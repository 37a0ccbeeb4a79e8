// SPDX-License-Identifier: MIT
#include <algorithm>

#include "host_interface.h"
#include "noise.h"
#include "run_platform.h"
#include "settings.h"

namespace {

// Percent of rows finished before `row`. 64-bit, since row * 100 leaves the
// 32-bit range from row 21474837 on; a host that shrank the height during the
// run still gets a value in 0..99.
int32_t ProgressPercent(int32_t row, int32_t height) {
    if (height <= 0) return 0;
    const int64_t percent = static_cast<int64_t>(row) * 100 / height;
    return static_cast<int32_t>(std::clamp<int64_t>(percent, 0, 99));
}

// The width as the host's record now gives it, held to the buffer the run
// started with; and kept one above INT32_MIN so that last x = width - 1
// exists even for a host that wrote INT32_MIN there.
int32_t UsableWidth(const ImageInfo* info, int32_t capacity) {
    return std::clamp(info->width, INT32_MIN + 1, capacity);
}

}  // namespace

int32_t RunFilter(NoiseSettings settings, uint32_t* state, ImageInfo* info,
                  RowAccessFn* writer, RowAccessFn* reader, ProgressWindow progress) {
    const NoiseLevel level = NoiseLevelFromStrength(settings.strength);

    const int64_t size = 3 * static_cast<int64_t>(info->width) + kRowBufferSlack;
    if (size <= 0 || size > INT32_MAX) return 0;
    uint8_t* const buffer = AcquireRowBuffer(static_cast<int32_t>(size));
    if (buffer == nullptr) return 0;

    // The buffer holds this many pixels whatever the host does to the width
    // later on: every width read during the run is held to it.
    const int32_t capacity = static_cast<int32_t>((size - kRowBufferSlack) / 3);
    // Carried in a local and stored once, after the last row: a callback that
    // reaches *state (FilterProc's is the thread's) finds it as the run found
    // it, and the rows' draws stay in a register rather than behind a pointer.
    uint32_t s = *state;

    for (int32_t row = 0; row < info->height; ++row) {
        (*reader)(row, 0, UsableWidth(info, capacity) - 1, buffer, -1);
        if (row % 10 == 0) {
            SendRunMessage(progress, kProgressWParam, ProgressPercent(row, info->height));
        }
        NoiseRow(buffer, UsableWidth(info, capacity), settings.mode, level, &s);
        (*writer)(row, 0, UsableWidth(info, capacity) - 1, buffer, -1);
    }
    *state = s;

    SendRunMessage(progress, kCompletionWParam, 0);
    ReleaseRowBuffer(buffer);
    return 1;
}
