// SPDX-License-Identifier: MIT
// A small host for QZ_NOISE.dll: loads the module the way the host
// application does, by name through the system loader, and offers the pieces
// a filter run needs: an image, the two row callbacks, a real progress window
// and a settings directory of its own.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// The host's side of the exported functions.
struct HostImageInfo {
    int32_t width;
    int32_t height;
    int32_t unused[6];  // the host's record goes on; the module reads two fields
};
using HostRowFn = int32_t (*)(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer,
                              int32_t fifth);
using FilterGetTitleFn = int32_t (*)(void* unused, char* title, int32_t* first, int32_t* second);
using FilterProcFn = int32_t (*)(HWND progress, HostImageInfo* info, HostRowFn* writer,
                                 HostRowFn* reader, const char* settings_dir);
using FilterOptionFn = int32_t (*)(void* parent, const char* settings_dir);

constexpr char kModuleName[] = "QZ_NOISE.dll";

// The module, loaded once for the whole test program and never unloaded.
HMODULE Module();
FilterGetTitleFn GetTitleExport();
FilterProcFn ProcExport();
FilterOptionFn OptionExport();

// ---- The settings file's bytes ----------------------------------------------------

// Signed 32-bit fields as the file holds them, little-endian.
std::vector<uint8_t> Fields(std::initializer_list<int32_t> fields);
// The record's file bytes for a strength and a mode.
std::vector<uint8_t> Record(int32_t strength, int32_t mode);
// The field at `offset`, read back.
int32_t FieldAt(const std::vector<uint8_t>& bytes, size_t offset);
// "32 00 00 00 ", or "(empty)": for messages that show every byte.
std::string Hex(const std::vector<uint8_t>& bytes);

// ---- A run -------------------------------------------------------------------------

// One thing the module did to the host during a run, in the order it did it.
struct HostEvent {
    enum Kind { kRead, kWrite, kMessage } kind;
    int32_t a;        // row, or the message's wParam
    int32_t b;        // first x, or the message's lParam
    int32_t c;        // last x
    uint8_t* buffer;  // the row buffer
    int32_t fifth;
    bool operator==(const HostEvent& other) const;
};
std::string Describe(const HostEvent& event);
std::string Describe(const std::vector<HostEvent>& events);

HostEvent Read(int32_t row, int32_t last_x, uint8_t* buffer = nullptr);
HostEvent Written(int32_t row, int32_t last_x, uint8_t* buffer = nullptr);
HostEvent Progress(int32_t percent);
HostEvent Completion();

// What a run is given and what it gave back. The reader delivers `input`,
// row by row, three bytes a pixel; the writer records each row in `output`.
struct HostRun {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<std::vector<uint8_t>> input;
    std::vector<std::vector<uint8_t>> output;
    std::vector<HostEvent> events;
    int32_t result = -1;
    // False: the module is given a window that is gone, which takes no message.
    bool live_window = true;
    // Called inside the reader with the row and the buffer, before the row is
    // delivered: a place to look at the buffer as the module holds it.
    std::function<void(int32_t row, uint8_t* buffer)> on_read;
};

// A run of `rows` equal rows of the given pixels (B, G, R, B, G, R, ...).
HostRun RowsOf(int32_t rows, const std::vector<uint8_t>& pixels);

// One row of two pixels, (B, G, R) = (100, 150, 200) each, and what the first
// run on a thread makes of it with no settings file.
extern const std::vector<uint8_t> kTwoPixels;
extern const std::vector<uint8_t> kTwoPixelsNoised;

// A run of that one row on the calling thread; what the writer received.
std::vector<uint8_t> TwoPixelRunHere(const std::string& settings_dir);
// The same on a thread that has never drawn a random number.
std::vector<uint8_t> TwoPixelRunOnFreshThread(const std::string& settings_dir);

// Calls FilterProc on the calling thread, with a progress window created on
// that thread (messages sent to it arrive while the module waits), and the
// callbacks recording into `run`.
void RunFilterHere(HostRun& run, const std::string& settings_dir);

// Runs `body` on a thread that has never drawn a random number, and waits.
void OnFreshThread(const std::function<void()>& body);

// Paths beyond MAX_PATH are reached through the wide functions, with the
// prefix \\?\ that lifts the limit; every path here is plain ASCII.
std::wstring LongPath(const std::string& path);

// The names in a directory (given with its trailing backslash), sorted, "."
// and ".." left out.
std::vector<std::string> Listing(const std::string& dir);

// The bytes of an open file, from where it stands to its end; closes it.
std::vector<uint8_t> ReadAndClose(HANDLE file);

// A fresh, empty directory for the settings file, removed with what it holds.
class SettingsDir {
public:
    SettingsDir();
    ~SettingsDir();
    SettingsDir(const SettingsDir&) = delete;
    SettingsDir& operator=(const SettingsDir&) = delete;

    // The directory with its trailing backslash, as the host passes it.
    const std::string& path() const { return path_; }
    std::string file() const { return path_ + "qz_noise.dat"; }
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
    void WriteSettings(const std::vector<uint8_t>& bytes) const { Write("qz_noise.dat", bytes); }
    // The file's bytes; `exists` false when there is none.
    std::vector<uint8_t> Read(const std::string& name, bool* exists) const;

private:
    std::string path_;
};
