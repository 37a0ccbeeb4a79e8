// SPDX-License-Identifier: MIT
// libqznoise through its header and its shared object, held to FilterProc:
// the module's run over the same BGR pixels, with the same settings file and
// the same random state, gives the reference pixels and end state.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host_interface.h"
#include "noise.h"
#include "qznoise.h"
#include "settings.h"

namespace {

// --- The module's run as the reference -------------------------------------

struct ModuleImage {
    int32_t width;
    std::vector<uint8_t>* bgr;  // rows of 3 * width bytes, top first
};
ModuleImage* g_image = nullptr;

int32_t ReadRow(int32_t row, int32_t, int32_t, uint8_t* buffer, int32_t) {
    const size_t bytes = 3 * static_cast<size_t>(g_image->width);
    if (bytes == 0) return 1;  // an empty picture's rows have no address
    std::memcpy(buffer, g_image->bgr->data() + static_cast<size_t>(row) * bytes, bytes);
    return 1;
}

int32_t WriteRow(int32_t row, int32_t, int32_t, uint8_t* buffer, int32_t) {
    const size_t bytes = 3 * static_cast<size_t>(g_image->width);
    if (bytes == 0) return 1;
    std::memcpy(g_image->bgr->data() + static_cast<size_t>(row) * bytes, buffer, bytes);
    return 1;
}

void IgnoreMessage(ProgressSink*, int32_t, int32_t) {}

// FilterProc over `bgr` with a settings file holding strength and mode, on
// this thread with its random state set to *state; *state is where it ends.
void ModuleRun(std::vector<uint8_t>* bgr, int32_t width, int32_t height, int32_t strength,
               int32_t mode, uint32_t* state) {
    char pattern[] = "/tmp/qz-lib-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/";
    const NoiseSettings settings{strength, mode};
    std::ofstream(dir + kSettingsFileName, std::ios::binary)
        .write(reinterpret_cast<const char*>(&settings), sizeof settings);

    ModuleImage image{width, bgr};
    g_image = &image;
    ImageInfo info{width, height};
    ProgressSink sink{IgnoreMessage};
    RowAccessFn reader = ReadRow, writer = WriteRow;
    StoreThreadRandomState(*state);
    ASSERT_EQ(FilterProc(&sink, &info, &writer, &reader, dir.c_str()), 1);
    *state = LoadThreadRandomState();
    g_image = nullptr;
    std::filesystem::remove_all(dir);
}

// --- Pictures in the library's layouts -------------------------------------

struct FormatInfo {
    int format;
    const char* name;
    size_t bytes;
    size_t r, g, b;  // byte of each within a pixel
    bool alpha;      // byte 3
};

const FormatInfo kFormats[] = {
    {QZ_NOISE_BGR24, "BGR24", 3, 2, 1, 0, false},
    {QZ_NOISE_RGB24, "RGB24", 3, 0, 1, 2, false},
    {QZ_NOISE_BGRA32, "BGRA32", 4, 2, 1, 0, true},
    {QZ_NOISE_RGBA32, "RGBA32", 4, 0, 1, 2, true},
};

// A picture in one layout with `pad` bytes behind each row, every byte random
// (padding and alpha included, so that a stray write shows).
struct Picture {
    FormatInfo f;
    int32_t width, height;
    ptrdiff_t stride;
    std::vector<uint8_t> bytes;

    uint8_t* at(int32_t x, int32_t y) {
        return bytes.data() + static_cast<size_t>(y) * static_cast<size_t>(stride) +
               static_cast<size_t>(x) * f.bytes;
    }
    // The colour bytes as the module's rows hold them.
    std::vector<uint8_t> Bgr() {
        std::vector<uint8_t> bgr;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* p = at(x, y);
                bgr.insert(bgr.end(), {p[f.b], p[f.g], p[f.r]});
            }
        }
        return bgr;
    }
};

Picture MakePicture(const FormatInfo& f, int32_t width, int32_t height, size_t pad,
                    uint32_t seed) {
    Picture p{f, width, height, static_cast<ptrdiff_t>(f.bytes * static_cast<size_t>(width) + pad),
              {}};
    // One byte more, so that an empty picture still has an address.
    p.bytes.resize(static_cast<size_t>(p.stride) * static_cast<size_t>(height) + 1);
    std::mt19937 rng(seed);
    for (uint8_t& b : p.bytes) b = static_cast<uint8_t>(rng());
    return p;
}

