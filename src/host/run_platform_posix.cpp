// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "run_platform.h"

uint8_t* AcquireRowBuffer(int32_t size) {
    return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
}

void ReleaseRowBuffer(uint8_t* buffer) { std::free(buffer); }

void SendRunMessage(ProgressWindow window, int32_t wparam, int32_t lparam) {
    auto* sink = static_cast<ProgressSink*>(window);
    // The receiver runs on the run's own thread and holds up the row loop until it returns;
    // without one the message is dropped.
    if (sink != nullptr && sink->receive != nullptr) sink->receive(sink, wparam, lparam);
}
