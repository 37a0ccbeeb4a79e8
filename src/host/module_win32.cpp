// SPDX-License-Identifier: MIT
// The module's outer face on Windows: the library's main routine, the title
// query and the options entry. The export table itself is res/qz_noise.def.
#include <windows.h>

#include <cstring>

#include "host_interface.h"
#include "options_dialog.h"
#include "settings.h"

namespace {

// Set once, at the process attach, before any export can be called; the
// dialog manager finds NOISEDLG among this module's resources through it.
HINSTANCE g_module_instance = nullptr;

// "ノイズ付加" in Shift-JIS and its NUL: fixed bytes, whatever code page the
// system uses.
constexpr char kTitle[11] = {'\x83', '\x6D', '\x83', '\x43', '\x83', '\x59',
                             '\x95', '\x74', '\x89', '\xC1', '\0'};

}  // namespace

// Reached through the runtime's start-up routine, with every loader
// notification. C linkage: the start-up looks for this name, and the runtime
// library would otherwise supply an empty one of its own.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) g_module_instance = instance;
    return TRUE;
}

extern "C" int32_t FilterGetTitle(void* /*unused*/, char* title, int32_t* first,
                                  int32_t* second) {
    std::memcpy(title, kTitle, sizeof kTitle);
    *first = 1;
    *second = 10;
    return 1;
}

extern "C" int32_t FilterOption(void* parent, const char* settings_dir) {
    LoadSettings(settings_dir);
    // -1, the dialog that could not be created, is nonzero too: the record is
    // then saved as the load left it.
    const INT_PTR result = DialogBoxParamA(g_module_instance, "noisedlg", static_cast<HWND>(parent),
                                           NoiseDlgProc, 0);
    if (result != 0) SaveSettings(settings_dir);
    return 1;
}
