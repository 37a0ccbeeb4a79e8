// SPDX-License-Identifier: MIT
#include "brightness_order.h"

namespace {

// 16-bit lane arithmetic: sums and differences wrap, as in a vector lane.
inline uint16_t Add16(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a + b); }
inline uint16_t Sub16(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); }
inline uint16_t Min16(uint16_t a, uint16_t b) { return a < b ? a : b; }
inline uint16_t Max16(uint16_t a, uint16_t b) { return a > b ? a : b; }
inline uint16_t MulLow16(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>(static_cast<uint32_t>(a) * b);
}
inline uint16_t MulHigh16(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>((static_cast<uint32_t>(a) * b) >> 16);
}

// One quotient step (see the header): x doubled, then D - 1 off where that
// does not wrap.
inline uint16_t QuotientStep(uint16_t x, uint16_t d_less_one) {
    const uint16_t doubled = Add16(x, x);
    return Min16(doubled, Sub16(doubled, d_less_one));
}

}  // namespace

ByteOrder OrderBytes(Pixel p) {
    const uint16_t b = p.b, g = p.g, r = p.r;
    const uint16_t max_bg = Max16(b, g);
    const uint16_t min_bg = Min16(b, g);
    ByteOrder order;
    order.largest = Max16(max_bg, r);
    order.smallest = Min16(min_bg, r);
    order.middle = Max16(min_bg, Min16(max_bg, r));
    // The parity of the decomposition's three comparisons. A gray pixel gets
    // the falling span; its chroma of 0 makes the span irrelevant.
    const bool rising = ((b > g) != (r > b)) != (g > r);
    order.span = static_cast<uint16_t>(rising ? kRisingSpan : kFallingSpan);
    return order;
}

uint16_t PositionQuotient(uint16_t a, uint16_t c, uint16_t span) {
    // a * span < 64 * c: the remainder starts below D. For c = 0, D - 1 wraps
    // to 0xFFFF, no step ever subtracts, and x stays 0.
    const uint16_t d_less_one = Sub16(static_cast<uint16_t>(c << kPositionSteps), 1);
    uint16_t x = MulLow16(a, span);
    for (int32_t step = 0; step < kPositionSteps; ++step) x = QuotientStep(x, d_less_one);
    return static_cast<uint16_t>(x & ((1u << kPositionSteps) - 1));
}

uint16_t SaturationQuotient(uint16_t c, uint16_t largest) {
    const uint16_t dividend = MulLow16(c, 255);
    const uint16_t d = static_cast<uint16_t>(largest << kSaturationSteps);
    // The top bit: the dividend less D where that does not wrap. What is
    // left lies below D, since the dividend is below 2 * D (255 c < 256 c).
    uint16_t x = Min16(dividend, Sub16(dividend, d));
    const uint16_t top = x != dividend ? uint16_t{1u << kSaturationSteps} : uint16_t{0};
    const uint16_t d_less_one = Sub16(d, 1);
    for (int32_t step = 0; step < kSaturationSteps; ++step) x = QuotientStep(x, d_less_one);
    return static_cast<uint16_t>(top | (x & ((1u << kSaturationSteps) - 1)));
}

Pixel BrightnessNoiseByOrder(Pixel p, int32_t noise) {
    const ByteOrder order = OrderBytes(p);
    const uint16_t chroma_in = Sub16(order.largest, order.smallest);
    const uint16_t position = PositionQuotient(Sub16(order.middle, order.smallest), chroma_in, order.span);
    const uint16_t saturation = SaturationQuotient(chroma_in, order.largest);
    const auto value = static_cast<uint16_t>(ClampByte(order.largest + noise));

    // K and M; a gray pixel has S = 0, so K = 0 and all three bytes are V'.
    const uint16_t chroma = static_cast<uint16_t>(
        MulHigh16(Add16(MulLow16(saturation, value), 254), kDiv255Multiplier) >> (kDiv255Shift - 16));
    const uint16_t minimum = Sub16(value, chroma);
    const uint16_t multiplier = order.span == kRisingSpan ? kDiv43Multiplier : kDiv42Multiplier;
    const uint16_t middle = Add16(
        minimum, static_cast<uint16_t>(
                     MulHigh16(Add16(MulLow16(chroma, position), Sub16(order.span, 1)), multiplier) >>
                     (kDivSpanShift - 16)));

    // Each byte by its rank; a byte equal to the largest is the largest,
    // which also settles ties between the largest and the middle one.
    const auto rebuild = [&](uint16_t byte) {
        const uint16_t out = byte == order.largest ? value : (byte == order.smallest ? minimum : middle);
        return static_cast<uint8_t>(out);
    };
    return Pixel{rebuild(p.b), rebuild(p.g), rebuild(p.r)};
}