// Every byte that is not R, G or B of a pixel: alpha, row padding and the
// byte behind the picture.
std::vector<uint8_t> OtherBytes(const Picture& p) {
    std::vector<uint8_t> other;
    const size_t stride = static_cast<size_t>(p.stride);
    for (size_t i = 0; i < p.bytes.size(); ++i) {
        const size_t y = i / stride, x = i % stride / p.f.bytes;
        const bool colour = y < static_cast<size_t>(p.height) &&
                            x < static_cast<size_t>(p.width) && i % stride % p.f.bytes != 3;
        if (!colour) other.push_back(p.bytes[i]);
    }
    return other;
}

int Apply(Picture& p, int32_t strength, int32_t mode, uint32_t* state) {
    return qz_noise_image(p.bytes.data(), p.width, p.height, p.stride, p.f.format, strength, mode,
                          state);
}

// --- Same pixels as the module --------------------------------------------

struct RunCase {
    int32_t width, height;
    size_t pad;
    int32_t strength, mode;
    uint32_t state;
};

std::string Describe(const FormatInfo& f, const RunCase& c) {
    return std::string(f.name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
           " pad " + std::to_string(c.pad) + ", strength " + std::to_string(c.strength) +
           ", mode " + std::to_string(c.mode) + ", state " + std::to_string(c.state);
}

TEST(QzNoiseImage, SamePixelsAndEndStateAsTheModuleInEveryFormat) {
    std::vector<RunCase> cases = {
        {1, 1, 0, 50, 0, kNoiseRandomSeed},
        {7, 5, 0, 50, 1, kNoiseRandomSeed},
        {33, 9, 3, 100, 0, 12345u},
        {33, 9, 5, 100, 1, 0xFFFFFFFFu},
        // Row widths around the library's 2048-pixel passes and the kernels' blocks.
        {4095, 2, 1, 77, 0, 99u},
        {4096, 2, 0, 77, 1, 99u},
        {4097, 3, 7, 23, 0, 7u},
        {9000, 2, 2, 64, 1, 7u},
        // Strengths only a settings file holds, spread 0 and 1 included.
        {20, 4, 0, 3, 0, 5u},
        {20, 4, 0, 3, 1, 5u},
        {20, 4, 0, 7, 0, 5u},
        {20, 4, 0, -10, 0, 5u},
        {20, 4, 0, -10, 1, 5u},
        {20, 4, 0, 1000, 1, 5u},
        {20, 4, 0, INT32_MAX, 0, 5u},
        {20, 4, 0, INT32_MIN, 1, 5u},
        // Modes that are no kind of noise, and empty pictures.
        {20, 4, 2, 50, kModeNoKind, 5u},
        {20, 4, 2, 50, -1, 5u},
        {20, 4, 2, 50, INT32_MIN, 5u},
        {0, 4, 2, 50, 0, 5u},
        {20, 0, 2, 50, 1, 5u},
    };
    // Every kind of noise, across the passes.
    for (const NoiseKind& kind : kNoiseKinds) cases.push_back({2100, 2, 3, 61, kind.mode, 77u});
    uint32_t seed = 1;
    for (const FormatInfo& f : kFormats) {
        for (const RunCase& c : cases) {
            SCOPED_TRACE(Describe(f, c));
            Picture p = MakePicture(f, c.width, c.height, c.pad, seed++);
            std::vector<uint8_t> expected = p.Bgr();
            uint32_t expected_state = c.state;
            ModuleRun(&expected, c.width, c.height, c.strength, c.mode, &expected_state);
            const std::vector<uint8_t> other = OtherBytes(p);

            uint32_t state = c.state;
            ASSERT_EQ(Apply(p, c.strength, c.mode, &state), 0);
            EXPECT_EQ(state, expected_state);
            EXPECT_TRUE(p.Bgr() == expected) << "pixels differ from the module's";
            EXPECT_TRUE(OtherBytes(p) == other) << "alpha or padding bytes changed";
        }
    }
}

TEST(QzNoiseImage, KnownPixelsInBothByteOrders) {
    // (B, G, R) = (100, 150, 200) at strength 50 from state 1: R takes -4,
    // G +2, B -1, whichever end of the pixel R lies at.
    uint8_t bgr[] = {100, 150, 200, 100, 150, 200};
    uint8_t rgba[] = {200, 150, 100, 0xAB, 200, 150, 100, 0xCD};
    uint32_t s1 = kNoiseRandomSeed, s2 = kNoiseRandomSeed;
    ASSERT_EQ(qz_noise_image(bgr, 2, 1, 6, QZ_NOISE_BGR24, 50, 0, &s1), 0);
    ASSERT_EQ(qz_noise_image(rgba, 2, 1, 8, QZ_NOISE_RGBA32, 50, 0, &s2), 0);
    const uint8_t want_bgr[] = {99, 152, 196, 99, 154, 195};
    const uint8_t want_rgba[] = {196, 152, 99, 0xAB, 195, 154, 99, 0xCD};
    EXPECT_EQ(std::memcmp(bgr, want_bgr, sizeof bgr), 0);
    EXPECT_EQ(std::memcmp(rgba, want_rgba, sizeof rgba), 0);
    EXPECT_EQ(s1, s2);
}

// --- The state from call to call, and jumps ------------------------------

TEST(QzNoiseImage, BandsInTurnOrJumpedToGiveTheWholePicture) {
    // A picture cut into bands of rows: run one after another on one state,
    // or each started at its place in the sequence (as threads would), the
    // pixels and the end state are those of one call over the whole picture.
    for (const FormatInfo& f : kFormats) {
        for (const NoiseKind& kind : kNoiseKinds) {
            const int32_t mode = kind.mode;
            SCOPED_TRACE(std::string(f.name) + " mode " + std::to_string(mode));
            const int32_t width = 301, height = 40;
            Picture whole = MakePicture(f, width, height, 2, 42);
            Picture in_turn = whole, jumped = whole;
            uint32_t whole_state = 777u;
            ASSERT_EQ(Apply(whole, 60, mode, &whole_state), 0);

            uint32_t turn_state = 777u, last_state = 0;
            const int32_t cuts[] = {0, 1, 11, 12, 39, 40};
            for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
                const int32_t rows = cuts[i + 1] - cuts[i];
                ASSERT_EQ(qz_noise_image(in_turn.at(0, cuts[i]), width, rows, in_turn.stride,
                                         f.format, 60, mode, &turn_state), 0);
                const uint64_t before = static_cast<uint64_t>(qz_noise_draws_per_pixel(mode)) *
                                        static_cast<uint64_t>(width) *
                                        static_cast<uint64_t>(cuts[i]);
                uint32_t band_state = qz_noise_jump(777u, before);
                ASSERT_EQ(qz_noise_image(jumped.at(0, cuts[i]), width, rows, jumped.stride,
                                         f.format, 60, mode, &band_state), 0);
                last_state = band_state;
            }
            EXPECT_EQ(turn_state, whole_state);
            EXPECT_EQ(last_state, whole_state);
            EXPECT_TRUE(in_turn.bytes == whole.bytes);
            EXPECT_TRUE(jumped.bytes == whole.bytes);
        }
    }
}

