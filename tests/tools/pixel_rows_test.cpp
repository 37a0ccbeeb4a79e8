// The row conversions' vector kernels against their plain loop, at every
// width around the kernels' block sizes and at every offset of the rows in
// memory, with guard bytes that must stay untouched on both sides.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pixel_rows.h"

namespace {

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
        if (!kernel.supported) continue;
        // Widths through several blocks of the widest kernel (32 pixels),
        // and a long row; offsets 0..31 shift the rows against vector
        // alignment.
        for (size_t pixels : {size_t{0}, size_t{1}, size_t{2}, size_t{15}, size_t{16}, size_t{17},
                              size_t{33}, size_t{34}, size_t{35}, size_t{63}, size_t{64},
                              size_t{65}, size_t{97}, size_t{100}, size_t{129}, size_t{6001}}) {
            for (size_t offset = 0; offset < 32; offset += pixels > 200 ? 7 : 1) {
                std::vector<uint8_t> src(pixels * 3 + 2 * kGuard + offset);
                uint32_t seed = static_cast<uint32_t>(pixels * 131 + offset);
                for (uint8_t& b : src) {
                    seed = seed * 214013u + 2531011u;
                    b = static_cast<uint8_t>(seed >> 16);
                }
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

}  // namespace
