// SPDX-License-Identifier: MIT
#include <windows.h>

#include "run_platform.h"

uint8_t* AcquireRowBuffer(int32_t size) {
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(size));
    if (block == nullptr) return nullptr;
    // Locked for the whole run; the address is all the run keeps.
    void* bytes = GlobalLock(block);
    // Freed here, since a null return leaves the caller nothing to release.
    if (bytes == nullptr) GlobalFree(block);
    return static_cast<uint8_t*>(bytes);
}

void ReleaseRowBuffer(uint8_t* buffer) {
    // The handle is looked up from the locked address, so this comes before the unlock.
    const HGLOBAL block = GlobalHandle(buffer);
    GlobalUnlock(block);
    GlobalFree(block);
}

void SendRunMessage(ProgressWindow window, int32_t wparam, int32_t lparam) {
    // Returns only after the window procedure has handled the message, so the rows wait for it.
    SendMessageA(static_cast<HWND>(window), WM_USER, static_cast<WPARAM>(wparam),
                 static_cast<LPARAM>(lparam));
}
