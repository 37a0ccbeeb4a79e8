// SPDX-License-Identifier: MIT
#include "test_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace {

// The run in progress. The callbacks are plain functions, as the host's are,
// so they find their run here; one run happens at a time.
HostRun* g_run = nullptr;

int32_t ReadRow(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t fifth) {
    HostRun& run = *g_run;
    run.events.push_back({HostEvent::kRead, row, first_x, last_x, buffer, fifth});
    if (run.on_read) run.on_read(row, buffer);
    if (row >= 0 && row < static_cast<int32_t>(run.input.size())) {
        const std::vector<uint8_t>& pixels = run.input[static_cast<size_t>(row)];
        for (int32_t x = first_x; x <= last_x && 3 * x + 2 < static_cast<int32_t>(pixels.size());
             ++x) {
            for (int32_t k = 0; k < 3; ++k) {
                buffer[3 * x + k] = pixels[static_cast<size_t>(3 * x + k)];
            }
        }
    }
    return 1;
}

int32_t WriteRow(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t fifth) {
    HostRun& run = *g_run;
    run.events.push_back({HostEvent::kWrite, row, first_x, last_x, buffer, fifth});
    const int32_t pixels = last_x >= first_x ? last_x - first_x + 1 : 0;
    run.output.emplace_back(buffer + 3 * first_x, buffer + 3 * first_x + 3 * pixels);
    return 1;
}

LRESULT CALLBACK ProgressWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_USER && g_run != nullptr) {
        g_run->events.push_back({HostEvent::kMessage, static_cast<int32_t>(wparam),
                                 static_cast<int32_t>(lparam), 0, nullptr, 0});
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

constexpr char kProgressClass[] = "QzNoiseTestProgress";

void RegisterProgressClass() {
    static const bool registered = [] {
        WNDCLASSA window_class = {};
        window_class.lpfnWndProc = ProgressWindowProc;
        window_class.hInstance = GetModuleHandleA(nullptr);
        window_class.lpszClassName = kProgressClass;
        return RegisterClassA(&window_class) != 0;
    }();
    if (!registered) throw std::runtime_error("cannot register the progress window class");
}

FARPROC Export(const char* name) {
    const FARPROC address = GetProcAddress(Module(), name);
    if (address == nullptr) throw std::runtime_error(std::string("no export ") + name);
    return address;
}

template <typename Fn>
Fn As(FARPROC address) {
    Fn fn;
    static_assert(sizeof fn == sizeof address, "function pointers of one size");
    std::memcpy(&fn, &address, sizeof fn);
    return fn;
}

}  // namespace

HMODULE Module() {
    static const HMODULE module = LoadLibraryA(kModuleName);
    if (module == nullptr) {
        throw std::runtime_error("LoadLibrary(QZ_NOISE.dll) failed, error " +
                                 std::to_string(GetLastError()));
    }
    return module;
}

FilterGetTitleFn GetTitleExport() { return As<FilterGetTitleFn>(Export("FilterGetTitle")); }
FilterProcFn ProcExport() { return As<FilterProcFn>(Export("FilterProc")); }
FilterOptionFn OptionExport() { return As<FilterOptionFn>(Export("FilterOption")); }

std::vector<uint8_t> Fields(std::initializer_list<int32_t> fields) {
    std::vector<uint8_t> bytes;
    for (const int32_t field : fields) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(field) >> shift));
        }
    }
    return bytes;
}

std::vector<uint8_t> Record(int32_t strength, int32_t mode) { return Fields({strength, mode}); }

int32_t FieldAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k) value |= uint32_t{bytes.at(offset + k)} << (8 * k);
    return static_cast<int32_t>(value);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02X ", b);
        out += cell;
    }
    return out.empty() ? "(empty)" : out;
}

bool HostEvent::operator==(const HostEvent& other) const {
    // A null buffer in an expected event stands for "any buffer".
    return kind == other.kind && a == other.a && b == other.b && c == other.c &&
           fifth == other.fifth &&
           (buffer == nullptr || other.buffer == nullptr || buffer == other.buffer);
}

