// SPDX-License-Identifier: MIT
// The dialog's rules on plain values: what a text of the strength edit gives,
// what an arrow makes of it, and where the dialog is centred.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include "options_dialog.h"
#include "strength_cases.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

// ---- Reading with "%d" -------------------------------------------------------

struct ReadCase {
    const char* name;
    std::string text;
    bool has_number;
    int32_t value;  // when has_number
};
std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
    return out << c.name << " \"" << c.text << "\"";
}

class ReadDecimalTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadDecimalTest, TakesBlanksSignDigits) {
    const ReadCase& c = GetParam();
    int32_t value = 12345;  // must stay untouched when no number is read
    EXPECT_EQ(ReadDecimal(c.text.c_str(), &value), c.has_number);
    EXPECT_EQ(value, c.has_number ? c.value : 12345);
}

const ReadCase kReadCases[] = {
    {"Plain", "50", true, 50},
    {"LeadingBlanksAndTrailingLetters", "  42abc", true, 42},
    {"PlusSign", "+7", true, 7},
    {"MinusSign", "-5", true, -5},
    {"LeadingZeros", "0050", true, 50},
    {"Zero", "0", true, 0},
    {"MinusZero", "-0", true, 0},
    {"EverySpaceKind", " \t\n\v\f\r9", true, 9},
    {"StopsAtBlank", "12 34", true, 12},
    {"StopsAtHexMark", "0x1F", true, 0},
    {"StopsAtExponent", "1e3", true, 1},
    {"StopsAtPoint", "7.9", true, 7},
    {"ThirtyCharsOfZerosThenFive", std::string(29, '0') + "5", true, 5},
    {"Int32Max", "2147483647", true, kMax},
    {"Int32Min", "-2147483648", true, kMin},
    {"JustPastMaxSaturates", "2147483648", true, kMax},
    {"JustPastMinSaturates", "-2147483649", true, kMin},
    // 2^32 + 1 and -(2^32 - 50) would wrap to 1 and 50 in 32 bits.
    {"WrapToOneSaturates", "4294967297", true, kMax},
    {"WrapToFiftySaturates", "-4294967246", true, kMin},
    {"TwentyNineNines", std::string(29, '9'), true, kMax},
    {"ManyZerosBeforeDigits", std::string(60, '0') + "42", true, 42},
    {"Empty", "", false, 0},
    {"BlanksOnly", "   ", false, 0},
    {"Letters", "abc", false, 0},
    {"SignOnly", "-", false, 0},
    {"PlusOnly", "+", false, 0},
    {"TwoSigns", "+-5", false, 0},
    {"BlankAfterSign", "- 5", false, 0},
    {"NoBreakSpaceIsNoBlank", "\xA0" "5", false, 0},
    // A full-width digit five in code page 932, as a Japanese IME types it.
    {"FullWidthDigit", "\x82\x54", false, 0},
};
INSTANTIATE_TEST_SUITE_P(Texts, ReadDecimalTest, ::testing::ValuesIn(kReadCases),
                         CaseName<ReadCase>);

// ---- Writing with "%d" -------------------------------------------------------

TEST(WriteDecimal, SignedFormWithoutPaddingOrPlus) {
    const struct {
        int32_t value;
        const char* text;
    } cases[] = {{0, "0"},       {7, "7"},       {-5, "-5"},          {100, "100"},
                 {250, "250"},   {-1, "-1"},     {kMax, "2147483647"}, {kMin, "-2147483648"},
                 {1000000, "1000000"}};
    for (const auto& c : cases) {
        char out[kDecimalTextSize];
        std::memset(out, 'X', sizeof out);
        const int32_t length = WriteDecimal(c.value, out);
        EXPECT_STREQ(out, c.text) << "value " << c.value;
        EXPECT_EQ(length, static_cast<int32_t>(std::strlen(c.text))) << "value " << c.value;
    }
}