TEST(QzNoiseImage, ARunAdvancesTheStateByItsDraws) {
    std::vector<int32_t> modes = {kModeNoKind, -5};
    for (const NoiseKind& kind : kNoiseKinds) modes.push_back(kind.mode);
    for (const int32_t mode : modes) {
        Picture p = MakePicture(kFormats[3], 57, 13, 0, 3);
        uint32_t state = 31337u;
        ASSERT_EQ(Apply(p, 50, mode, &state), 0);
        const uint64_t draws = static_cast<uint64_t>(qz_noise_draws_per_pixel(mode)) * 57 * 13;
        EXPECT_EQ(state, qz_noise_jump(31337u, draws)) << "mode " << mode;
    }
}

TEST(QzNoiseJump, MatchesDrawingOneNumberAtATime) {
    uint32_t stepped = kNoiseRandomSeed;
    for (uint64_t draws = 0; draws < 2000; ++draws) {
        ASSERT_EQ(qz_noise_jump(kNoiseRandomSeed, draws), stepped) << draws;
        NextRandom(&stepped);
    }
    EXPECT_EQ(qz_noise_jump(kNoiseRandomSeed, 1), 2745024u);
    EXPECT_EQ(qz_noise_jump(2745024u, (uint64_t{1} << 32) - 1), kNoiseRandomSeed);
    EXPECT_EQ(qz_noise_jump(2745024u, UINT64_MAX), kNoiseRandomSeed);
}

TEST(QzNoise, DrawsPerPixelAndVersion) {
    const struct {
        int32_t mode, draws;
    } cases[] = {{kModeStandard, 3}, {kModeBrightness, 1}, {kModeNoKind, 0},
                 {-1, 0},            {INT32_MAX, 0},     {INT32_MIN, 0}};
    for (const auto& c : cases) EXPECT_EQ(qz_noise_draws_per_pixel(c.mode), c.draws) << c.mode;
    for (const NoiseKind& kind : kNoiseKinds) {
        EXPECT_EQ(qz_noise_draws_per_pixel(kind.mode), kind.draws_per_pixel) << kind.name;
    }
    EXPECT_STREQ(qz_noise_version(), QZ_PROJECT_VERSION);
}

// --- Bad arguments ------------------------------------------------------

