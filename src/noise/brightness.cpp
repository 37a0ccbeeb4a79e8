// SPDX-License-Identifier: MIT
#include "noise.h"

// Integer hue, saturation and value on a hue circle of 256 steps: 0 red,
// 85 green, 170 blue. Between two primaries the middle byte rises over 43
// steps and falls back over 42 (43 + 42 = 85, three times 85 = 255), which is
// where the factors 43 and 42 come from.
//
// The decomposition truncates every quotient and the recomposition rounds
// every quotient up, so the pair is not an exact inverse: a noise value of 0
// still moves many pixels by a few steps. That drift is part of the result
// and the fast kernels reproduce it; do not "fix" either rounding.

Hsv DecomposeHsv(Pixel p) {
    const int32_t b = p.b;
    const int32_t g = p.g;
    const int32_t r = p.r;
    const bool b_over_g = b > g;
    const bool r_over_b = r > b;
    const bool g_over_r = g > r;

    // The three strict comparisons pick the sector. Ties go to the sectors
    // whose factor is 43, so yellow is 43, cyan 128 and magenta 213.
    // In the falling sectors the quotient is truncated first and then
    // subtracted; folding the minus sign into the numerator would round the
    // other way wherever the division leaves a remainder.
    if (!b_over_g && r_over_b && !g_over_r) {  // R >= G >= B, R > B
        return Hsv{(g - b) * 43 / (r - b), (r - b) * 255 / r, r};
    }
    if (!b_over_g && r_over_b && g_over_r) {  // G > R > B
        return Hsv{85 - (r - b) * 42 / (g - b), (g - b) * 255 / g, g};
    }
    if (!b_over_g && !r_over_b && g_over_r) {  // G >= B >= R, G > R
        return Hsv{85 + (b - r) * 43 / (g - r), (g - r) * 255 / g, g};
    }
    if (b_over_g && !r_over_b && g_over_r) {  // B > G > R
        return Hsv{170 - (g - r) * 42 / (b - r), (b - r) * 255 / b, b};
    }
    if (b_over_g && !r_over_b && !g_over_r) {  // B >= R >= G, B > G
        return Hsv{170 + (r - g) * 43 / (b - g), (b - g) * 255 / b, b};
    }
    if (b_over_g && r_over_b && !g_over_r) {  // R > B > G
        return Hsv{255 - (b - g) * 42 / (r - g), (r - g) * 255 / r, r};
    }
    // R = G = B. (All three comparisons true would need B > G > R > B.)
    return Hsv{0, 0, r};
}

Pixel RecomposeHsv(Hsv hsv) {
    const int32_t h = hsv.h;
    const int32_t s = hsv.s;
    const int32_t v = hsv.v;
    int32_t r = v;
    int32_t g = v;
    int32_t b = v;
    if (s != 0) {
        // Chroma rounded up; it never exceeds V, so the minimum and every
        // byte built from it stay within 0..V without a clamp.
        const int32_t k = (s * v + 254) / 255;
        const int32_t m = v - k;
        // The middle byte is M plus K times the hue's distance from the
        // nearest primary, over the sector's span, rounded up.
        if (h <= 43) {
            r = v;
            g = m + (k * h + 42) / 43;
            b = m;
        } else if (h < 85) {
            r = m + (k * (85 - h) + 41) / 42;
            g = v;
            b = m;
        } else if (h <= 128) {
            r = m;
            g = v;
            b = m + (k * (h - 85) + 42) / 43;
        } else if (h < 170) {
            r = m;
            g = m + (k * (170 - h) + 41) / 42;
            b = v;
        } else if (h <= 213) {
            r = m + (k * (h - 170) + 42) / 43;
            g = m;
            b = v;
        } else {
            r = v;
            g = m;
            b = m + (k * (255 - h) + 41) / 42;
        }
    }
    return Pixel{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
}

Pixel BrightnessNoise(NoiseLevel level, Pixel p, uint32_t* state) {
    Hsv hsv = DecomposeHsv(p);
    // One draw for every pixel, gray ones too: the pixels after it must get
    // the same random numbers whatever this one holds.
    hsv.v = ClampByte(hsv.v + NoiseDraw(level, state));
    return RecomposeHsv(hsv);
}

void BrightnessNoiseRow(uint8_t* row, int32_t pixels, NoiseLevel level, uint32_t* state) {
    PlainRowOf<BrightnessNoise>(row, pixels, level, state);
}
