// SPDX-License-Identifier: MIT
// Host interface: the contract between the host application and the module,
// and the filter run.
#pragma once

#include <cstdint>

struct NoiseSettings;  // settings.h; only the run's callers need it whole

// The host's image record. Only the first two fields are read, at every use.
struct ImageInfo {
    int32_t width;   // pixels per row
    int32_t height;  // rows
};

// Row reader and row writer: (row, first x, last x, row buffer, -1). The
// module passes the address of a cell holding the function's address, and
// reads the cell at every call.
using RowAccessFn = int32_t (*)(int32_t row, int32_t first_x, int32_t last_x,
                                uint8_t* buffer, int32_t reserved);

// Windows: the host's HWND. Natively, where there are no windows, it points
// to a ProgressSink.
using ProgressWindow = void*;

// Natively, stands in for the progress window: receives each message the run
// would send as WM_USER with (wparam, lparam).
struct ProgressSink {
    void (*receive)(ProgressSink* self, int32_t wparam, int32_t lparam);
};

// The run's messages, each sent as WM_USER with this wparam.
constexpr int32_t kProgressWParam = 3;       // lparam: percent of rows done
constexpr int32_t kCompletionWParam = 0;     // lparam: 0
constexpr int32_t kRowBufferSlack = 100;     // bytes behind the row's pixels

// The run with every input explicit: adds noise by `settings` to every row
// the reader delivers and hands it to the writer, drawing from *state, which
// it leaves where the last pixel's draws did; reports progress. Reads and
// writes no other state, so runs on several threads, each with a state of its
// own, do not meet. Returns 1, or 0 when no row buffer could be obtained (no
// callback made, no message sent, *state as it was).
int32_t RunFilter(NoiseSettings settings, uint32_t* state, ImageInfo* info,
                  RowAccessFn* writer, RowAccessFn* reader, ProgressWindow progress);

// The module's filter run: loads the settings from the file in settings_dir
// into the module's record, then RunFilter with the calling thread's random
// state. Returns what RunFilter returns.
extern "C" int32_t FilterProc(ProgressWindow progress, ImageInfo* info,
                              RowAccessFn* writer, RowAccessFn* reader,
                              const char* settings_dir);

// The title query: copies the 11 bytes of the filter's title (Shift-JIS, with
// its NUL) to title and stores 1 and 10 through the two integers. The first
// argument is not read. Returns 1.
extern "C" int32_t FilterGetTitle(void* unused, char* title, int32_t* first,
                                  int32_t* second);

// The options entry: loads the settings, runs the options dialog owned by
// parent (the host's HWND) and saves the settings when the dialog call gives a
// nonzero result. Returns 1. Windows only.
extern "C" int32_t FilterOption(void* parent, const char* settings_dir);
