// SPDX-License-Identifier: MIT
// The plain per-pixel loop, each vector kernel and a plain copy of the same
// bytes, in one run: on a row that stays in cache and on a whole 24-megapixel
// image of distinct rows. After the runs a table of ratios is printed.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "noise.h"
#include "noise_kernels.h"

namespace {

constexpr int32_t kHotWidth = 2000;     // 6 kB: stays in the first-level cache
constexpr int32_t kImageWidth = 6000;   // 6000 x 4000: 24 megapixels, 72 MB
constexpr int32_t kImageHeight = 4000;
constexpr int32_t kStrength = 50;
constexpr int kHotRepetitions = 7;
constexpr int kImageRepetitions = 3;

// Rows are packed at 3 bytes a pixel with no padding, so a pointer to one row runs straight on
// into the next. Row does not check y.
struct Image {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> bytes;
    uint8_t* Row(int32_t y) { return bytes.data() + 3 * static_cast<size_t>(width) * static_cast<size_t>(y); }
    size_t RowBytes() const { return 3 * static_cast<size_t>(width); }
};

// A coarse grid of random colours, interpolated: smooth areas of many hues
// with sharp steps between some cells. `grain` adds a per-pixel texture, as
// a photograph's sensor noise and fine detail do.
Image MakeImage(int32_t width, int32_t height, int32_t grain, uint32_t seed) {
    constexpr int32_t kCell = 48;
    std::mt19937 rng(seed);
    // Each pixel also reads the grid points to the right and below, hence the spare ones. For
    // width 2000, gw is 41 + 2 = 43: the last pixel, x = 1999, lies in cell 41 and reads column
    // 42, the last there is.
    const int32_t gw = width / kCell + 2, gh = height / kCell + 2;
    std::vector<uint8_t> grid(3 * static_cast<size_t>(gw) * static_cast<size_t>(gh));
    for (uint8_t& v : grid) v = static_cast<uint8_t>(rng());
    Image img;
    img.width = width;
    img.height = height;
    img.bytes.resize(3 * static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        const int32_t gy = y / kCell, fy = y % kCell;
        uint8_t* row = img.Row(y);
        for (int32_t x = 0; x < width; ++x) {
            const int32_t gx = x / kCell, fx = x % kCell;
            for (int32_t c = 0; c < 3; ++c) {
                // One channel of one grid point; ix must stay below gw and iy below gh.
                auto at = [&](int32_t ix, int32_t iy) {
                    return int32_t{grid[3 * (static_cast<size_t>(iy) * static_cast<size_t>(gw) +
                                             static_cast<size_t>(ix)) + static_cast<size_t>(c)]};
                };
                // The horizontal weights add up to 48, so top and bottom are 48 times too large
                // until the division below. Between 100 and 200 at fx = 12, top is 100 * 36 + 200
                // * 12 = 6000, which stands for 125.
                const int32_t top = at(gx, gy) * (kCell - fx) + at(gx + 1, gy) * fx;
                const int32_t bottom = at(gx, gy + 1) * (kCell - fx) + at(gx + 1, gy + 1) * fx;
                // The vertical weights bring in another 48, so one division by 2304 undoes both
                // and rounds only once. The largest sum, 255 * 2304 = 587520, fits easily in 32
                // bits.
                int32_t v = (top * (kCell - fy) + bottom * fy) / (kCell * kCell);
                // A grain of 12 gives rng() % 25 - 12, from -12 to 12, drawn separately for each
                // channel. The cast to signed comes before the subtraction so that the result can
                // be negative.
                if (grain > 0) v += static_cast<int32_t>(rng() % static_cast<uint32_t>(2 * grain + 1)) - grain;
                // Grain can push a value outside a byte: 250 + 12 = 262 must become 255, where a
                // bare cast would wrap it to 6.
                row[3 * static_cast<size_t>(x) + static_cast<size_t>(c)] =
                    static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
    }
    return img;
}

// Built on the first call and kept for the whole program, so the benchmarks that use it share one
// picture. They call this before their timed loop, which keeps the building out of the figures,
// and must leave the picture unchanged.
Image& PhotoImage() {
    static Image img = MakeImage(kImageWidth, kImageHeight, 12, 1u);
    return img;
}
Image& SmoothImage() {
    static Image img = MakeImage(kImageWidth, kImageHeight, 0, 2u);
    return img;
}

// Both rates derive from the pixels of one iteration. RatioReporter reads the items rate, so a
// benchmark that does not call this is missing from the final tables.
void SetRate(benchmark::State& st, int64_t pixels) {
    st.SetItemsProcessed(st.iterations() * pixels);
    st.SetBytesProcessed(st.iterations() * pixels * 3);
}

// The kernel works in place and the row is not restored between iterations, as a copy in the loop
// would be timed too. Each iteration therefore starts from the previous one's output and random
// state.
void HotRow(benchmark::State& st, NoiseRowFn kernel, int32_t mode) {
    Image img = MakeImage(kHotWidth, 1, 12, 3u);
    const NoiseLevel level = NoiseLevelFromStrength(kStrength);
    uint32_t state = kNoiseRandomSeed;
    for (auto _ : st) {
        kernel(img.Row(0), kHotWidth, mode, level, &state);
        benchmark::DoNotOptimize(img.bytes.data());
        benchmark::ClobberMemory();
    }
    SetRate(st, kHotWidth);
}

// The yardstick for HotRow: the same width, grain and seed give the same starting bytes, here only
// moved to a second buffer.
void HotCopy(benchmark::State& st) {
    Image src = MakeImage(kHotWidth, 1, 12, 3u);
    std::vector<uint8_t> dst(src.bytes.size());
    for (auto _ : st) {
        std::memcpy(dst.data(), src.bytes.data(), src.bytes.size());
        // Nothing reads dst afterwards, so without these two calls the compiler could drop the
        // copy and time an empty loop.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    SetRate(st, kHotWidth);
}

// Each pass starts from the pristine image, so every pass sees the same data.
void WholeImage(benchmark::State& st, Image& (*source)(), NoiseRowFn kernel, int32_t mode) {
    Image& src = source();
    // Shared by successive benchmarks, which run one after another. Both pictures have the same
    // size, so only the first resize allocates and clears memory, and that happens before timing
    // starts.
    static std::vector<uint8_t> work;
    work.resize(src.bytes.size());
    const NoiseLevel level = NoiseLevelFromStrength(kStrength);
    // Set once for all passes: the picture is restored each time, but the random sequence runs on.
    uint32_t state = kNoiseRandomSeed;
    for (auto _ : st) {
        // Restoring the picture is itself a 72 MB copy, so the clock stops for it.
        st.PauseTiming();
        std::memcpy(work.data(), src.bytes.data(), src.bytes.size());
        st.ResumeTiming();
        for (int32_t y = 0; y < src.height; ++y) {
            kernel(work.data() + src.RowBytes() * static_cast<size_t>(y), src.width, mode, level, &state);
        }
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    // Widened before multiplying; SetRate multiplies again by the iteration count, and 90 passes
    // of 24 million pixels already exceed a signed 32-bit integer.
    SetRate(st, int64_t{src.width} * src.height);
}

// The yardstick for WholeImage on the photo. The untimed copy into work comes first here too, so
// the timed part meets freshly written source bytes just as the kernels do.
void WholeImageCopy(benchmark::State& st) {
    Image& src = PhotoImage();
    static std::vector<uint8_t> work, dst;
    work.resize(src.bytes.size());
    dst.resize(src.bytes.size());
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(work.data(), src.bytes.data(), src.bytes.size());
        st.ResumeTiming();
        // Copied in 4000 pieces of 18000 bytes, matching the kernels' one call per row.
        for (int32_t y = 0; y < src.height; ++y) {
            const size_t at = src.RowBytes() * static_cast<size_t>(y);
            std::memcpy(dst.data() + at, work.data() + at, src.RowBytes());
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    SetRate(st, int64_t{src.width} * src.height);
}

struct NamedKernel {
    std::string name;
    NoiseRowFn fn;
};

// The names become the last part of the benchmark names, and main looks results up by them, so
// "plain" and "dispatched" must match the strings used there.
std::vector<NamedKernel> Kernels() {
    std::vector<NamedKernel> k{{"plain", NoiseRowPlain}};
    for (const NoiseKernelInfo& info : BuiltNoiseKernels()) {
        // A kernel may be built in yet need instructions this processor lacks; running it would
        // crash the program.
        if (!info.supported) continue;
        std::string name = info.name;
        // Lower case lets main find "sse2" however the kernel list spells it. tolower needs the
        // unsigned char step because a negative char is undefined for it.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        k.push_back({name, info.fn});
    }
    k.push_back({"dispatched", NoiseRow});
    return k;
}

// Shows the median of each benchmark's repetitions and keeps the fastest
// for the ratios: the least disturbed by whatever else the machine runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by the registered name, such as "hot_row/standard/plain"; main reads it once all
    // benchmarks have run.
    std::map<std::string, double> ns_per_pixel;
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            // Aggregates such as the mean are not repetitions, so they must not enter the search
            // for the fastest.
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") shown.push_back(run);
                continue;
            }
            if (runs.size() == 1) shown.push_back(run);  // a single run, no aggregates
            const auto it = run.counters.find("items_per_second");
            // Leaves out runs that did no iterations or have no usable rate, which also keeps the
            // division below from dividing by zero.
            if (run.iterations == 0 || it == run.counters.end() || it->second.value <= 0) continue;
            // The function name alone, without the suffixes the library adds for repetitions or
            // real time, so that the lookups in PrintRatio match.
            std::string name = run.run_name.function_name;
            // Pixels per second turned into time per pixel: 2e9 pixels a second is 0.5 ns.
            const double ns = 1e9 / it->second.value;
            const auto best = ns_per_pixel.find(name);
            if (best == ns_per_pixel.end() || ns < best->second) ns_per_pixel[name] = ns;
        }
        ConsoleReporter::ReportRuns(shown);
    }
};

void PrintRatio(const RatioReporter& r, const char* what, const std::string& slow,
                const std::string& fast, const char* target) {
    const auto a = r.ns_per_pixel.find(slow), b = r.ns_per_pixel.find(fast);
    // A result can be absent because a command-line filter left it out or the processor lacks that
    // kernel; its line is then skipped without a message.
    if (a == r.ns_per_pixel.end() || b == r.ns_per_pixel.end()) return;
    // With 10 ns against 0.5 ns this prints 20.00x. The target is only text beside the ratio;
    // nothing compares the two.
    std::printf("%-46s %8.3f ns/px %8.3f ns/px %7.2fx  %s\n", what, a->second, b->second,
                a->second / b->second, target);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<NamedKernel> kernels = Kernels();
    for (const NoiseKind& kind : kNoiseKinds) {
        for (const NamedKernel& k : kernels) {
            benchmark::RegisterBenchmark(("hot_row/" + std::string(kind.name) + "/" + k.name).c_str(),
                                         HotRow, k.fn, kind.mode)
                ->Repetitions(kHotRepetitions);
        }
    }
    benchmark::RegisterBenchmark("hot_row/copy", HotCopy)->Repetitions(kHotRepetitions);
    for (const NoiseKind& kind : kNoiseKinds) {
        for (const NamedKernel& k : kernels) {
            // UseRealTime bases the rate on wall-clock time; the hot rows keep the library's
            // default, CPU time.
            benchmark::RegisterBenchmark(("photo_image/" + std::string(kind.name) + "/" + k.name).c_str(),
                                         WholeImage, PhotoImage, k.fn, kind.mode)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Repetitions(kImageRepetitions);
        }
    }
    for (const NamedKernel& k : kernels) {
        benchmark::RegisterBenchmark(("smooth_image/brightness/" + k.name).c_str(), WholeImage,
                                     SmoothImage, k.fn, kModeBrightness)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(kImageRepetitions);
    }
    benchmark::RegisterBenchmark("photo_image/copy", WholeImageCopy)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(kImageRepetitions);

    // Initialize removes the flags it knows from argv, so whatever remains is a mistake and ends
    // the program before the long runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-46s %14s\n", "fastest repetition", "");
    // The map is sorted, so the lines come out by name, not in the order the benchmarks ran.
    for (const auto& [name, ns] : reporter.ns_per_pixel) std::printf("%-46s %8.3f ns/px\n", name.c_str(), ns);

    const std::string best = "dispatched";
    std::printf("\n%-46s %14s %14s %8s  %s\n", "ratio", "slower", "faster", "", "target");
    PrintRatio(reporter, "standard, hot row: plain / dispatched", "hot_row/standard/plain",
               "hot_row/standard/" + best, ">= 20x");
    PrintRatio(reporter, "standard, hot row: plain / sse2", "hot_row/standard/plain",
               "hot_row/standard/sse2", "");
    // Here the copy is the divisor, so the ratio says how many times a plain copy's time the noise
    // takes; lower is better.
    PrintRatio(reporter, "standard, hot row: dispatched / copy", "hot_row/standard/" + best,
               "hot_row/copy", "");
    PrintRatio(reporter, "standard, 24 MP: dispatched / copy", "photo_image/standard/" + best,
               "photo_image/copy", "<= 1.2x");
    PrintRatio(reporter, "standard, 24 MP: plain / dispatched", "photo_image/standard/plain",
               "photo_image/standard/" + best, "");
    PrintRatio(reporter, "brightness, hot row: plain / dispatched", "hot_row/brightness/plain",
               "hot_row/brightness/" + best, "");
    PrintRatio(reporter, "brightness, 24 MP photo: plain / dispatched", "photo_image/brightness/plain",
               "photo_image/brightness/" + best, ">= 15x");
    PrintRatio(reporter, "brightness, 24 MP photo: plain / sse2", "photo_image/brightness/plain",
               "photo_image/brightness/sse2", "");
    PrintRatio(reporter, "brightness, 24 MP smooth: plain / dispatched", "smooth_image/brightness/plain",
               "smooth_image/brightness/" + best, ">= 8x");
    PrintRatio(reporter, "brightness, 24 MP photo: dispatched / copy", "photo_image/brightness/" + best,
               "photo_image/copy", "");
    return 0;
}
