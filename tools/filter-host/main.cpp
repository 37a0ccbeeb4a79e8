// SPDX-License-Identifier: MIT
// filter-host: a small Windows host for filter modules that export
// FilterGetTitle, FilterOption and FilterProc, for trying a module without
// the image editor.
//
//   filter-host PLUGIN.dll title
//   filter-host PLUGIN.dll options SETTINGS_DIR
//   filter-host PLUGIN.dll run SETTINGS_DIR INPUT.bmp OUTPUT.bmp
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_interface.h"
#include "image.h"

namespace {

using FilterGetTitleFn = int32_t (*)(void*, char*, int32_t*, int32_t*);
using FilterOptionFn = int32_t (*)(HWND, const char*);
using FilterProcFn = int32_t (*)(HWND, ImageInfo*, RowAccessFn*, RowAccessFn*, const char*);

constexpr char kUsage[] =
    "usage: filter-host PLUGIN.dll title\n"
    "       filter-host PLUGIN.dll options SETTINGS_DIR\n"
    "       filter-host PLUGIN.dll run SETTINGS_DIR INPUT.bmp OUTPUT.bmp\n";

// An export by name; void (*)() is the one function type every other may be
// cast through.
template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "filter-host: %s\n", message.c_str());
    return 1;
}

std::string SystemMessage(DWORD code) {
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
}

// Module titles are ANSI text of the module's own code page; Japanese modules
// write Shift-JIS. Shown as UTF-8.
std::string TitleAsUtf8(const char* title) {
    wchar_t wide[256];
    const int n = MultiByteToWideChar(932, 0, title, -1, wide, 256);
    if (n <= 0) return title;
    char utf8[1024];
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8, nullptr, nullptr);
    return m > 0 ? std::string(utf8) : std::string(title);
}

// --- run ------------------------------------------------------------------

// The image of the run; the row callbacks carry no context of their own.
Image g_image;
bool g_show_bar = false;

int32_t ReadRow(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t) {
    if (row < 0 || row >= g_image.height || first_x < 0 || last_x < first_x ||
        last_x >= g_image.width)
        return 0;
    const size_t stride = 3 * static_cast<size_t>(g_image.width);
    std::memcpy(buffer, g_image.bgr.data() + stride * static_cast<size_t>(row) + 3 * static_cast<size_t>(first_x),
                3 * static_cast<size_t>(last_x - first_x + 1));
    return 1;
}

int32_t WriteRow(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t) {
    if (row < 0 || row >= g_image.height || first_x < 0 || last_x < first_x ||
        last_x >= g_image.width)
        return 0;
    const size_t stride = 3 * static_cast<size_t>(g_image.width);
    std::memcpy(g_image.bgr.data() + stride * static_cast<size_t>(row) + 3 * static_cast<size_t>(first_x),
                buffer, 3 * static_cast<size_t>(last_x - first_x + 1));
    return 1;
}

void DrawBar(int percent) {
    if (!g_show_bar) return;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                 kWidth - filled, "", percent);
    if (percent == 100) std::fputc('\n', stderr);
    std::fflush(stderr);
}