TEST(WriteDecimal, ReadingBackGivesTheNumber) {
    std::mt19937 random(20261230);
    std::uniform_int_distribution<int32_t> any(kMin, kMax);
    for (int i = 0; i < 20000; ++i) {
        const int32_t value = i < 3 ? (i == 0 ? kMin : i == 1 ? kMax : 0) : any(random);
        char out[kDecimalTextSize];
        WriteDecimal(value, out);
        int32_t back = 0;
        ASSERT_TRUE(ReadDecimal(out, &back)) << out;
        ASSERT_EQ(back, value) << out;
    }
}

// ---- What a text and the arrows give -------------------------------------------

using strength_cases::ArrowCase;
using strength_cases::TypedCase;

// What the dialog's GetWindowTextA into its buffer leaves of a text.
std::string AsRead(const std::string& text) {
    return text.substr(0, static_cast<size_t>(kEditTextBufferSize - 1));
}

class TypedTextTest : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedTextTest, GivesItsNumberClampedToOneThroughHundred) {
    EXPECT_EQ(StrengthFromText(AsRead(GetParam().typed).c_str()), GetParam().strength);
}

INSTANTIATE_TEST_SUITE_P(Texts, TypedTextTest, ::testing::ValuesIn(strength_cases::kTypedCases),
                         CaseName<TypedCase>);

class ArrowTest : public ::testing::TestWithParam<ArrowCase> {};

