// SPDX-License-Identifier: MIT
// The qz:noise operation in GEGL against the library's own run on the same
// picture: what GEGL's tiles, buffers and threads add around qz_noise_image.
// build/bench/gegl_op_bench (see docs/benchmarks.md).
//
// library/MODE: qz_noise_image over the whole R, G, B picture in place, one
//   call on one thread: the reference.
// library-bgr/MODE: the same in the library's own B, G, R layout, the one its
//   row kernels take directly.
// library-bands/MODE/threads:N: the picture in N bands of rows on N threads,
//   each band's state jumped to its first pixel: how far this machine lets
//   the library itself scale.
// gegl-buffer/MODE/threads:N: a GEGL graph, buffer-source -> qz:noise,
//   rendered by gegl_node_blit_buffer from one GEGL buffer into another, as
//   an editor applies a filter, with N GEGL threads.
// gegl-memory/MODE/threads:N: the same graph rendered by gegl_node_blit into
//   a plain block of memory, as a program takes its pixels out.
// After the runs, a table from the fastest repetition of each.
#include <benchmark/benchmark.h>
#include <gegl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qznoise.h"

namespace {

constexpr int kWidth = 4000;  // 12 megapixels, 36 MB
constexpr int kHeight = 3000;
constexpr int32_t kStrength = 50;
constexpr int kRepetitions = 5;
constexpr int kThreads[] = {1, 2, 4, 8};

const std::vector<uint8_t>& Picture() {
    static const std::vector<uint8_t> rgb = [] {
        std::vector<uint8_t> bytes(static_cast<size_t>(kWidth) * kHeight * 3);
        std::mt19937 rng(1);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
        return bytes;
    }();
    return rgb;
}

void SetRates(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void Library(benchmark::State& state, int32_t mode, int format) {
    std::vector<uint8_t> pixels = Picture();
    for (auto _ : state) {
        uint32_t seed = 1;
        qz_noise_image(pixels.data(), kWidth, kHeight, kWidth * 3, format, kStrength, mode,
                       &seed);
        benchmark::ClobberMemory();
    }
    SetRates(state);
}

void LibraryBands(benchmark::State& state, int32_t mode) {
    const int threads = static_cast<int>(state.range(0));
    std::vector<uint8_t> pixels = Picture();
    const uint64_t draws = static_cast<uint64_t>(qz_noise_draws_per_pixel(mode));
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            const int first = kHeight * t / threads;
            const int rows = kHeight * (t + 1) / threads - first;
            workers.emplace_back([&pixels, first, rows, mode, draws] {
                uint32_t s = qz_noise_jump(1, static_cast<uint64_t>(first) * kWidth * draws);
                qz_noise_image(pixels.data() + static_cast<size_t>(first) * kWidth * 3, kWidth,
                               rows, kWidth * 3, QZ_NOISE_RGB24, kStrength, mode, &s);
            });
        }
        for (std::thread& w : workers) w.join();
        benchmark::ClobberMemory();
    }
    SetRates(state);
}

enum class Sink { kBuffer, kMemory };

void Gegl(benchmark::State& state, const char* mode, Sink sink) {
    g_object_set(gegl_config(), "threads", static_cast<int>(state.range(0)), nullptr);

    const Babl* format = babl_format("R'G'B' u8");
    const GeglRectangle extent = {0, 0, kWidth, kHeight};
    GeglBuffer* input = gegl_buffer_new(&extent, format);
    gegl_buffer_set(input, &extent, 0, format, Picture().data(), GEGL_AUTO_ROWSTRIDE);
    GeglBuffer* output = gegl_buffer_new(&extent, format);
    GeglNode* graph = gegl_node_new();
    GeglNode* source =
        gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer", input, nullptr);
    GeglNode* noise = gegl_node_new_child(graph, "operation", "qz:noise", "strength", kStrength,
                                          nullptr);
    GValue nick = G_VALUE_INIT;
    g_value_init(&nick, G_TYPE_STRING);
    g_value_set_string(&nick, mode);
    gegl_node_set_property(noise, "mode", &nick);
    g_value_unset(&nick);
    gegl_node_link(source, noise);

    std::vector<uint8_t> out(sink == Sink::kMemory ? Picture().size() : 0);
    for (auto _ : state) {
        if (sink == Sink::kBuffer) {
            gegl_node_blit_buffer(noise, output, &extent, 0, GEGL_ABYSS_NONE);
        } else {
            gegl_node_blit(noise, 1.0, &extent, format, out.data(), GEGL_AUTO_ROWSTRIDE,
                           GEGL_BLIT_DEFAULT);
        }
        benchmark::ClobberMemory();
    }
    SetRates(state);
    g_object_unref(graph);
    g_object_unref(output);
    g_object_unref(input);
}