LRESULT CALLBACK ProgressProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_USER) {
        if (wparam == 3) DrawBar(static_cast<int>(lparam));
        if (wparam == 0) DrawBar(100);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// A window of the host's own, as a host gives one to the module: shown on the
// screen, or (with the parent HWND_MESSAGE) one that only takes messages.
HWND MakeWindow(WNDPROC proc, HWND parent) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "FilterHostWindow";
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassA(&wc);
    HWND window = CreateWindowA("FilterHostWindow", "filter-host", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 480, 320, parent, nullptr,
                                wc.hInstance, nullptr);
    if (window != nullptr && parent == nullptr) ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

// Under Wine a window needs a graphics driver: a display, or the null driver
// that the build's own prefix selects.
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string NoWindowMessage(const char* what) {
    const DWORD code = GetLastError();
    if (UnderWine()) {
        return std::string("cannot create ") + what +
               ": no display (Wine has no graphics driver here: set DISPLAY to an X server, or "
               "use a prefix with the null graphics driver, such as WINEPREFIX=build-win/wine-prefix)";
    }
    return std::string("cannot create ") + what + ": " + SystemMessage(code);
}

// The input's bytes in one reservation as large as the limit, committed as
// they arrive: a stream of unknown length grows without being copied, so it
// never holds more than the limit (a vector doubling past it would).
struct InputBytes {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t committed = 0;
    size_t reserved = 0;
    InputBytes() = default;
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;
    ~InputBytes() { Release(); }
    void Release() {
        if (data != nullptr) VirtualFree(data, 0, MEM_RELEASE);
        data = nullptr;
        size = committed = reserved = 0;
    }
};

// Room for `wanted` bytes in all, committed a few MiB at a time.
bool Commit(InputBytes* in, size_t wanted) {
    constexpr size_t kStep = size_t{4} << 20;
    if (wanted <= in->committed) return true;
    if (wanted > in->reserved) return false;
    const size_t to = std::min(in->reserved, (wanted + kStep - 1) / kStep * kStep);
    if (VirtualAlloc(in->data + in->committed, to - in->committed, MEM_COMMIT, PAGE_READWRITE) ==
        nullptr) {
        return false;
    }
    in->committed = to;
    return true;
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// What the first bytes tell of a BMP file before the rest is read: whether
// it is one at all (the signature and an information header of a size some
// version has), and, for an uncompressed bitmap, how many bytes it needs,
// so that a stream is read no further and one that needs more than the
// limit is refused at once. 0: not known yet, or not from the header.
enum class BmpStart { kNotBmp, kBmp, kUnknown };
BmpStart LookAtBmpStart(const uint8_t* data, size_t size, uint64_t* needed) {
    *needed = 0;
    if (size < 2) return BmpStart::kUnknown;
    if (data[0] != 'B' || data[1] != 'M') return BmpStart::kNotBmp;
    if (size < 18) return BmpStart::kUnknown;
    const uint32_t info = Le32(data + 14);
    const bool known = info == 12 || info == 16 || info == 40 || info == 52 || info == 56 ||
                       info == 64 || info == 108 || info == 124;
    if (!known) return BmpStart::kNotBmp;
    if (info < 40 || size < 14 + 20) return BmpStart::kBmp;
    const uint64_t width = Le32(data + 18);
    const int32_t height = static_cast<int32_t>(Le32(data + 22));
    const uint64_t bits = uint64_t{data[28]} | uint64_t{data[29]} << 8;
    const uint32_t compression = Le32(data + 30);
    if (compression != 0 || width > 0x7FFFFFFF || bits == 0) return BmpStart::kBmp;
    const uint64_t rows = height < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{height})
                                     : static_cast<uint64_t>(height);
    const uint64_t stride = (width * bits + 31) / 32 * 4;  // below 2^40
    const uint64_t offset = Le32(data + 10);
    if (rows != 0 && stride > (UINT64_MAX - offset) / rows) {
        *needed = UINT64_MAX;
    } else {
        *needed = offset + stride * rows;
    }
    return BmpStart::kBmp;
}

// The input as the native tool takes it: no more than its memory limit, and
// BMP files only, which is told from the first bytes before more is read.
bool ReadBmpFile(const std::string& path, InputBytes* bytes, std::string* error) {
    const uint64_t limit = DecodeLimits{}.max_bytes;
    const std::string too_large =
        "file too large (the limit is " + std::to_string(limit >> 20) + " MiB)";
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = path + ": is a directory";
        return false;
    }
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = path + ": cannot open: " + SystemMessage(GetLastError());
        return false;
    }
    LARGE_INTEGER size = {};
    const bool stream = GetFileType(file) != FILE_TYPE_DISK;
    if (!stream && GetFileSizeEx(file, &size) &&
        static_cast<uint64_t>(size.QuadPart) > limit) {
        CloseHandle(file);
        *error = path + ": " + too_large;
        return false;
    }
    bytes->reserved = static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX));
    bytes->data = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, bytes->reserved, MEM_RESERVE, PAGE_READWRITE));
    if (bytes->data == nullptr) {
        CloseHandle(file);
        bytes->reserved = 0;
        *error = path + ": out of memory";
        return false;
    }
    bool ok = true;
    BmpStart start = BmpStart::kUnknown;
    uint64_t needed = 0;
    constexpr size_t kChunk = 65536;
    for (;;) {
        // One byte past the limit tells a file at the limit from a longer one.
        const size_t room = std::min(kChunk, bytes->reserved - bytes->size);
        if (room == 0) {
            uint8_t probe = 0;
            DWORD n = 0;
            if (ReadFile(file, &probe, 1, &n, nullptr) && n > 0) {
                *error = path + ": " + too_large;
                ok = false;
            }
            break;
        }
        if (!Commit(bytes, bytes->size + room)) {
            *error = path + ": out of memory";
            ok = false;
            break;
        }
        DWORD n = 0;
        if (!ReadFile(file, bytes->data + bytes->size, static_cast<DWORD>(room), &n, nullptr)) {
            // A pipe whose writer has gone is at its end.
            ok = GetLastError() == ERROR_BROKEN_PIPE;
            if (!ok) *error = path + ": cannot read: " + SystemMessage(GetLastError());
            break;
        }
        if (n == 0) break;
        bytes->size += n;
        if (start == BmpStart::kUnknown || (start == BmpStart::kBmp && needed == 0 &&
                                            bytes->size < 64)) {
            start = LookAtBmpStart(bytes->data, bytes->size, &needed);
        }
        if (start == BmpStart::kNotBmp) break;
        // A stream's header tells how much an uncompressed bitmap needs: no
        // more is read, and a bitmap needing more than the limit is refused
        // before its bytes come. (A disk file's size was checked above.)
        if (stream && needed > limit) {
            *error = path + ": " + too_large;
            ok = false;
            break;
        }
        if (stream && needed != 0 && bytes->size >= needed) break;
    }
    CloseHandle(file);
    if (ok && bytes->size == 0) {
        *error = path + ": empty file";
        ok = false;
    } else if (ok && start == BmpStart::kNotBmp) {
        *error = path + ": not a BMP file";
        ok = false;
    }
    return ok;
}