// As the dialog runs each code: the number in the edit's text, stepped and
// clamped, written back as the text, which the next code starts from.
TEST_P(ArrowTest, StepFromTheTextAndRewriteIt) {
    const ArrowCase& c = GetParam();
    std::string text = c.start;
    int32_t strength = StrengthFromText(AsRead(text).c_str());
    for (const uint32_t code : c.codes) {
        strength = SpinStepValue(NumberInText(AsRead(text).c_str()), static_cast<int32_t>(code),
                                 kStrengthHighest, kStrengthLowest);
        char written[kDecimalTextSize];
        WriteDecimal(strength, written);
        text = written;
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(strength, c.strength);
}

INSTANTIATE_TEST_SUITE_P(Clicks, ArrowTest, ::testing::ValuesIn(strength_cases::kArrowCases),
                         CaseName<ArrowCase>);

// ---- The spin step's arithmetic ------------------------------------------------

constexpr int32_t kLineUp = 0;
constexpr int32_t kLineDown = 1;
constexpr int32_t kEndScroll = 8;

TEST(SpinStepValue, ExtremesStayInRangeWithoutWrapping) {
    EXPECT_EQ(SpinStepValue(kMax, kLineUp, kMax, kMin), kMax);
    EXPECT_EQ(SpinStepValue(kMin, kLineDown, kMax, kMin), kMin);
    EXPECT_EQ(SpinStepValue(kMax, kLineDown, kMax, kMin), kMax - 1);
    EXPECT_EQ(SpinStepValue(kMin, kLineUp, kMax, kMin), kMin + 1);
}

TEST(SpinStepValue, UpperBoundAppliesBeforeLowerBound) {
    // With the bounds crossed the second clamp wins: both values end at lower.
    EXPECT_EQ(SpinStepValue(50, kEndScroll, 10, 20), 20);
    EXPECT_EQ(SpinStepValue(5, kEndScroll, 10, 20), 20);
}

// ---- The mode buttons ---------------------------------------------------------

TEST(ModeButtons, EachKindHasItsOwnButtonAndEveryOtherModeNone) {
    for (const NoiseKind& kind : kNoiseKinds) {
        const int32_t mode = kind.mode;
        const int32_t button = ButtonForMode(mode);
        EXPECT_GE(button, kFirstModeButton) << "mode " << mode;
        EXPECT_LE(button, kLastModeButton) << "mode " << mode;
        int32_t back = 12345;
        EXPECT_TRUE(ModeForButton(button, &back)) << "mode " << mode;
        EXPECT_EQ(back, mode);
    }
    // No two kinds share a button.
    for (const NoiseKind& kind : kNoiseKinds) {
        for (const NoiseKind& other : kNoiseKinds) {
            if (other.mode != kind.mode) {
                EXPECT_NE(ButtonForMode(kind.mode), ButtonForMode(other.mode))
                    << kind.name << " and " << other.name;
            }
        }
    }
    // Any mode the file may hold: among them those that an id sum of the first
    // button and the mode would take to OK (-199), Cancel (-198), the edit
    // (-100) or around the ends of 32 bits.
    for (const int32_t mode : {kModeNoKind, 7, -1, -199, -198, -100, kMin, kMax, kMax - 199}) {
        EXPECT_EQ(ButtonForMode(mode), kNoModeButton) << "mode " << mode;
    }
}

TEST(ModeButtons, OnlyAModeButtonSelectsAMode) {
    // OK and Cancel (1 and 2), the edit and its arrows, the ids either side
    // of the buttons' range, and ids of no control.
    for (const int32_t id : {1, 2, IDC_STRENGTH, IDC_STRENGTH_SPIN, kFirstModeButton - 1,
                             kLastModeButton + 1, 0, -1, 0xFFFF, kMin, kMax}) {
        int32_t mode = 12345;
        EXPECT_FALSE(ModeForButton(id, &mode)) << "id " << id;
        EXPECT_EQ(mode, 12345) << "id " << id;
    }
}

// ---- Centring ----------------------------------------------------------------

struct CentreCase {
    const char* name;
    int32_t left, top, right, bottom, screen_width, screen_height;
    WindowPlacement placement;
};
std::ostream& operator<<(std::ostream& out, const CentreCase& c) {
    return out << c.name << " (" << c.left << "," << c.top << ")-(" << c.right << ","
               << c.bottom << ") on " << c.screen_width << "x" << c.screen_height;
}

class CenteredPlacementTest : public ::testing::TestWithParam<CentreCase> {};

TEST_P(CenteredPlacementTest, HalvesTheSpareRoomTowardZero) {
    const CentreCase& c = GetParam();
    const WindowPlacement p =
        CenteredPlacement(c.left, c.top, c.right, c.bottom, c.screen_width, c.screen_height);
    EXPECT_EQ(p.x, c.placement.x);
    EXPECT_EQ(p.y, c.placement.y);
    EXPECT_EQ(p.width, c.placement.width);
    EXPECT_EQ(p.height, c.placement.height);
}

const CentreCase kCentreCases[] = {
    {"TemplatePosition", 40, 25, 340, 225, 1024, 768, {362, 284, 300, 200}},
    {"FromOrigin", 0, 0, 300, 200, 1024, 768, {362, 284, 300, 200}},
    {"OddSpareRoomRoundsDown", 0, 0, 301, 201, 1024, 768, {361, 283, 301, 201}},
    {"ThreeWiderThanScreen", 0, 0, 1027, 200, 1024, 768, {-1, 284, 1027, 200}},
    {"OneWiderThanScreen", 0, 0, 1025, 200, 1024, 768, {0, 284, 1025, 200}},
    {"ThreeTallerThanScreen", 0, 0, 300, 771, 1024, 768, {362, -1, 300, 771}},
    {"ExactlyTheScreen", 0, 0, 1024, 768, 1024, 768, {0, 0, 1024, 768}},
    {"OnASecondMonitorLeft", -1500, -300, -1200, -100, 1024, 768, {362, 284, 300, 200}},
    {"WideScreen", 100, 100, 400, 300, 1920, 1080, {810, 440, 300, 200}},
    // 2^32 - 1 pixels each way: the size saturates, the halves still fit.
    {"AbsurdRectangleDoesNotOverflow", kMin, kMin, kMax, kMax, 1024, 768,
     {-2147483135, -2147483263, kMax, kMax}},
};
INSTANTIATE_TEST_SUITE_P(Rectangles, CenteredPlacementTest, ::testing::ValuesIn(kCentreCases),
                         CaseName<CentreCase>);

}  // namespace
