// SPDX-License-Identifier: MIT
// The strength edit's cases, in one table each for the texts a user types and
// for the arrows clicked over a text: held natively to the dialog's rules on
// plain values, and under Wine to the dialog itself, built from its template
// and driven through the real controls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace strength_cases {

// The scroll bar's codes, as the low word of WM_VSCROLL's wParam carries them.
constexpr uint32_t kLineUp = 0;         // the upper arrow pressed
constexpr uint32_t kLineDown = 1;       // the lower arrow pressed
constexpr uint32_t kThumbPosition = 4;  // the thumb let go
constexpr uint32_t kEndScroll = 8;      // an arrow let go

struct TypedCase {
    const char* name;
    std::string typed;
    int32_t strength;  // what the text sets, and OK then saves
};
inline std::ostream& operator<<(std::ostream& out, const TypedCase& c) {
    return out << c.name << " \"" << c.typed << "\"";
}

inline const TypedCase kTypedCases[] = {
    {"Empty", "", 1},
    {"Default", "50", 50},
    {"InRange", "42", 42},
    {"Lowest", "1", 1},
    {"Highest", "100", 100},
    {"JustAbove", "101", 100},
    {"Above", "150", 100},
    {"Zero", "0", 1},
    {"Negative", "-5", 1},
    {"BlanksAndTrailingLetters", "  42abc", 42},
    {"PlusSign", "+7", 7},
    {"LeadingZeros", "0050", 50},
    // Only the first 29 characters are read: all zeros.
    {"TwentyNineZeros", std::string(29, '0'), 1},
    {"TwentyNineZerosAndAFive", std::string(29, '0') + "5", 1},
    {"TwentyEightZerosAndAFive", std::string(28, '0') + "5", 5},
    {"NoNumber", "abc", 1},
    {"BlanksOnly", "  ", 1},
    {"SignWithoutDigits", "-", 1},
    {"FullWidthDigits", "\x82\x54\x82\x4F", 1},  // ５０ in code page 932, as an IME types it
    {"BeyondThirtyTwoBits", "99999999999", 100},
    {"TwentyNineNines", std::string(29, '9'), 100},
    {"NegativeTwentyEightNines", "-" + std::string(28, '9'), 1},
    // 2^32 + 1 and -(2^32 - 50) would wrap to 1 and 50 in 32 bits.
    {"WouldWrapToOne", "4294967297", 100},
    {"WouldWrapToFifty", "-4294967246", 1},
};

// The codes of arrow clicks, each pressed and let go.
inline std::vector<uint32_t> Clicks(std::initializer_list<uint32_t> arrows) {
    std::vector<uint32_t> codes;
    for (const uint32_t arrow : arrows) {
        codes.push_back(arrow);
        codes.push_back(kEndScroll);
    }
    return codes;
}

struct ArrowCase {
    const char* name;
    std::string start;            // the edit's text before
    std::vector<uint32_t> codes;  // sent one by one from the strength's scroll bar
    std::string text;             // the edit's text after
    int32_t strength;             // what OK then saves
};
inline std::ostream& operator<<(std::ostream& out, const ArrowCase& c) {
    out << c.name << " from \"" << c.start << "\" codes";
    for (const uint32_t code : c.codes) out << " " << code;
    return out;
}

// A step starts from the edit's text, not from the strength, and leaves the
// text in its plain "%d" form.
inline const ArrowCase kArrowCases[] = {
    {"UpFromMiddle", "50", Clicks({kLineUp}), "51", 51},
    {"DownFromMiddle", "50", Clicks({kLineDown}), "49", 49},
    {"UpThreeDownFive", "50",
     Clicks({kLineUp, kLineUp, kLineUp, kLineDown, kLineDown, kLineDown, kLineDown, kLineDown}),
     "48", 48},
    {"UpAtTop", "100", Clicks({kLineUp}), "100", 100},
    {"DownAtBottom", "1", Clicks({kLineDown}), "1", 1},
    {"DownFromTop", "100", Clicks({kLineDown}), "99", 99},
    {"UpFromBottom", "1", Clicks({kLineUp}), "2", 2},
    {"UpFromAbove", "150", Clicks({kLineUp}), "100", 100},
    {"DownFromAbove", "150", Clicks({kLineDown}), "100", 100},
    {"UpFromBelow", "-3", Clicks({kLineUp}), "1", 1},
    {"DownFromBelow", "-3", Clicks({kLineDown}), "1", 1},
    {"UpFromZero", "0", Clicks({kLineUp}), "1", 1},
    {"BlankAndTrailingLetters", " 7xyz", Clicks({kLineUp}), "8", 8},
    {"UpFromLeadingZeros", "0099", Clicks({kLineUp}), "100", 100},
    // Any other code steps nothing, yet rewrites the text.
    {"EndScrollAloneRewritesZeros", "007", {kEndScroll}, "7", 7},
    {"ThumbPositionKeeps", "42", {kThumbPosition}, "42", 42},
    // Only the low word counts.
    {"HighWordIgnoredUp", "42", {0x00370000u | kLineUp}, "43", 43},
    {"HighWordIgnoredDown", "42", {0xFFFF0000u | kLineDown}, "41", 41},
    {"HighWordIgnoredOther", "42", {0x00010000u | kEndScroll}, "42", 42},
    {"UpFromEmpty", "", Clicks({kLineUp}), "1", 1},
    {"DownFromEmpty", "", Clicks({kLineDown}), "1", 1},
    {"UpFromNoNumber", "abc", Clicks({kLineUp}), "1", 1},
    {"UpTwiceFromNoNumber", "abc", Clicks({kLineUp, kLineUp}), "2", 2},
    {"EndScrollOverNoNumber", "abc", {kEndScroll}, "1", 1},
    {"UpFromInt32Max", "2147483647", Clicks({kLineUp}), "100", 100},
    {"DownFromInt32Min", "-2147483648", Clicks({kLineDown}), "1", 1},
    {"UpFromBeyondThirtyTwoBits", "99999999999", Clicks({kLineUp}), "100", 100},
    {"DownFromTwentyNineNines", std::string(29, '9'), Clicks({kLineDown}), "100", 100},
};

}  // namespace strength_cases
