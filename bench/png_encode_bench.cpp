// SPDX-License-Identifier: MIT
// The tool's PNG writer on a photo-like 24-megapixel picture (smooth hues
// with a fine grain of noise, as the tool's output is), at several levels of
// --compression on one thread and on every core; and its row filter, the
// vector kernel against the plain loop. Real time, since the writer's
// threads do the work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "png_write.h"

namespace {

constexpr int32_t kWidth = 6000, kHeight = 4000;

const Image& Picture() {
    static const Image image = [] {
        Image im;
        im.width = kWidth;
        im.height = kHeight;
        im.bgr.resize(size_t{3} * kWidth * kHeight);
        uint32_t state = 1;
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                for (int32_t c = 0; c < 3; ++c) {
                    const double smooth = 128 + 60 * std::sin(x / (300.0 + 70 * c)) +
                                          50 * std::cos(y / (210.0 + 40 * c) + x / 900.0);
                    state = state * 214013u + 2531011u;
                    const int32_t grain = static_cast<int32_t>((state >> 16) & 0x7FFF) % 49 - 24;
                    const int32_t v = static_cast<int32_t>(smooth) + grain;
                    im.bgr[(static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 3 +
                           static_cast<size_t>(c)] =
                        static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            }
        }
        return im;
    }();
    return image;
}

struct CountingSink {
    ByteSink sink;
    size_t bytes;
};

bool Count(ByteSink* sink, const uint8_t*, size_t size) {
    reinterpret_cast<CountingSink*>(sink)->bytes += size;
    return true;
}

// Arguments: the compression level, and threads (0: every core).
void WritePngPicture(benchmark::State& st) {
    const Image& image = Picture();
    EncodeOptions options;
    options.png_compression = static_cast<int32_t>(st.range(0));
    options.threads = static_cast<int32_t>(st.range(1));
    CountingSink sink{{Count}, 0};
    std::string error;
    for (auto _ : st) {
        sink.bytes = 0;
        if (!WritePngFile(image, options, &sink.sink, &error)) st.SkipWithError(error.c_str());
    }
    const double pixels = static_cast<double>(kWidth) * kHeight;
    // Seconds per pixel: "13.8n" is 13.8 ns.
    st.counters["s/px"] = benchmark::Counter(
        pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    st.counters["MiB"] = static_cast<double>(sink.bytes) / 1048576.0;
    st.counters["x raw"] = static_cast<double>(sink.bytes) / static_cast<double>(image.bgr.size());
}
BENCHMARK(WritePngPicture)
    ->ArgNames({"level", "threads"})
    ->ArgsProduct({{0, 1, 6, 9}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <void (*Filter)(const uint8_t*, const uint8_t*, size_t, int32_t, uint8_t*)>
void FilterRows(benchmark::State& st) {
    const Image& image = Picture();
    const size_t row = size_t{3} * kWidth;
    std::vector<uint8_t> out(row + 1);
    for (auto _ : st) {
        for (int32_t y = 1; y < 64; ++y) {
            Filter(image.bgr.data() + row * static_cast<size_t>(y),
                   image.bgr.data() + row * static_cast<size_t>(y - 1), row, 3, out.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    st.counters["s/px"] = benchmark::Counter(
        63.0 * kWidth, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(FilterRows, FilterPngRowScalar)->Name("FilterRows/plain");
BENCHMARK_TEMPLATE(FilterRows, FilterPngRow)->Name("FilterRows/kernel");

}  // namespace

BENCHMARK_MAIN();