TEST(QzNoiseImage, BadArgumentsChangeNothing) {
    uint8_t pixels[64];
    for (size_t i = 0; i < sizeof pixels; ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    const struct {
        const char* what;
        bool null_pixels, null_state;
        int32_t width, height;
        ptrdiff_t stride;
        int format;
        int expected;
    } cases[] = {
        {"null pixels", true, false, 2, 2, 6, QZ_NOISE_BGR24, QZ_NOISE_ERROR_NULL},
        {"null pixels, empty picture", true, false, 0, 0, 0, QZ_NOISE_BGR24, QZ_NOISE_ERROR_NULL},
        {"null state", false, true, 2, 2, 6, QZ_NOISE_BGR24, QZ_NOISE_ERROR_NULL},
        {"negative width", false, false, -1, 2, 6, QZ_NOISE_BGR24, QZ_NOISE_ERROR_SIZE},
        {"negative height", false, false, 2, -1, 6, QZ_NOISE_BGR24, QZ_NOISE_ERROR_SIZE},
        {"width INT32_MIN", false, false, INT32_MIN, 1, 6, QZ_NOISE_RGB24, QZ_NOISE_ERROR_SIZE},
        {"format below the four", false, false, 2, 2, 6, -1, QZ_NOISE_ERROR_FORMAT},
        {"format above the four", false, false, 2, 2, 8, 4, QZ_NOISE_ERROR_FORMAT},
        {"stride one byte short", false, false, 2, 2, 5, QZ_NOISE_BGR24, QZ_NOISE_ERROR_STRIDE},
        {"stride of 3-byte rows for 4-byte pixels", false, false, 2, 2, 6, QZ_NOISE_RGBA32,
         QZ_NOISE_ERROR_STRIDE},
        {"negative stride one byte short", false, false, 2, 2, -5, QZ_NOISE_BGR24,
         QZ_NOISE_ERROR_STRIDE},
        {"negative stride of 3-byte rows for 4-byte pixels", false, false, 2, 2, -6,
         QZ_NOISE_BGRA32, QZ_NOISE_ERROR_STRIDE},
        {"rows beyond any address", false, false, 2, 3, PTRDIFF_MAX / 2 + 1, QZ_NOISE_BGR24,
         QZ_NOISE_ERROR_STRIDE},
        {"rows beyond any address, downward", false, false, 2, 3, -(PTRDIFF_MAX / 2 + 1),
         QZ_NOISE_BGR24, QZ_NOISE_ERROR_STRIDE},
        {"stride PTRDIFF_MIN", false, false, 2, 2, PTRDIFF_MIN, QZ_NOISE_BGR24,
         QZ_NOISE_ERROR_STRIDE},
        {"short stride, other mode", false, false, 2, 2, 5, QZ_NOISE_BGRA32,
         QZ_NOISE_ERROR_STRIDE},
    };
    for (const auto& c : cases) {
        uint8_t copy[sizeof pixels];
        std::memcpy(copy, pixels, sizeof pixels);
        uint32_t state = 1234u;
        EXPECT_EQ(qz_noise_image(c.null_pixels ? nullptr : copy, c.width, c.height, c.stride,
                                 c.format, 50, 0, c.null_state ? nullptr : &state),
                  c.expected)
            << c.what;
        EXPECT_EQ(state, 1234u) << c.what;
        EXPECT_EQ(std::memcmp(copy, pixels, sizeof pixels), 0) << c.what;
    }
}

TEST(QzNoiseImage, RowsBottomUpInMemoryGiveTheTopDownPixels) {
    // A negative stride walks the same rows upward through memory, as a
    // bottom-up bitmap or a flipped view lies: the pixels, row for row as
    // the picture is seen, and the end state are those of the top-down call.
    for (const FormatInfo& f : kFormats) {
        for (int32_t mode : {QZ_NOISE_STANDARD, QZ_NOISE_BRIGHTNESS}) {
            for (size_t pad : {size_t{0}, size_t{3}}) {
                SCOPED_TRACE(std::string(f.name) + " mode " + std::to_string(mode) + " pad " +
                             std::to_string(pad));
                const int32_t width = 37, height = 11;
                Picture top_down = MakePicture(f, width, height, pad, 77);
                // The same rows stored in the other order.
                Picture bottom_up = top_down;
                const size_t stride = static_cast<size_t>(top_down.stride);
                for (int32_t y = 0; y < height; ++y) {
                    std::memcpy(bottom_up.at(0, height - 1 - y), top_down.at(0, y), stride);
                }
                uint32_t down_state = 4242u, up_state = 4242u;
                ASSERT_EQ(Apply(top_down, 80, mode, &down_state), 0);
                ASSERT_EQ(qz_noise_image(bottom_up.at(0, height - 1), width, height,
                                         -top_down.stride, f.format, 80, mode, &up_state),
                          0);
                EXPECT_EQ(up_state, down_state);
                for (int32_t y = 0; y < height; ++y) {
                    ASSERT_EQ(std::memcmp(bottom_up.at(0, height - 1 - y), top_down.at(0, y), stride), 0)
                        << "row " << y;
                }
                // The byte behind the last row in memory is not the picture's.
                EXPECT_EQ(bottom_up.bytes.back(), top_down.bytes.back());
            }
        }
    }
}

TEST(QzNoiseImage, StridesThatAreJustLargeEnough) {
    // A single row needs no room behind it, however large its stride: nothing
    // is addressed past the last row's last pixel.
    uint8_t pixels[12] = {};
    uint32_t state = kNoiseRandomSeed;
    EXPECT_EQ(qz_noise_image(pixels, 3, 1, PTRDIFF_MAX, QZ_NOISE_RGBA32, 50, 0, &state), 0);
    EXPECT_EQ(state, qz_noise_jump(kNoiseRandomSeed, 9));
    EXPECT_EQ(qz_noise_image(pixels, 4, 1, 12, QZ_NOISE_RGB24, 50, 1, &state), 0);
    EXPECT_EQ(qz_noise_image(pixels, 4, 3, 0, QZ_NOISE_RGB24, 50, kModeNoKind, &state),
              QZ_NOISE_ERROR_STRIDE);
    EXPECT_EQ(qz_noise_image(pixels, 0, 3, 0, QZ_NOISE_RGB24, 50, 0, &state), 0);
    // Two rows exactly a row apart, downward.
    EXPECT_EQ(qz_noise_image(pixels + 6, 2, 2, -6, QZ_NOISE_BGR24, 50, 0, &state), 0);
    EXPECT_EQ(qz_noise_image(pixels, 3, 1, PTRDIFF_MIN, QZ_NOISE_RGBA32, 50, 0, &state), 0);
}

TEST(QzNoise, ErrorStringsNameEveryCode) {
    const int codes[] = {0, QZ_NOISE_ERROR_NULL, QZ_NOISE_ERROR_SIZE, QZ_NOISE_ERROR_FORMAT,
                         QZ_NOISE_ERROR_STRIDE};
    std::vector<std::string> texts;
    for (int code : codes) {
        const char* text = qz_noise_error_string(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STRNE(text, "unknown error code") << code;
        for (const std::string& other : texts) EXPECT_NE(other, text) << code;
        texts.emplace_back(text);
    }
    EXPECT_STREQ(qz_noise_error_string(0), "no error");
    for (int code : {1, -5, INT32_MIN, INT32_MAX}) {
        EXPECT_STREQ(qz_noise_error_string(code), "unknown error code") << code;
    }
}

TEST(QzNoise, HeaderNamesAndVersionMacros) {
    EXPECT_EQ(QZ_NOISE_STANDARD, kModeStandard);
    EXPECT_EQ(QZ_NOISE_BRIGHTNESS, kModeBrightness);
    EXPECT_STREQ(QZ_NOISE_VERSION_STRING, QZ_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(QZ_NOISE_VERSION_MAJOR) + "." + std::to_string(QZ_NOISE_VERSION_MINOR) +
                  "." + std::to_string(QZ_NOISE_VERSION_PATCH),
              QZ_PROJECT_VERSION);
    EXPECT_EQ(QZ_NOISE_VERSION_NUMBER,
              QZ_NOISE_VERSION_MAJOR * 10000 + QZ_NOISE_VERSION_MINOR * 100 + QZ_NOISE_VERSION_PATCH);
    static_assert(QZ_NOISE_VERSION_NUMBER >= 10000, "usable in #if");
}

TEST(QzNoiseImage, AModeThatIsNoKindDoesNotWriteThePicture) {
    // Read-only pages: a single write would end the test with SIGSEGV.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    std::memset(mem, 0x5A, page);
    ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);
    for (const FormatInfo& f : kFormats) {
        uint32_t state = 99u;
        const int32_t width = 16;
        const int32_t height = static_cast<int32_t>(page / (f.bytes * width));
        EXPECT_EQ(qz_noise_image(static_cast<uint8_t*>(mem), width, height,
                                 static_cast<ptrdiff_t>(f.bytes * width), f.format, 50, 7, &state),
                  0)
            << f.name;
        EXPECT_EQ(state, 99u);
    }
    munmap(mem, page);
}

}  // namespace