// Written to a new file of its own beside the target, created exclusively
// (nothing that stands under its name is written through, and runs to the
// same output do not meet), and renamed over the target only when complete.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    std::string temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    const uint32_t seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
    for (uint32_t attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08X.part",
                      static_cast<unsigned>(seed + attempt * 0x9E3779B9u));
        temp = path + suffix;
        file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        *error = path + ": cannot create: " + SystemMessage(GetLastError());
        return false;
    }
    DWORD written = 0;
    const bool complete = bytes.size() <= 0xFFFFFFFFu &&
                          WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                    nullptr) &&
                          written == bytes.size() && FlushFileBuffers(file);
    const DWORD write_error = GetLastError();
    CloseHandle(file);
    if (!complete) {
        DeleteFileA(temp.c_str());
        *error = path + ": cannot write: " + SystemMessage(write_error);
        return false;
    }
    // A target that is open cannot be replaced; another run's rename holds
    // it open for a moment, so a refusal is tried again for a second.
    bool moved = false;
    DWORD move_error = 0;
    for (int attempt = 0; attempt < 50 && !moved; ++attempt) {
        if (attempt > 0) Sleep(20);
        moved = MoveFileExA(temp.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        move_error = moved ? 0 : GetLastError();
        if (move_error != ERROR_ACCESS_DENIED && move_error != ERROR_SHARING_VIOLATION) break;
    }
    if (!moved) {
        DeleteFileA(temp.c_str());
        *error = path + ": cannot replace: " + SystemMessage(move_error);
        return false;
    }
    return true;
}

std::string WithSeparator(std::string dir) {
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/' && dir.back() != ':') dir += '\\';
    return dir;
}

int Run(HMODULE module, const std::string& settings_dir, const std::string& input,
        const std::string& output) {
    auto proc = Export<FilterProcFn>(module, "FilterProc");
    if (proc == nullptr) return Fail("the module exports no FilterProc");

    InputBytes bytes;
    std::string error;
    if (!ReadBmpFile(input, &bytes, &error)) return Fail(error);
    if (!ReadBmp(bytes.data, bytes.size, DecodeLimits{}, &g_image, &error))
        return Fail(input + ": " + error);
    bytes.Release();

    g_show_bar = _isatty(_fileno(stderr)) != 0;
    // A message-only window: the run shows nothing, so it needs no display.
    HWND window = MakeWindow(ProgressProc, HWND_MESSAGE);
    if (window == nullptr) return Fail(NoWindowMessage("the progress window"));
    ImageInfo info{g_image.width, g_image.height};
    RowAccessFn reader = ReadRow, writer = WriteRow;
    const std::string dir = WithSeparator(settings_dir);
    const int32_t result = proc(window, &info, &writer, &reader, dir.c_str());
    DestroyWindow(window);
    if (result != 1) return Fail("FilterProc returned " + std::to_string(result) + "; nothing written");

    std::vector<uint8_t> out;
    g_image.alpha.clear();
    if (!WriteBmp(g_image, &out, &error)) return Fail(output + ": " + error);
    if (!WriteWholeFile(output, out, &error)) return Fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[2];
    const int wanted = command == "title" ? 3 : command == "options" ? 4 : command == "run" ? 6 : 0;
    if (wanted == 0 || argc != wanted) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    HMODULE module = LoadLibraryA(argv[1]);
    if (module == nullptr)
        return Fail(std::string(argv[1]) + ": cannot load: " + SystemMessage(GetLastError()));

    int status = 0;
    if (command == "title") {
        auto title_fn = Export<FilterGetTitleFn>(module, "FilterGetTitle");
        if (title_fn == nullptr) {
            status = Fail("the module exports no FilterGetTitle");
        } else {
            char title[256] = {};
            int32_t first = 0, second = 0;
            const int32_t result = title_fn(nullptr, title, &first, &second);
            std::printf("%s\n(result %d, values %d and %d)\n", TitleAsUtf8(title).c_str(), result,
                        first, second);
        }
    } else if (command == "options") {
        auto option_fn = Export<FilterOptionFn>(module, "FilterOption");
        if (option_fn == nullptr) {
            status = Fail("the module exports no FilterOption");
        } else {
            HWND window = MakeWindow(DefWindowProcA, nullptr);
            // Without a window of its own the dialog could not open either,
            // and FilterOption would save the settings unasked.
            if (window == nullptr) {
                FreeLibrary(module);
                return Fail(NoWindowMessage("the options window"));
            }
            const std::string dir = WithSeparator(argv[3]);
            const int32_t result = option_fn(window, dir.c_str());
            std::printf("FilterOption returned %d\n", result);
            DestroyWindow(window);
        }
    } else {
        status = Run(module, argv[3], argv[4], argv[5]);
    }
    FreeLibrary(module);
    return status;
}
