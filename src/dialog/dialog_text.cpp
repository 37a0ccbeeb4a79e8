// SPDX-License-Identifier: MIT
// The dialog's rules on plain values: the "%d" reading and writing of the
// strength's text, its clamp, the spin step and the centring; and, checked
// here at compile time on every platform, the mode buttons' table.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "options_dialog.h"

namespace {

// No two buttons or modes are alike, and there are as many buttons as the
// range has ids: no other control lies between them.
constexpr bool ModeButtonsFillTheirRange() {
    if (kLastModeButton - kFirstModeButton + 1 != static_cast<int32_t>(kModeButtonCount)) {
        return false;
    }
    for (size_t i = 0; i < kModeButtonCount; ++i) {
        const ModeButton& entry = kModeButtons[i];
        for (size_t j = 0; j < i; ++j) {
            if (kModeButtons[j].button == entry.button || kModeButtons[j].mode == entry.mode) {
                return false;
            }
        }
    }
    return true;
}
static_assert(ModeButtonsFillTheirRange(),
              "the mode buttons must fill the range given to CheckRadioButton, one id each");
static_assert(kNoModeButton < kFirstModeButton || kNoModeButton > kLastModeButton,
              "the id for no button must clear every button");
// Every kind of noise has its button, and no button shows a mode that is no
// kind.
constexpr bool EveryKindHasItsButton() {
    for (const NoiseKind& kind : kNoiseKinds) {
        if (ButtonForMode(kind.mode) == kNoModeButton) return false;
    }
    return kModeButtonCount == static_cast<size_t>(kNoiseKindCount);
}
static_assert(EveryKindHasItsButton(), "every kind of noise needs its button, and only they");
static_assert(IDC_STRENGTH < kFirstModeButton || IDC_STRENGTH > kLastModeButton,
              "the strength edit's commands must not read as a mode button's");
static_assert(IDC_STRENGTH_SPIN < kFirstModeButton || IDC_STRENGTH_SPIN > kLastModeButton,
              "the strength's arrows must not lie among the mode buttons");

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

bool IsFormatSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int32_t Saturate(int64_t value) {
    if (value > kInt32Max) return kInt32Max;
    if (value < kInt32Min) return kInt32Min;
    return static_cast<int32_t>(value);
}

int32_t ClampAboveThenBelow(int32_t value, int32_t upper, int32_t lower) {
    if (value > upper) value = upper;
    if (value < lower) value = lower;
    return value;
}

}  // namespace

bool ReadDecimal(const char* text, int32_t* value) {
    const char* p = text;
    while (IsFormatSpace(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (!IsDigit(*p)) return false;

    // The magnitude is gathered in 64 bits and held at 2^32, past both ends of
    // the 32-bit range, so any run of digits ends in a saturated number rather
    // than a wrapped one.
    constexpr int64_t kCap = int64_t{1} << 32;
    int64_t magnitude = 0;
    for (; IsDigit(*p); ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > kCap) magnitude = kCap;
    }
    *value = Saturate(negative ? -magnitude : magnitude);
    return true;
}

int32_t WriteDecimal(int32_t value, char* out) {
    // Digits are taken from the 64-bit magnitude, which INT32_MIN also has.
    int64_t magnitude = value < 0 ? -int64_t{value} : int64_t{value};
    char reversed[kDecimalTextSize];
    int32_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);

    int32_t length = 0;
    if (value < 0) out[length++] = '-';
    while (count > 0) out[length++] = reversed[--count];
    out[length] = '\0';
    return length;
}

int32_t NumberInText(const char* text) {
    // A text without a number counts as 0: the clamp then gives it the lowest
    // strength, as it does an empty edit, and an arrow steps from there.
    int32_t value = 0;
    ReadDecimal(text, &value);
    return value;
}

int32_t StrengthFromText(const char* text) {
    return ClampAboveThenBelow(NumberInText(text), kStrengthHighest, kStrengthLowest);
}

int32_t SpinStepValue(int32_t value, int32_t code, int32_t upper, int32_t lower) {
    constexpr uint16_t kLineUp = 0;    // SB_LINEUP, the upper arrow
    constexpr uint16_t kLineDown = 1;  // SB_LINEDOWN, the lower arrow
    const uint16_t scroll = static_cast<uint16_t>(code & 0xFFFF);
    int64_t stepped = value;
    if (scroll == kLineUp) stepped += 1;
    if (scroll == kLineDown) stepped -= 1;
    return ClampAboveThenBelow(Saturate(stepped), upper, lower);
}

WindowPlacement CenteredPlacement(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                  int32_t screen_width, int32_t screen_height) {
    // 64-bit differences keep absurd rectangles from overflowing; for any
    // rectangle a screen can hold the results equal the 32-bit arithmetic.
    const int64_t width = int64_t{right} - left;
    const int64_t height = int64_t{bottom} - top;
    WindowPlacement placement;
    placement.x = Saturate((screen_width - width) / 2);
    placement.y = Saturate((screen_height - height) / 2);
    placement.width = Saturate(width);
    placement.height = Saturate(height);
    return placement;
}
