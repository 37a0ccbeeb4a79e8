// SPDX-License-Identifier: MIT
// What the filter run needs of the platform, one adapter per platform
// (run_platform_win32.cpp, run_platform_posix.cpp). Internal to the host.
#pragma once

#include <cstdint>

#include "host_interface.h"

// One zero-filled block of `size` bytes (size > 0), or null.
uint8_t* AcquireRowBuffer(int32_t size);

// Releases a block that AcquireRowBuffer gave.
void ReleaseRowBuffer(uint8_t* buffer);

// Sends the run message (WM_USER, wparam, lparam) to the progress window;
// whatever it answers is ignored.
void SendRunMessage(ProgressWindow window, int32_t wparam, int32_t lparam);
