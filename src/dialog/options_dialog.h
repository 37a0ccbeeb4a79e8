// SPDX-License-Identifier: MIT
// Options dialog: the modal dialog that edits the settings record's strength
// and mode, and the "%d" text rules it follows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dialog_ids.h"
#include "noise.h"

// ---- The radio buttons of the noise kinds ------------------------------------

// Which button shows which mode. CheckRadioButton checks one id of a range of
// ids and clears every other id in it, so the buttons fill one range exactly.
struct ModeButton {
    int32_t mode;
    int32_t button;
};
constexpr ModeButton kModeButtons[] = {
    {kModeStandard, IDC_STANDARD},
    {kModeBrightness, IDC_BRIGHTNESS},
};
constexpr size_t kModeButtonCount = sizeof kModeButtons / sizeof kModeButtons[0];

constexpr int32_t LowestModeButton() {
    int32_t lowest = kModeButtons[0].button;
    for (const ModeButton& entry : kModeButtons) {
        if (entry.button < lowest) lowest = entry.button;
    }
    return lowest;
}
constexpr int32_t HighestModeButton() {
    int32_t highest = kModeButtons[0].button;
    for (const ModeButton& entry : kModeButtons) {
        if (entry.button > highest) highest = entry.button;
    }
    return highest;
}
// The range of ids that CheckRadioButton is given.
constexpr int32_t kFirstModeButton = LowestModeButton();
constexpr int32_t kLastModeButton = HighestModeButton();
// What a mode that no button shows is given to CheckRadioButton: an id outside
// the range, so that every button is cleared.
constexpr int32_t kNoModeButton = 0;

// The button that shows `mode`, or kNoModeButton. Any 32-bit mode may come
// from the settings file.
constexpr int32_t ButtonForMode(int32_t mode) {
    for (const ModeButton& entry : kModeButtons) {
        if (entry.mode == mode) return entry.button;
    }
    return kNoModeButton;
}

// The mode that the button `id` selects; false for an id that is no mode's
// button.
constexpr bool ModeForButton(int32_t id, int32_t* mode) {
    for (const ModeButton& entry : kModeButtons) {
        if (entry.button == id) {
            *mode = entry.mode;
            return true;
        }
    }
    return false;
}

// ---- The strength's text ------------------------------------------------------

// The range the dialog keeps the strength in.
constexpr int32_t kStrengthLowest = 1;
constexpr int32_t kStrengthHighest = 100;

// The strength edit's text is read into this many chars, NUL included, so only
// its first 29 characters ever count.
constexpr int32_t kEditTextBufferSize = 30;
// The longest "%d" text, -2147483648, and its NUL.
constexpr int32_t kDecimalTextSize = 12;

// Reads a number as "%d" does: leading white space, one optional sign, then
// digits up to the first other character. Returns false, leaving *value
// alone, when no digit was taken. A number beyond 32 bits saturates at
// INT32_MAX or INT32_MIN.
bool ReadDecimal(const char* text, int32_t* value);

// Writes value as signed decimal text into out[kDecimalTextSize]: a minus
// sign when negative, no plus, no leading zeros, no blanks. Returns its length.
int32_t WriteDecimal(int32_t value, char* out);

// The number a text gives the dialog: its "%d" reading, and 0 for a text that
// holds none (an empty one included).
int32_t NumberInText(const char* text);

// The edit handler's rule: the strength that the edit's text sets, the text's
// number clamped to 1..100. An empty text or one holding no number gives 1.
int32_t StrengthFromText(const char* text);

// The spin step's arithmetic: value moved by the low 16 bits of code (0, the
// upper arrow, adds 1; 1, the lower arrow, subtracts 1; any other code keeps
// it, saturating at the ends of 32 bits), then above upper made upper, then
// below lower made lower.
int32_t SpinStepValue(int32_t value, int32_t code, int32_t upper, int32_t lower);

// Where a window of the outer rectangle (left, top, right, bottom) goes to be
// centred on a screen of screen_width by screen_height pixels.
struct WindowPlacement {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};
WindowPlacement CenteredPlacement(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                  int32_t screen_width, int32_t screen_height);

#ifdef _WIN32
#include <windows.h>

// The dialog procedure of NOISEDLG; edits g_noise_settings in place and
// returns 0 for every message.
INT_PTR CALLBACK NoiseDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Steps the number in control `id`'s text by the scroll code, clamps it to
// lower..upper, writes it back as the control's text and stores it in target.
void SpinEditValue(HWND dialog, int32_t id, int32_t* target, int32_t upper, int32_t lower,
                   int32_t code);

// Centres the window on the primary screen, keeping its size.
void CenterOnScreen(HWND window);
#endif  // _WIN32