// Shows the median of each benchmark's repetitions and keeps the fastest
// for the table: the one least disturbed by whatever else the machine runs.
class BestReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;  // by name, "/threads:N" included
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") shown.push_back(run);
                continue;
            }
            if (runs.size() == 1) shown.push_back(run);
            if (run.iterations == 0) continue;
            const std::string name = run.run_name.function_name +
                                     (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            const double t = run.GetAdjustedRealTime();
            const auto best = ms.find(name);
            if (best == ms.end() || t < best->second) ms[name] = t;
        }
        ConsoleReporter::ReportRuns(shown);
    }
};

// Per-thread time: the time a thread spends per picture, threads x time;
// within 1.5x of the library's one-thread time is the aim.
void PrintTable(const BestReporter& r) {
    std::printf("\nfastest repetition, %d x %d pixels, strength %d\n", kWidth, kHeight, kStrength);
    std::printf("%-11s %-14s %7s %9s %8s %13s %11s\n", "mode", "run", "threads", "time ms",
                "ns/px", "threads x time", "speed-up");
    std::printf("%-11s %-14s %7s %9s %8s %13s %11s\n", "", "", "", "", "", "/ library", "/ 1 thread");
    const double pixels = double{kWidth} * kHeight;
    for (const char* mode : {"standard", "brightness"}) {
        const auto lib = r.ms.find(std::string("library/") + mode);
        if (lib == r.ms.end()) continue;
        auto row = [&](const char* run, int threads, double t, const char* speed_up) {
            std::printf("%-11s %-14s %7d %9.2f %8.3f %12.2fx %11s\n", mode, run, threads, t,
                        t * 1e6 / pixels, t * threads / lib->second, speed_up);
        };
        row("library", 1, lib->second, "");
        const auto bgr = r.ms.find(std::string("library-bgr/") + mode);
        if (bgr != r.ms.end()) row("library-bgr", 1, bgr->second, "");
        for (const char* run : {"library-bands", "gegl-buffer", "gegl-memory"}) {
            const std::string base = std::string(run) + "/" + mode + "/threads:";
            const auto one = r.ms.find(base + "1");
            for (int threads : kThreads) {
                const auto it = r.ms.find(base + std::to_string(threads));
                if (it == r.ms.end()) continue;
                char speed_up[32] = "";
                if (one != r.ms.end()) {
                    std::snprintf(speed_up, sizeof speed_up, "%.2fx", one->second / it->second);
                }
                row(run, threads, it->second, speed_up);
            }
        }
    }
}

benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* b) {
    return b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);
}

benchmark::internal::Benchmark* Threaded(benchmark::internal::Benchmark* b) {
    b->ArgName("threads");
    for (int threads : kThreads) b->Arg(threads);
    return Timed(b);
}

}  // namespace

int main(int argc, char** argv) {
    // The build's module, unless the caller names other folders.
    setenv("GEGL_PATH", QZ_GEGL_MODULE_DIR ":" QZ_GEGL_SYSTEM_PLUGINS, 0);
    setenv("GEGL_SWAP", "RAM", 0);
    gegl_init(nullptr, nullptr);
    if (!gegl_has_operation("qz:noise")) {
        std::fprintf(stderr, "gegl_op_bench: qz:noise not found on GEGL_PATH=%s\n",
                     std::getenv("GEGL_PATH"));
        return 1;
    }
    for (const auto& [name, mode] :
         {std::pair<const char*, int32_t>{"standard", 0}, {"brightness", 1}}) {
        const std::string n = name;
        Timed(benchmark::RegisterBenchmark(("library/" + n).c_str(), Library, mode,
                                           QZ_NOISE_RGB24));
        Timed(benchmark::RegisterBenchmark(("library-bgr/" + n).c_str(), Library, mode,
                                           QZ_NOISE_BGR24));
        Threaded(benchmark::RegisterBenchmark(("library-bands/" + n).c_str(), LibraryBands, mode));
        Threaded(benchmark::RegisterBenchmark(("gegl-buffer/" + n).c_str(), Gegl, name,
                                              Sink::kBuffer));
        Threaded(benchmark::RegisterBenchmark(("gegl-memory/" + n).c_str(), Gegl, name,
                                              Sink::kMemory));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintTable(reporter);
    gegl_exit();
    return 0;
}
