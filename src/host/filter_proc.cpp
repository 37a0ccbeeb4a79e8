// SPDX-License-Identifier: MIT
// FilterProc, the module's run: the settings come from the file and the
// random state is the calling thread's, so a second run on a thread goes on
// with the sequence where the first stopped.
#include "host_interface.h"
#include "noise.h"
#include "settings.h"

extern "C" int32_t FilterProc(ProgressWindow progress, ImageInfo* info, RowAccessFn* writer,
                              RowAccessFn* reader, const char* settings_dir) {
    LoadSettings(settings_dir);
    uint32_t state = LoadThreadRandomState();
    const int32_t result =
        RunFilter(g_noise_settings, &state, info, writer, reader, progress);
    StoreThreadRandomState(state);
    return result;
}
