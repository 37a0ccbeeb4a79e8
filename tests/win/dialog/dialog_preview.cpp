// SPDX-License-Identifier: MIT
// Opens the options dialog through QZ_NOISE.dll for a picture of it, as a host
// would: dialog_preview RECT_FILE DONE_FILE [SETTINGS_DIR]. Once the dialog is
// up and drawn, its outer rectangle goes to RECT_FILE as "left top right
// bottom" in screen pixels; when DONE_FILE appears (or after a minute) the
// dialog is cancelled, so nothing is saved.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dialog_driver.h"

namespace {

using FilterOptionFn = int32_t (*)(HWND parent, const char* settings_dir);

const char* g_rect_file = nullptr;
const char* g_done_file = nullptr;
HWND g_dialog = nullptr;
int g_ticks = 0;

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    ++g_ticks;
    if (g_dialog == nullptr) {
        g_dialog = FindThreadDialog();
        if (g_dialog == nullptr) return;
        UpdateWindow(g_dialog);
        RECT outer;
        GetWindowRect(g_dialog, &outer);
        // Written whole under another name first: the caller waits for the name.
        const std::string partial = std::string(g_rect_file) + ".part";
        if (FILE* out = std::fopen(partial.c_str(), "w")) {
            std::fprintf(out, "%ld %ld %ld %ld\n", outer.left, outer.top, outer.right, outer.bottom);
            std::fclose(out);
            MoveFileExA(partial.c_str(), g_rect_file, MOVEFILE_REPLACE_EXISTING);
        }
        return;
    }
    constexpr int kTicksPerMinute = 600;
    if (Exists(g_done_file) || g_ticks > kTicksPerMinute) {
        SendMessageA(GetDlgItem(g_dialog, IDCANCEL), BM_CLICK, 0, 0);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc < 3) return 2;
    g_rect_file = __argv[1];
    g_done_file = __argv[2];
    std::string settings_dir;
    if (__argc > 3) {
        settings_dir = __argv[3];
    } else {
        // A directory without a settings file: the dialog shows the defaults.
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        settings_dir = std::string(temp) + "qz-dialog-preview\\";
        CreateDirectoryA(settings_dir.c_str(), nullptr);
        DeleteFileA((settings_dir + "qz_noise.dat").c_str());
    }

    HMODULE module = LoadLibraryA("QZ_NOISE.dll");
    if (module == nullptr) return 3;
    auto option = reinterpret_cast<FilterOptionFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "FilterOption")));
    if (option == nullptr) return 4;

    SetTimer(nullptr, 0, 100, Tick);
    option(nullptr, settings_dir.c_str());
    return 0;
}
