// SPDX-License-Identifier: MIT
// libqznoise's qz_noise_image on a whole 24-megapixel picture in each of its
// formats: BGR24 goes straight to the row kernels, the others through the
// library's BGR copy, whose cost is the difference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "qznoise.h"

namespace {

constexpr int32_t kWidth = 6000, kHeight = 4000;

const std::vector<uint8_t>& Source() {
    // Random bytes, 4 a pixel: every format reads what it needs of them.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(4 * static_cast<size_t>(kWidth) * kHeight);
        std::mt19937 rng(1);
        for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
        return b;
    }();
    return bytes;
}

void Picture(benchmark::State& st, int format, int32_t bytes_per_pixel, int32_t mode) {
    const std::vector<uint8_t>& src = Source();
    const ptrdiff_t stride = static_cast<ptrdiff_t>(bytes_per_pixel) * kWidth;
    const size_t size = static_cast<size_t>(stride) * kHeight;
    static std::vector<uint8_t> work;
    work.resize(size);
    uint32_t state = 1;
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(work.data(), src.data(), size);
        st.ResumeTiming();
        if (qz_noise_image(work.data(), kWidth, kHeight, stride, format, 50, mode, &state) != 0) {
            st.SkipWithError("qz_noise_image refused the picture");
        }
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * int64_t{kWidth} * kHeight);
}

void Register() {
    const struct {
        const char* name;
        int format;
        int32_t bytes;
    } formats[] = {{"BGR24", QZ_NOISE_BGR24, 3},
                   {"RGB24", QZ_NOISE_RGB24, 3},
                   {"BGRA32", QZ_NOISE_BGRA32, 4},
                   {"RGBA32", QZ_NOISE_RGBA32, 4}};
    for (const auto& f : formats) {
        for (int32_t mode : {0, 1}) {
            const std::string name = std::string(mode == 0 ? "standard/" : "brightness/") + f.name;
            benchmark::RegisterBenchmark(name.c_str(), Picture, f.format, f.bytes, mode)
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(3)
                ->ReportAggregatesOnly(true);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
