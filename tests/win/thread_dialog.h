// Finding the modal dialog that FilterOption opened: it runs its own message
// loop on the caller's thread, so a timer on that thread looks for it there.
#pragma once

#include <windows.h>

#include <cstring>

// The calling thread's visible dialog box, or null while it is not up yet.
inline HWND FindThreadDialog() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM out) -> BOOL {
            char name[16];
            if (GetClassNameA(window, name, sizeof name) && std::strcmp(name, "#32770") == 0 &&
                IsWindowVisible(window)) {
                *reinterpret_cast<HWND*>(out) = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}
