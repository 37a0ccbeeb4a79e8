// SPDX-License-Identifier: MIT
// Brightness noise in the form the vector kernels compute it, one pixel at a
// time: the plain operator (brightness.cpp) builds a hue and takes it apart
// again; this form never builds the hue. It works from the order of the
// pixel's bytes, in 16-bit unsigned arithmetic with no division instruction,
// so that a kernel for any instruction set with 16-bit lanes (min, max,
// compare, multiply-high, shifts) can follow it step by step. The SSE2 and
// AVX2 kernels do; the tests hold this form to BrightnessNoise on every pixel.
//
// Why the hue can go: between the decomposition and the recomposition it only
// says which byte is largest, smallest and in the middle, and how far the
// middle one lies between the others. So the largest byte takes the new value
// V', the smallest the minimum M = V' - K, and the middle one
//   M + ceil(K * p / span),  p = floor((middle - smallest) * span / (largest - smallest)),
// where the span is that of the pixel's sector (43 or 42) and p is the hue's
// distance from the sector's primary. With two equal bytes the middle byte
// equals the largest (p = span) or the smallest (p = 0), so the formula gives
// the same byte either way, whichever of the two the kernel calls "middle".
#pragma once

#include <cstdint>

#include "noise.h"

// --- The sector's span ------------------------------------------------------

// 43 where the middle byte follows the largest in the order R, G, B, R (an odd
// number of the comparisons B > G, R > B, G > R hold); 42 otherwise.
constexpr int32_t kRisingSpan = 43;
constexpr int32_t kFallingSpan = 42;

// --- Quotients by a per-pixel divisor ---------------------------------------
//
// Both data-dependent quotients are built one bit a step: x holds the partial
// remainder above the quotient bits found so far. A step doubles x and
// subtracts (D - 1) where that does not wrap below zero, which takes D off
// the remainder and sets the new low quotient bit at once; with unsigned
// 16-bit lanes "where it does not wrap" is the smaller of x and x - (D - 1).
// D is even and x after doubling is even, so x never equals D - 1 exactly.
// The doubled x must stay below 2^16: D <= 2^15.

// Position p = floor((middle - smallest) * span / (largest - smallest)): at
// most 43, so 6 steps with D = (largest - smallest) << 6 <= 16320.
constexpr int32_t kPositionSteps = 6;

// Saturation S = floor((largest - smallest) * 255 / largest): up to 255, 8
// quotient bits, and the dividend reaches 65025. The top bit comes first, by
// one unsigned compare against D = largest << 7 <= 32640; what remains is
// below D, and the other 7 bits take the steps above.
constexpr int32_t kSaturationSteps = 7;

// --- Quotients by a constant: multiply, keep the high bits --------------------

// K = ceil(S * V' / 255) = floor((S * V' + 254) / 255), the dividend at most
// 65279. x / 255 = (x * 0x8081) >> 23 holds for 0 <= x <= 66298.
constexpr uint32_t kDiv255Multiplier = 0x8081;
constexpr int32_t kDiv255Shift = 23;
constexpr uint32_t kDiv255Limit = 66298;

// ceil(K * p / span) = floor((K * p + span - 1) / span), the dividend at most
// 255 * 43 + 42 = 11007. x / 43 = (x * 12193) >> 19 holds for x <= 47685,
// x / 42 = (x * 12484) >> 19 for x <= 13144.
constexpr uint32_t kDiv43Multiplier = 12193;
constexpr uint32_t kDiv42Multiplier = 12484;
constexpr int32_t kDivSpanShift = 19;
constexpr uint32_t kDiv43Limit = 47685;
constexpr uint32_t kDiv42Limit = 13144;

// Vector lanes take the high 16 bits of the product, then shift by the rest.
static_assert(kDiv255Shift >= 16 && kDivSpanShift >= 16, "multiply-high, then shift");
static_assert(255u * 255u + 254u < (1u << 16) && 255u * 255u + 254u <= kDiv255Limit,
              "K's dividend fits a lane and the multiplier");
static_assert(255u * 43u + 42u <= kDiv43Limit && 255u * 42u + 41u <= kDiv42Limit,
              "the middle byte's dividends fit the multipliers");
static_assert((255 << kPositionSteps) * 2 < (1 << 16) && (255 << 7) <= (1 << 15),
              "the doubled remainders fit 16-bit lanes");
static_assert(kRisingSpan < (1 << kPositionSteps), "the position fits its steps");

// --- The method -------------------------------------------------------------

// The three bytes by size, and the sector's span.
struct ByteOrder {
    uint16_t largest;
    uint16_t middle;
    uint16_t smallest;
    uint16_t span;  // kRisingSpan or kFallingSpan
};

ByteOrder OrderBytes(Pixel p);

// floor(a * span / c) for 0 <= a <= c <= 255 (c > 0; for c = 0, 0).
uint16_t PositionQuotient(uint16_t a, uint16_t c, uint16_t span);

// floor(c * 255 / largest) for 0 <= c <= largest <= 255 (largest 0: 0).
uint16_t SaturationQuotient(uint16_t c, uint16_t largest);

// BrightnessNoise with the draw already made: the pixel whose value has moved
// by `noise` (any value; the sum is clamped).
Pixel BrightnessNoiseByOrder(Pixel p, int32_t noise);
