// The run driver under a fuzzed host: any width, height, settings and row
// contents, and a host that rewrites its ImageInfo between callbacks. The
// reader and writer check that every byte they are handed lies inside the
// row buffer, and the writer that each row is exactly the plain operator's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_interface.h"
#include "noise.h"
#include "settings.h"
#include "temp_dir.h"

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
Host g;

size_t HandedBytes(int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t reserved) {
    if (first_x != 0 || reserved != -1) std::abort();
    if (g.buffer == nullptr) g.buffer = buffer;
    if (buffer != g.buffer) std::abort();
    const size_t bytes = last_x >= 0 ? 3 * (static_cast<size_t>(last_x) + 1) : 0;
    if (bytes > g.capacity) std::abort();
    return bytes;
}

// Between callbacks the host may grow, shrink or negate its record.
void MaybeChangeInfo() {
    const uint8_t op = g.input.Byte();
    if (op < 200) return;
    if (op < 230) g.info.width = g.input.Int(-60, 2000);
    else if (op < 250) g.info.height = g.input.Int(-5, 80);
    else g.info.width = op == 255 ? INT32_MAX : INT32_MIN;
}

int32_t Reader(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t reserved) {
    if (row != g.next_row || g.writer_due) std::abort();
    const size_t bytes = HandedBytes(first_x, last_x, buffer, reserved);
    for (size_t i = 0; i < bytes; ++i) g.expected[i] = buffer[i] = g.input.Byte();
    g.writer_due = true;
    MaybeChangeInfo();
    return 0;
}

int32_t Writer(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t reserved) {
    if (row != g.next_row || !g.writer_due) std::abort();
    const size_t bytes = HandedBytes(first_x, last_x, buffer, reserved);
    // The pixels the run changed are the ones it now hands back.
    NoiseRowPlain(g.expected.data(), static_cast<int32_t>(bytes / 3), g.mode, g.level, &g.state);
    if (bytes > 0 && std::memcmp(g.expected.data(), buffer, bytes) != 0) std::abort();
    g.writer_due = false;
    ++g.next_row;
    MaybeChangeInfo();
    return 0;
}

void Receive(ProgressSink*, int32_t wparam, int32_t lparam) {
    if (wparam == kProgressWParam && (lparam < 0 || lparam > 99)) std::abort();
    if (wparam != kProgressWParam && (wparam != kCompletionWParam || lparam != 0)) std::abort();
}

std::string SettingsDir() { return FuzzTempDir(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g = Host{};
    g.input = Fuzzed{data, size, 0};
    const int32_t width = g.input.Int(-40, 700);
    g.info = ImageInfo{width, g.input.Int(-3, 40)};
    NoiseSettings stored{};
    stored.strength = static_cast<int32_t>(static_cast<uint32_t>(g.input.Int(0, 65535)) << 16 |
                                           static_cast<uint32_t>(g.input.Int(0, 65535)));
    if (g.input.Byte() < 200) stored.strength = g.input.Int(-20, 120);
    stored.mode = g.input.Int(-1, 3);
    FILE* f = std::fopen((SettingsDir() + kSettingsFileName).c_str(), "wb");
    if (f == nullptr || std::fwrite(&stored, sizeof stored, 1, f) != 1) std::abort();
    std::fclose(f);

    g.level = NoiseLevelFromStrength(stored.strength);
    g.mode = stored.mode;
    g.state = LoadThreadRandomState();
    g.capacity = 3 * static_cast<size_t>(width > 0 ? width : 0);
    g.expected.assign(g.capacity, 0);  // the buffer starts zero-filled

    RowAccessFn reader = Reader, writer = Writer;
    ProgressSink sink{Receive};
    const int32_t expected_result = 3 * width + kRowBufferSlack > 0 ? 1 : 0;
    if (FilterProc(&sink, &g.info, &writer, &reader, SettingsDir().c_str()) != expected_result)
        std::abort();
    if (g.writer_due) std::abort();
    if (LoadThreadRandomState() != g.state) std::abort();
    return 0;
}
