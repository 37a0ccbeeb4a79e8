// SPDX-License-Identifier: MIT
// The row conversions' vector kernels against their plain loop, at every
// width around the kernels' block sizes and at every offset of the rows in
// memory, with guard bytes that must stay untouched on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pixel_rows.h"

namespace {

// Small tests pin the plain loops to bytes written out by hand, and those loops then supply the
// expected rows for the kernel tests. There, a list is built of the dispatched function followed
// by the kernels the library reports, and every entry marked supported runs on the same
// pseudo-random row as the plain loop. Whole buffers are compared, margins included, so a wrong
// pixel and a stray write by a kernel fail the same assertion. Seeds come from width and offset,
// so a failure repeats exactly. Nothing is shared between tests.
std::vector<SwapRedBlueKernel> Kernels() {
    SwapRedBlueKernel built[8];
    const size_t n = SwapRedBlueKernels(built, 8);
    std::vector<SwapRedBlueKernel> kernels{{"Dispatched", SwapRedBlue, true}};
    kernels.insert(kernels.end(), built, built + n);
    return kernels;
}

TEST(SwapRedBlue, PlainLoopExchangesFirstAndThirdBytes) {
    const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
    uint8_t out[6] = {};
    SwapRedBluePlain(rgb, out, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
}

TEST(SwapRedBlue, EveryKernelGivesThePlainBytes) {
    constexpr size_t kGuard = 40;
    constexpr uint8_t kGuardByte = 0xA5;
    for (const SwapRedBlueKernel& kernel : Kernels()) {
        // An entry not marked supported stays in the list but its function is never called, so it
        // neither fails nor counts as checked.
        if (!kernel.supported) continue;
        // Widths through several blocks of the widest kernel (32 pixels),
        // and a long row; offsets 0..31 shift the rows against vector
        // alignment.
        for (size_t pixels : {size_t{0}, size_t{1}, size_t{2}, size_t{15}, size_t{16}, size_t{17},
                              size_t{33}, size_t{34}, size_t{35}, size_t{63}, size_t{64},
                              size_t{65}, size_t{97}, size_t{100}, size_t{129}, size_t{6001}}) {
            // The long row takes offsets 0, 7, 14, 21 and 28 only; the shorter ones take all 32.
            for (size_t offset = 0; offset < 32; offset += pixels > 200 ? 7 : 1) {
                // The row starts at kGuard + offset, which leaves exactly kGuard bytes behind it:
                // 2 pixels at offset 3 make 89 bytes, the row in 43..48 and 40 bytes from 49 on.
                std::vector<uint8_t> src(pixels * 3 + 2 * kGuard + offset);
                uint32_t seed = static_cast<uint32_t>(pixels * 131 + offset);
                for (uint8_t& b : src) {
                    // Unsigned arithmetic wraps by definition, so the sequence is the same on
                    // every platform. The byte is taken from bits 16 to 23 because the low bits of
                    // such a generator repeat after a few steps.
                    seed = seed * 214013u + 2531011u;
                    b = static_cast<uint8_t>(seed >> 16);
                }
                // Input and output both have three bytes a pixel, so one size and one starting
                // position serve all three buffers.
                std::vector<uint8_t> expected(src.size(), kGuardByte);
                std::vector<uint8_t> actual(src.size(), kGuardByte);
                const uint8_t* in = src.data() + kGuard + offset;
                SwapRedBluePlain(in, expected.data() + kGuard + offset, pixels);
                kernel.fn(in, actual.data() + kGuard + offset, pixels);
                ASSERT_EQ(actual, expected)
                    << kernel.name << ": " << pixels << " pixels at offset " << offset;
            }
        }
    }
}

// `bytes` pseudo-random bytes drawn from `seed`.
std::vector<uint8_t> RandomRow(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> row(bytes);
    for (uint8_t& b : row) {
        // `seed` is a copy, so equal arguments give equal rows and the caller's value does not
        // move on.
        seed = seed * 214013u + 2531011u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return row;
}

// Does for any kernel type what Kernels() does for one. `Kernel` must be buildable from a name, a
// function and a flag in that order, and `list` must return how many of the eight slots it filled,
// since that many are copied.
template <typename Kernel, typename Fn>
std::vector<Kernel> WithDispatched(size_t (*list)(Kernel*, size_t), Fn dispatched) {
    Kernel built[8];
    const size_t n = list(built, 8);
    std::vector<Kernel> kernels{{"Dispatched", dispatched, true}};
    kernels.insert(kernels.end(), built, built + n);
    return kernels;
}

TEST(SplitJoinBgra, PlainLoopsMoveTheFourthByte) {
    const uint8_t bgra[] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t bgr[6] = {};
    uint8_t alpha[2] = {};
    SplitBgraPlain(bgra, bgr, alpha, 2);
    EXPECT_EQ(std::vector<uint8_t>(bgr, bgr + 6), (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
    EXPECT_EQ(std::vector<uint8_t>(alpha, alpha + 2), (std::vector<uint8_t>{4, 8}));
    uint8_t back[8] = {};
    JoinBgraPlain(bgr, alpha, back, 2);
    // The split halves joined again must give the input, which ties the two plain loops to one
    // byte order.
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8), std::vector<uint8_t>(bgra, bgra + 8));
}

// Both directions at once: every kernel's split and join against the plain
// loops, guard bytes around each of the three rows untouched.
TEST(SplitJoinBgra, EveryKernelGivesThePlainBytes) {
    constexpr size_t kGuard = 40;
    constexpr uint8_t kGuardByte = 0xA5;
    const auto splits = WithDispatched<SplitBgraKernel>(SplitBgraKernels, SplitBgra);
    const auto joins = WithDispatched<JoinBgraKernel>(JoinBgraKernels, JoinBgra);
    for (size_t pixels : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31},
                          size_t{32}, size_t{33}, size_t{47}, size_t{100}, size_t{6001}}) {
        // Sixteen offsets cover every position within a 16-byte vector; the long row takes 0, 5,
        // 10 and 15.
        for (size_t offset = 0; offset < 16; offset += pixels > 200 ? 5 : 1) {
            const uint32_t seed = static_cast<uint32_t>(pixels * 131 + offset);
            const std::vector<uint8_t> bgra = RandomRow(4 * pixels + 2 * kGuard + offset, seed);
            // The join gets colour and alpha rows of its own instead of the split's output, so a
            // fault in one direction cannot hide or cause one in the other.
            const std::vector<uint8_t> bgr = RandomRow(3 * pixels + 2 * kGuard + offset, seed + 1);
            const std::vector<uint8_t> alpha = RandomRow(pixels + 2 * kGuard + offset, seed + 2);
            // One starting index serves rows of different pixel sizes: pixel i lies at at + 4i, at
            // + 3i and at + i.
            const size_t at = kGuard + offset;
            std::vector<uint8_t> split_bgr(bgr.size(), kGuardByte);
            std::vector<uint8_t> split_alpha(alpha.size(), kGuardByte);
            std::vector<uint8_t> joined(bgra.size(), kGuardByte);
            // The expected rows depend on width and offset alone, so they are made once here and
            // shared by all kernels below.
            SplitBgraPlain(bgra.data() + at, split_bgr.data() + at, split_alpha.data() + at, pixels);
            JoinBgraPlain(bgr.data() + at, alpha.data() + at, joined.data() + at, pixels);
            for (const SplitBgraKernel& kernel : splits) {
                if (!kernel.supported) continue;
                // Fresh buffers for each kernel: bytes left by the one before would pass for bytes
                // this one failed to write.
                std::vector<uint8_t> out_bgr(bgr.size(), kGuardByte);
                std::vector<uint8_t> out_alpha(alpha.size(), kGuardByte);
                kernel.fn(bgra.data() + at, out_bgr.data() + at, out_alpha.data() + at, pixels);
                ASSERT_EQ(out_bgr, split_bgr) << kernel.name << ": " << pixels << " at " << offset;
                ASSERT_EQ(out_alpha, split_alpha) << kernel.name << ": " << pixels << " at " << offset;
            }
            for (const JoinBgraKernel& kernel : joins) {
                if (!kernel.supported) continue;
                std::vector<uint8_t> out(bgra.size(), kGuardByte);
                kernel.fn(bgr.data() + at, alpha.data() + at, out.data() + at, pixels);
                ASSERT_EQ(out, joined) << kernel.name << ": " << pixels << " at " << offset;
            }
        }
    }
}

// --- 4-byte pixels to B G R rows and back, with the fourth byte kept ------

TEST(QuadsAndBgr, PlainLoopsTakeTheColourAndKeepTheFourthByte) {
    const uint8_t quads[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t bgr[] = {10, 20, 30, 40, 50, 60};
    uint8_t out[6] = {};
    BgraToBgrPlain(quads, out, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
    RgbaToBgrPlain(quads, out, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{3, 2, 1, 7, 6, 5}));
    uint8_t into[8] = {};
    // The second argument supplies only the fourth bytes, here 4 and 8; its colours 1, 2, 3 and 5,
    // 6, 7 must not reach the output.
    BgrIntoBgraPlain(bgr, quads, into, 2);
    EXPECT_EQ(std::vector<uint8_t>(into, into + 8),
              (std::vector<uint8_t>{10, 20, 30, 4, 40, 50, 60, 8}));
    BgrIntoRgbaPlain(bgr, quads, into, 2);
    EXPECT_EQ(std::vector<uint8_t>(into, into + 8),
              (std::vector<uint8_t>{30, 20, 10, 4, 60, 50, 40, 8}));
    // In place: the fourth bytes are the destination's own.
    uint8_t same[8] = {0, 0, 0, 4, 0, 0, 0, 8};
    BgrIntoRgbaPlain(bgr, same, same, 2);
    EXPECT_EQ(std::vector<uint8_t>(same, same + 8),
              (std::vector<uint8_t>{30, 20, 10, 4, 60, 50, 40, 8}));
}

// One 4-byte layout's way there and back: plain loops, dispatched
// functions and the kernels this build holds.
struct QuadsLayout {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits or
    // underscores, as GoogleTest requires.
    const char* name;
    // The pair shares one type and is filled by position, so exchanging the reference loop and the
    // dispatched function would still compile.
    QuadsToBgrFn to_plain, to;
    BgrIntoQuadsFn into_plain, into;
    size_t (*to_kernels)(QuadsToBgrKernel*, size_t);
    size_t (*into_kernels)(BgrIntoQuadsKernel*, size_t);
};
// GoogleTest prints parameters through this; without it a failure would show the struct's raw
// bytes. It must stay in the struct's namespace to be found.
std::ostream& operator<<(std::ostream& out, const QuadsLayout& l) { return out << l.name; }

// Holds no state beyond the parameter. The plain TEST of the same name does not clash, because the
// instantiated suite is called Layouts/QuadsAndBgr.
class QuadsAndBgr : public ::testing::TestWithParam<QuadsLayout> {};

// Every width up to several steps of the kernels (4 pixels, their stores
// overlapping the next step's) and a long row, at each offset against
// vector alignment; guard bytes around every row stay as they were. The
// way back runs both into a row of its own and in place.
TEST_P(QuadsAndBgr, EveryKernelGivesThePlainBytes) {
    const QuadsLayout& layout = GetParam();
    constexpr size_t kGuard = 40;
    constexpr uint8_t kGuardByte = 0xA5;
    const auto tos = WithDispatched<QuadsToBgrKernel>(layout.to_kernels, layout.to);
    const auto intos = WithDispatched<BgrIntoQuadsKernel>(layout.into_kernels, layout.into);
    std::vector<size_t> widths;
    for (size_t w = 0; w <= 40; ++w) widths.push_back(w);
    widths.push_back(6001);
    for (const size_t pixels : widths) {
        // Steps of 3 reach odd and even offsets alike, 0 to 30 in eleven rounds; the long row
        // takes five.
        for (size_t offset = 0; offset < 32; offset += pixels > 200 ? 7 : 3) {
            const uint32_t seed = static_cast<uint32_t>(pixels * 131 + offset);
            const std::vector<uint8_t> quads = RandomRow(4 * pixels + 2 * kGuard + offset, seed);
            const std::vector<uint8_t> bgr = RandomRow(3 * pixels + 2 * kGuard + offset, seed + 1);
            const size_t at = kGuard + offset;
            std::vector<uint8_t> to_expected(bgr.size(), kGuardByte);
            layout.to_plain(quads.data() + at, to_expected.data() + at, pixels);
            std::vector<uint8_t> into_expected(quads.size(), kGuardByte);
            layout.into_plain(bgr.data() + at, quads.data() + at, into_expected.data() + at,
                              pixels);
            for (const QuadsToBgrKernel& kernel : tos) {
                if (!kernel.supported) continue;
                std::vector<uint8_t> out(bgr.size(), kGuardByte);
                kernel.fn(quads.data() + at, out.data() + at, pixels);
                ASSERT_EQ(out, to_expected) << kernel.name << ": " << pixels << " at " << offset;
            }
            for (const BgrIntoQuadsKernel& kernel : intos) {
                if (!kernel.supported) continue;
                std::vector<uint8_t> out(quads.size(), kGuardByte);
                kernel.fn(bgr.data() + at, quads.data() + at, out.data() + at, pixels);
                ASSERT_EQ(out, into_expected) << kernel.name << ": " << pixels << " at " << offset;
                // Destination and source of the fourth bytes are one row here, so a kernel whose
                // stores run into the next step must not destroy fourth bytes it has yet to read.
                // The margins are random bytes from `quads`, not kGuardByte.
                std::vector<uint8_t> in_place = quads;
                kernel.fn(bgr.data() + at, in_place.data() + at, in_place.data() + at, pixels);
                std::vector<uint8_t> in_place_expected = quads;
                // Only the pixels are copied over, at 2 pixels and offset 3 the bytes 43..50.
                // Taking all of `into_expected` would bring its kGuardByte margins along and fail
                // every kernel. At width 0 nothing is copied and the row must stay equal to
                // `quads`.
                std::copy(into_expected.begin() + static_cast<long>(at),
                          into_expected.begin() + static_cast<long>(at + 4 * pixels),
                          in_place_expected.begin() + static_cast<long>(at));
                ASSERT_EQ(in_place, in_place_expected)
                    << kernel.name << " in place: " << pixels << " at " << offset;
            }
        }
    }
}

// A TEST_P runs only through an instantiation; each entry here yields one test, and a further
// layout needs just another entry.
INSTANTIATE_TEST_SUITE_P(
    Layouts, QuadsAndBgr,
    ::testing::Values(QuadsLayout{"Bgra", BgraToBgrPlain, BgraToBgr, BgrIntoBgraPlain,
                                  BgrIntoBgra, BgraToBgrKernels, BgrIntoBgraKernels},
                      QuadsLayout{"Rgba", RgbaToBgrPlain, RgbaToBgr, BgrIntoRgbaPlain,
                                  BgrIntoRgba, RgbaToBgrKernels, BgrIntoRgbaKernels}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// B G R and alpha to R G B A, as PNG stores them.
TEST(JoinRgba, PlainLoopPutsRedFirstAndAlphaLast) {
    const uint8_t bgr[6] = {1, 2, 3, 5, 6, 7};
    const uint8_t alpha[2] = {4, 8};
    uint8_t rgba[8] = {};
    JoinRgbaPlain(bgr, alpha, rgba, 2);
    // From the same input JoinBgraPlain would give 1 to 8 in order; here the first and third byte
    // of each pixel change places while alpha stays fourth.
    EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 8), (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
}

TEST(JoinRgba, EveryKernelGivesThePlainBytes) {
    constexpr size_t kGuard = 40;
    constexpr uint8_t kGuardByte = 0xA5;
    const auto joins = WithDispatched<JoinRgbaKernel>(JoinRgbaKernels, JoinRgba);
    // Around the SSE2 kernel's sixteen pixels a step, and a long row.
    for (size_t pixels : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31},
                          size_t{32}, size_t{33}, size_t{100}, size_t{4099}}) {
        for (size_t offset = 0; offset < 16; offset += pixels > 200 ? 5 : 1) {
            const uint32_t seed = static_cast<uint32_t>(pixels * 977 + offset);
            // The inputs have no margin behind them: each row ends at its vector's last byte, so a
            // read past the row leaves the vector. The comparison below covers writes only. At
            // width 0 and offset 0 both vectors are empty, and the kernels get pointers they must
            // not read.
            const std::vector<uint8_t> bgr = RandomRow(3 * pixels + offset, seed);
            const std::vector<uint8_t> alpha = RandomRow(pixels + offset, seed + 1);
            // Applies to the output alone; the inputs start at `offset`, and using `at` for them
            // would run past their end.
            const size_t at = kGuard + offset;
            std::vector<uint8_t> joined(4 * pixels + 2 * kGuard + offset, kGuardByte);
            JoinRgbaPlain(bgr.data() + offset, alpha.data() + offset, joined.data() + at, pixels);
            for (const JoinRgbaKernel& kernel : joins) {
                if (!kernel.supported) continue;
                std::vector<uint8_t> out(joined.size(), kGuardByte);
                kernel.fn(bgr.data() + offset, alpha.data() + offset, out.data() + at, pixels);
                ASSERT_EQ(out, joined) << kernel.name << ": " << pixels << " at " << offset;
            }
        }
    }
}

}  // namespace