std::string Describe(const HostEvent& event) {
    char text[96];
    switch (event.kind) {
        case HostEvent::kRead:
        case HostEvent::kWrite:
            std::snprintf(text, sizeof text, "%s(row %d, x %d..%d, %d)",
                          event.kind == HostEvent::kRead ? "read" : "write", event.a, event.b,
                          event.c, event.fifth);
            break;
        case HostEvent::kMessage:
            std::snprintf(text, sizeof text, "WM_USER(%d, %d)", event.a, event.b);
            break;
    }
    return text;
}

std::string Describe(const std::vector<HostEvent>& events) {
    std::string text;
    for (const HostEvent& event : events) text += Describe(event) + "\n";
    return text;
}

HostEvent Read(int32_t row, int32_t last_x, uint8_t* buffer) {
    return {HostEvent::kRead, row, 0, last_x, buffer, -1};
}
HostEvent Written(int32_t row, int32_t last_x, uint8_t* buffer) {
    return {HostEvent::kWrite, row, 0, last_x, buffer, -1};
}
HostEvent Progress(int32_t percent) { return {HostEvent::kMessage, 3, percent, 0, nullptr, 0}; }
HostEvent Completion() { return {HostEvent::kMessage, 0, 0, 0, nullptr, 0}; }

HostRun RowsOf(int32_t rows, const std::vector<uint8_t>& pixels) {
    HostRun run;
    run.width = static_cast<int32_t>(pixels.size() / 3);
    run.height = rows;
    run.input.assign(static_cast<size_t>(rows), pixels);
    return run;
}

void RunFilterHere(HostRun& run, const std::string& settings_dir) {
    RegisterProgressClass();
    const HWND window = CreateWindowA(kProgressClass, "progress", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                      100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window == nullptr) throw std::runtime_error("cannot create the progress window");
    if (!run.live_window) DestroyWindow(window);
    HostImageInfo info = {run.width, run.height, {7, 7, 7, 7, 7, 7}};
    HostRowFn reader = ReadRow;
    HostRowFn writer = WriteRow;
    g_run = &run;
    run.result = ProcExport()(window, &info, &writer, &reader, settings_dir.c_str());
    g_run = nullptr;
    if (run.live_window) DestroyWindow(window);
}

const std::vector<uint8_t> kTwoPixels = {100, 150, 200, 100, 150, 200};
const std::vector<uint8_t> kTwoPixelsNoised = {99, 152, 196, 99, 154, 195};

std::vector<uint8_t> TwoPixelRunHere(const std::string& settings_dir) {
    HostRun run = RowsOf(1, kTwoPixels);
    RunFilterHere(run, settings_dir);
    if (run.result != 1 || run.output.size() != 1) {
        throw std::runtime_error("the run of two pixels did not go through");
    }
    return run.output.front();
}

std::vector<uint8_t> TwoPixelRunOnFreshThread(const std::string& settings_dir) {
    std::vector<uint8_t> row;
    OnFreshThread([&] { row = TwoPixelRunHere(settings_dir); });
    return row;
}

void OnFreshThread(const std::function<void()>& body) {
    // A failure on the thread is reported on the caller's.
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
}

SettingsDir::SettingsDir() {
    static std::atomic<int> counter{0};
    char temp[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH) throw std::runtime_error("no temporary directory");
    path_ = std::string(temp) + "qz-noise-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter++) + "\\";
    if (!CreateDirectoryA(path_.c_str(), nullptr)) {
        throw std::runtime_error("cannot create " + path_);
    }
}

SettingsDir::~SettingsDir() {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((path_ + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                DeleteFileA((path_ + found.cFileName).c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(path_.c_str());
}

void SettingsDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const HANDLE file = CreateFileA((path_ + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path_ + name);
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                              nullptr);
    CloseHandle(file);
    if (!ok || written != bytes.size()) throw std::runtime_error("cannot write " + path_ + name);
}

std::vector<uint8_t> SettingsDir::Read(const std::string& name, bool* exists) const {
    const HANDLE file = CreateFileA((path_ + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    *exists = file != INVALID_HANDLE_VALUE;
    return *exists ? ReadAndClose(file) : std::vector<uint8_t>{};
}

std::wstring LongPath(const std::string& path) {
    std::wstring wide = L"\\\\?\\";
    for (char c : path) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((LongPath(dir) + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name;
        for (const wchar_t* c = found.cFileName; *c; ++c) name += static_cast<char>(*c);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> ReadAndClose(HANDLE file) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[64];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    CloseHandle(file);
    return bytes;
}
