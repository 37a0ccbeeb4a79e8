// SPDX-License-Identifier: MIT
// Where the timed run comes from: natively the run driver's RunFilter,
// called directly; on Windows FilterProc of QZ_NOISE.dll, loaded by name.
#pragma once

#include <cstdint>
#include <string>

struct FilterImageInfo {
    int32_t width;
    int32_t height;
    int32_t unused[6];
};
using FilterRowFn = int32_t (*)(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer,
                                int32_t fifth);
using FilterRunFn = int32_t (*)(FilterImageInfo* info, FilterRowFn* writer, FilterRowFn* reader);

// The run at (strength, mode), or null when it cannot be had. Natively each
// call is RunFilter with those settings and a random state of its own at the
// seed. On Windows the settings go to qz_noise.dat in settings_dir (ending in
// a separator), where the module's FilterProc loads them at every call.
FilterRunFn PrepareFilterRun(const std::string& settings_dir, int32_t strength, int32_t mode);
const char* FilterModuleName();
