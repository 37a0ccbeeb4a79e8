// Where the timed FilterProc comes from: the module loaded by name on
// Windows, the run driver linked in elsewhere.
#pragma once

#include <cstdint>

struct FilterImageInfo {
    int32_t width;
    int32_t height;
    int32_t unused[6];
};
using FilterRowFn = int32_t (*)(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer,
                                int32_t fifth);
using FilterProcFn = int32_t (*)(void* progress, FilterImageInfo* info, FilterRowFn* writer,
                                 FilterRowFn* reader, const char* settings_dir);

FilterProcFn LoadFilterProc();
const char* FilterModuleName();
