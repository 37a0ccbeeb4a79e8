// SPDX-License-Identifier: MIT
// The filter run as a host drives it, timed: the run over a 24-megapixel
// image whose rows the host's callbacks copy in and out, against the same
// row copies around NoiseRow and around the plain per-pixel loop, called
// in-process. Natively the run is RunFilter; on Windows it is FilterProc
// exported by QZ_NOISE.dll, so the figures show whether the module's run is
// as fast as the kernels it was built with, and how much faster than the
// plain loop the whole run is.
//
//   filter_proc_speed [settings directory, ending in a separator]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter_module.h"
#include "noise.h"
#include "noise_kernels.h"

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;
constexpr int32_t kPasses = 5;

std::vector<uint8_t> g_in, g_out;

int32_t ReadRow(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t) {
    const size_t at = (static_cast<size_t>(row) * kWidth + static_cast<size_t>(first_x)) * 3;
    std::memcpy(buffer, g_in.data() + at, 3 * static_cast<size_t>(last_x - first_x + 1));
    return 1;
}

int32_t WriteRow(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t) {
    const size_t at = (static_cast<size_t>(row) * kWidth + static_cast<size_t>(first_x)) * 3;
    std::memcpy(g_out.data() + at, buffer, 3 * static_cast<size_t>(last_x - first_x + 1));
    return 1;
}

// Smooth areas of many hues with a fine texture, like a photograph.
void FillImage() {
    g_in.resize(3 * static_cast<size_t>(kWidth) * kHeight);
    g_out.resize(g_in.size());
    uint32_t seed = 12345u;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int32_t grain = static_cast<int32_t>(seed >> 28) - 8;
            const int32_t base[3] = {(x / 7 + y / 11) % 256, (x / 13 + 3 * y / 17) % 256, (2 * x / 9 + y / 5) % 256};
            for (int32_t c = 0; c < 3; ++c) {
                const int32_t v = std::clamp(base[c] + grain, 0, 255);
                g_in[3 * (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) + static_cast<size_t>(c)] =
                    static_cast<uint8_t>(v);
            }
        }
    }
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One pass of the host's row copies around `row_fn`, in seconds.
double TimeRows(NoiseRowFn row_fn, int32_t mode, std::vector<uint8_t>& buffer) {
    const NoiseLevel level = NoiseLevelFromStrength(50);
    uint32_t state = kNoiseRandomSeed;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t row = 0; row < kHeight; ++row) {
        ReadRow(row, 0, kWidth - 1, buffer.data(), -1);
        row_fn(buffer.data(), kWidth, mode, level, &state);
        WriteRow(row, 0, kWidth - 1, buffer.data(), -1);
    }
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "./";
    FillImage();
    std::printf("%-12s %16s %16s %8s %16s %8s   (%s, %d x %d, best of %d)\n", "mode", "run", "NoiseRow",
                "ratio", "plain loop", "speedup", FilterModuleName(), kWidth, kHeight, kPasses);
    for (const NoiseKind& kind : kNoiseKinds) {
        const FilterRunFn run = PrepareFilterRun(dir, 50, kind.mode);
        if (run == nullptr) {
            std::fprintf(stderr, "filter_proc_speed: no run (%s)\n", FilterModuleName());
            return 1;
        }
        FilterImageInfo info{kWidth, kHeight, {}};
        FilterRowFn reader = ReadRow, writer = WriteRow;
        double best_run = 1e30, best_rows = 1e30, best_plain = 1e30;
        std::vector<uint8_t> buffer(3 * static_cast<size_t>(kWidth) + 100);
        // The three take turns, so a disturbance on a busy machine spreads
        // over all of them rather than hitting one.
        for (int32_t pass = 0; pass < kPasses; ++pass) {
            const auto start = std::chrono::steady_clock::now();
            if (run(&info, &writer, &reader) != 1) {
                std::fprintf(stderr, "filter_proc_speed: the run failed\n");
                return 1;
            }
            best_run = std::min(best_run, Seconds(start));
            best_rows = std::min(best_rows, TimeRows(NoiseRow, kind.mode, buffer));
            best_plain = std::min(best_plain, TimeRows(NoiseRowPlain, kind.mode, buffer));
        }
        const double ns = 1e9 / (static_cast<double>(kWidth) * kHeight);
        std::printf("%-12s %10.3f ns/px %10.3f ns/px %7.2fx %10.3f ns/px %7.2fx\n", kind.name, best_run * ns,
                    best_rows * ns, best_run / best_rows, best_plain * ns, best_plain / best_run);
    }
    return 0;
}
