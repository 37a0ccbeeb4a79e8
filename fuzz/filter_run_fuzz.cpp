// SPDX-License-Identifier: MIT
// The run driver under a fuzzed host: any width, height, settings, random
// state and row contents, and a host that rewrites its ImageInfo between
// callbacks. The reader and writer check that every byte they are handed lies
// inside the row buffer, and the writer that each row is exactly the plain
// operator's.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_interface.h"
#include "noise.h"
#include "settings.h"

namespace {

struct Fuzzed {
    const uint8_t* data;
    size_t size;
    size_t at;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    int32_t Int(int32_t low, int32_t high) {
        uint32_t v = Byte();
        v = v << 8 | Byte();
        return low + static_cast<int32_t>(v % static_cast<uint32_t>(high - low + 1));
    }
};

struct Host {
    ImageInfo info;
    Fuzzed input;
    uint8_t* buffer;
    size_t capacity;  // pixel bytes the buffer holds: 3 x the starting width
    // What the row buffer should hold: the reader's bytes, and where a reader
    // delivered less than the writer takes back, the bytes of rows before.
    std::vector<uint8_t> expected;
    NoiseLevel level;
    int32_t mode;
    uint32_t state;
    int32_t next_row;
    bool writer_due;
};
Host g_host;

size_t HandedBytes(int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t reserved) {
    if (first_x != 0 || reserved != -1) std::abort();
    if (g_host.buffer == nullptr) g_host.buffer = buffer;
    if (buffer != g_host.buffer) std::abort();
    const size_t bytes = last_x >= 0 ? 3 * (static_cast<size_t>(last_x) + 1) : 0;
    if (bytes > g_host.capacity) std::abort();
    return bytes;
}

// Between callbacks the host may grow, shrink or negate its record.
void MaybeChangeInfo() {
    const uint8_t op = g_host.input.Byte();
    if (op < 200) return;
    if (op < 230) g_host.info.width = g_host.input.Int(-60, 2000);
    else if (op < 250) g_host.info.height = g_host.input.Int(-5, 80);
    else g_host.info.width = op == 255 ? INT32_MAX : INT32_MIN;
}

int32_t Reader(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t reserved) {
    if (row != g_host.next_row || g_host.writer_due) std::abort();
    const size_t bytes = HandedBytes(first_x, last_x, buffer, reserved);
    for (size_t i = 0; i < bytes; ++i) g_host.expected[i] = buffer[i] = g_host.input.Byte();
    g_host.writer_due = true;
    MaybeChangeInfo();
    return 0;
}

int32_t Writer(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t reserved) {
    if (row != g_host.next_row || !g_host.writer_due) std::abort();
    const size_t bytes = HandedBytes(first_x, last_x, buffer, reserved);
    // The pixels the run changed are the ones it now hands back.
    NoiseRowPlain(g_host.expected.data(), static_cast<int32_t>(bytes / 3), g_host.mode, g_host.level, &g_host.state);
    if (bytes > 0 && std::memcmp(g_host.expected.data(), buffer, bytes) != 0) std::abort();
    g_host.writer_due = false;
    ++g_host.next_row;
    MaybeChangeInfo();
    return 0;
}

void Receive(ProgressSink*, int32_t wparam, int32_t lparam) {
    if (wparam == kProgressWParam && (lparam < 0 || lparam > 99)) std::abort();
    if (wparam != kProgressWParam && (wparam != kCompletionWParam || lparam != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_host = Host{};
    g_host.input = Fuzzed{data, size, 0};
    const int32_t width = g_host.input.Int(-40, 700);
    g_host.info = ImageInfo{width, g_host.input.Int(-3, 40)};
    NoiseSettings settings{};
    settings.strength = static_cast<int32_t>(static_cast<uint32_t>(g_host.input.Int(0, 65535)) << 16 |
                                             static_cast<uint32_t>(g_host.input.Int(0, 65535)));
    if (g_host.input.Byte() < 200) settings.strength = g_host.input.Int(-20, 120);
    settings.mode = g_host.input.Int(-1, kNoiseKindCount + 1);
    // The start state comes from the whole input without taking bytes from
    // it, so the kept regression inputs still reach the rows they were made for.
    uint32_t start = 2166136261u;
    for (size_t i = 0; i < size; ++i) start = (start ^ data[i]) * 16777619u;

    g_host.level = NoiseLevelFromStrength(settings.strength);
    g_host.mode = settings.mode;
    g_host.state = start;
    g_host.capacity = 3 * static_cast<size_t>(width > 0 ? width : 0);
    g_host.expected.assign(g_host.capacity, 0);  // the buffer starts zero-filled

    RowAccessFn reader = Reader, writer = Writer;
    ProgressSink sink{Receive};
    const int32_t expected_result = 3 * width + kRowBufferSlack > 0 ? 1 : 0;
    uint32_t state = start;
    if (RunFilter(settings, &state, &g_host.info, &writer, &reader, &sink) != expected_result)
        std::abort();
    if (g_host.writer_due) std::abort();
    if (state != g_host.state) std::abort();
    return 0;
}
