// SPDX-License-Identifier: MIT
// The qz:noise operation run by the real `gegl` command, headless, with the
// build's module on GEGL_PATH: its pixels against the tool's with the same
// strength, mode and seed, on pictures several tiles wide, whatever the
// threads and the tile size.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tool_test_util.h"

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
    int status = -1;
    std::string err;
};

// Runs argv[0] with the test's environment plus `env` (NAME=VALUE each),
// standard error collected, standard output discarded.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int err[2];
    if (pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(err[1]);
    ProgramRun run;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(err[0], chunk, sizeof chunk);
        if (n > 0) {
            run.err.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct Case {
    const char* name;
    bool alpha;
    const char* mode;  // the operation's nick, which the tool's --mode also takes
    int32_t strength;
    uint32_t seed;
    int threads;
    const char* tile;  // GEGL_TILE_SIZE, or "" for GEGL's own
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// 613 x 389: five default tiles across and seven down, seventeen of 37 x 23
// across, with part-tiles on the right and at the bottom.
constexpr int32_t kWidth = 613;
constexpr int32_t kHeight = 389;

const Case kCases[] = {
    {"rgb_standard_1thread", false, "standard", 50, 1, 1, ""},
    {"rgb_standard_8threads_odd_tiles", false, "standard", 50, 1, 8, "37x23"},
    {"rgb_brightness_8threads", false, "brightness", 100, 1, 8, ""},
    {"rgba_standard_1thread_odd_tiles", true, "standard", 100, 1, 1, "37x23"},
    {"rgba_brightness_8threads_odd_tiles", true, "brightness", 50, 1, 8, "37x23"},
    // Other seeds; one-row and one-column tiles make a jump for every row
    // and for every pixel.
    {"rgb_standard_top_seed", false, "standard", 73, 4294967295u, 8, "37x23"},
    {"rgba_brightness_seed_2pow31_row_tiles", true, "brightness", 99, 2147483648u, 8, "256x1"},
    {"rgb_brightness_seed_0_column_tiles", false, "brightness", 42, 0, 1, "1x64"},
};

class GeglCommandTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz-gegl-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string Path(const std::string& name) const { return root_ + "/" + name; }

    void Save(const std::string& path, const Image& image) {
        std::vector<uint8_t> bytes;
        std::string error;
        const ImageFormat* png = FindFormat("png");
        ASSERT_NE(png, nullptr);
        ASSERT_TRUE(WriteImage(image, *png, EncodeOptions{}, &bytes, &error)) << error;
        WriteBytes(path, bytes);
    }

    Image Load(const std::string& path) {
        Image image;
        std::string error;
        EXPECT_TRUE(Decode(FileBytes(path), &image, &error)) << path << ": " << error;
        return image;
    }

    std::string root_;
};

// The first pixel where two pictures differ, for a message that says where.
std::string FirstDifference(const Image& got, const Image& want) {
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               ", want " + std::to_string(want.width) + "x" + std::to_string(want.height);
    if (got.alpha.size() != want.alpha.size()) return "alpha present in one only";
    const size_t pixels = static_cast<size_t>(got.width) * static_cast<size_t>(got.height);
    for (size_t i = 0; i < pixels; ++i) {
        const bool same = got.bgr[3 * i] == want.bgr[3 * i] &&
                          got.bgr[3 * i + 1] == want.bgr[3 * i + 1] &&
                          got.bgr[3 * i + 2] == want.bgr[3 * i + 2] &&
                          (got.alpha.empty() || got.alpha[i] == want.alpha[i]);
        if (!same)
            return "pixel x=" + std::to_string(i % static_cast<size_t>(got.width)) +
                   " y=" + std::to_string(i / static_cast<size_t>(got.width));
    }
    return "";
}

TEST_P(GeglCommandTest, SamePixelsAsTheTool) {
    const Case& c = GetParam();
    const Image input = PatternImage(kWidth, kHeight, c.alpha);
    const std::string in_path = Path("in.png");
    const std::string out_path = Path("gegl.png");
    Save(in_path, input);

    std::vector<std::string> env = {
        "GEGL_PATH=" QZ_GEGL_MODULE_DIR ":" QZ_GEGL_SYSTEM_PLUGINS,
        "GEGL_THREADS=" + std::to_string(c.threads),
        "GEGL_SWAP=RAM",
    };
    if (*c.tile != '\0') env.push_back(std::string("GEGL_TILE_SIZE=") + c.tile);
    const ProgramRun gegl = RunProgram(
        {QZ_GEGL_EXE, in_path, "--", "qz:noise", "strength=" + std::to_string(c.strength),
         std::string("mode=") + c.mode, "seed=" + std::to_string(c.seed), "gegl:png-save",
         "path=" + out_path, "bitdepth=8"},
        env);
    ASSERT_EQ(gegl.status, 0) << gegl.err;
    ASSERT_TRUE(fs::exists(out_path)) << gegl.err;

    const std::string tool_path = Path("tool.png");
    const ProgramRun tool = RunProgram({QZ_NOISE_EXE, "-q", "--strength", std::to_string(c.strength),
                                        "--mode", c.mode, "--seed", std::to_string(c.seed),
                                        in_path, tool_path},
                                       {});
    ASSERT_EQ(tool.status, 0) << tool.err;
    const Image want = Load(tool_path);
    const Image got = Load(out_path);
    EXPECT_EQ(FirstDifference(got, want), "") << gegl.err;
    if (c.alpha) {
        EXPECT_EQ(got.alpha, input.alpha) << "alpha must pass through untouched";
    }
    // A run that changed nothing would match nothing above; this says so
    // plainly when the module was not the one that ran.
    EXPECT_NE(got.bgr, input.bgr);
}

INSTANTIATE_TEST_SUITE_P(Cases, GeglCommandTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
