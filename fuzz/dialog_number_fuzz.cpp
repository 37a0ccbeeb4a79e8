// SPDX-License-Identifier: MIT
// Any text as the strength edit's: the reading agrees with a plain reference,
// the strength always lands in 1..100, and every number written reads back.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options_dialog.h"

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Saturating at the ends of 32 bits, as the dialog's reading does.
bool Reference(const std::string& text, int64_t* value) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    // At most one sign is taken, so "+-5" stops at the second sign with no digits and counts as
    // unreadable.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    size_t digits = 0;
    // Capping at 2^32 on each digit keeps v * 10 + 9 well inside 64 bits however long the text,
    // yet stays beyond both 32-bit ends: "99999999999" stops at 4294967296 and is clamped below to
    // 2147483647.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        v = std::min<int64_t>(v * 10 + (text[i] - '0'), int64_t{1} << 32);
    if (digits == 0) return false;
    *value = std::clamp<int64_t>(negative ? -v : v, INT32_MIN, INT32_MAX);
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input has no terminator of its own, so the length ends at the first NUL or at size, and
    // c_str() supplies the NUL.
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    // A marker value: a failed read must leave it untouched.
    int32_t got = 12345;
    int64_t want = 0;
    const bool read = ReadDecimal(text.c_str(), &got);
    if (read != Reference(text, &want)) std::abort();
    if (read && got != want) std::abort();
    if (!read && got != 12345) std::abort();

    const int32_t strength = StrengthFromText(text.c_str());
    if (strength < kStrengthLowest || strength > kStrengthHighest) std::abort();

    for (int32_t code : {0, 1, 8}) {
        const int32_t stepped = SpinStepValue(NumberInText(text.c_str()), code, kStrengthHighest,
                                              kStrengthLowest);
        if (stepped < kStrengthLowest || stepped > kStrengthHighest) std::abort();
    }

    // Taken from the raw bytes rather than the text, so NULs count too and any 32-bit value can
    // come up, INT32_MIN included.
    if (size >= 4) {
        int32_t v;
        std::memcpy(&v, data, sizeof v);
        char out[kDecimalTextSize];
        const int32_t length = WriteDecimal(v, out);
        int32_t back = 0;
        if (length != static_cast<int32_t>(std::strlen(out)) || !ReadDecimal(out, &back) || back != v)
            std::abort();
    }
    return 0;
}
