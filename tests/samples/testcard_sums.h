// SPDX-License-Identifier: MIT
// What the filter makes of the bundled sample, samples/testcard.*, on the
// first run in a fresh thread at a few kinds and strengths: one table that
// the native tool's test and the module's test under Wine both hold their
// output to. A changed sum is a changed pixel somewhere in the 384 x 256.
//
// Each sum is FNV-1a (64-bit) over the rows top first, pixel by pixel B, G,
// R and 255, the layout of tests/tools/reference_sums.py, which made them from
// the output files with an independent decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace testcard_sums {

constexpr int32_t kWidth = 384;
constexpr int32_t kHeight = 256;

// The sample itself.
constexpr uint64_t kSampleSum = 0xDEF929715F6283ADULL;

struct SumCase {
    const char* name;
    const char* kind;  // as the tool's --mode names it
    int32_t mode;      // as the settings file holds it
    int32_t strength;
    uint64_t sum;
};
inline std::ostream& operator<<(std::ostream& out, const SumCase& c) {
    return out << c.name << " (" << c.kind << ", strength " << c.strength << ")";
}

inline constexpr SumCase kSumCases[] = {
    // A spread of 1 draws only 0s: the sample comes back as it was.
    {"Standard5", "standard", 0, 5, kSampleSum},
    {"Standard50", "standard", 0, 50, 0xC50750908C31E230ULL},
    {"Standard100", "standard", 0, 100, 0x30485E9794067433ULL},
    // No noise at all, yet not the sample: the round trip through hue,
    // saturation and value in whole numbers moves some pixels.
    {"Brightness1", "brightness", 1, 1, 0xCBD1E131B8E112F7ULL},
    {"Brightness37", "brightness", 1, 37, 0x2D3D57FF6959F152ULL},
    {"Brightness100", "brightness", 1, 100, 0xABF02824B1C4068DULL},
};

// The sum of `pixels` B, G, R pixels packed from `bgr`, as above.
inline uint64_t PixelSum(const uint8_t* bgr, size_t pixels) {
    uint64_t h = 0xCBF29CE484222325ULL;
    auto add = [&h](uint8_t v) { h = (h ^ v) * 0x100000001B3ULL; };
    for (size_t i = 0; i < pixels; ++i) {
        add(bgr[3 * i]);
        add(bgr[3 * i + 1]);
        add(bgr[3 * i + 2]);
        add(255);
    }
    return h;
}

}  // namespace testcard_sums
