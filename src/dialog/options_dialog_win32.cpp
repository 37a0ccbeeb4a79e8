// SPDX-License-Identifier: MIT
// The options dialog on the platform's dialog manager: NoiseDlgProc and its
// two routines. The rules themselves live in dialog_text.cpp.
#include <windows.h>

#include "options_dialog.h"
#include "settings.h"

// OK and Cancel share WM_COMMAND with the strength edit and the mode buttons.
static_assert(IDOK < kFirstModeButton && IDCANCEL < kFirstModeButton && IDOK != IDC_STRENGTH &&
                  IDCANCEL != IDC_STRENGTH,
              "OK and Cancel must not read as the edit's or a mode button's command");

namespace {

// Opening: the stored strength is shown as it is, unclamped; the edit's change
// notification, nested inside SetWindowTextA, already clamps g_noise_settings.
void OpenDialog(HWND dialog) {
    char text[kDecimalTextSize];
    WriteDecimal(g_noise_settings.strength, text);
    SetWindowTextA(GetDlgItem(dialog, IDC_STRENGTH), text);
    // A mode that is no kind of noise has no button, and all stay cleared.
    CheckRadioButton(dialog, kFirstModeButton, kLastModeButton,
                     ButtonForMode(g_noise_settings.mode));
    CenterOnScreen(dialog);
}

// Runs for every notification of the edit; it never rewrites the text, so 150
// stays on screen while the strength is 100.
void ReadStrengthEdit(HWND dialog) {
    char text[kEditTextBufferSize];
    // Nothing read leaves the buffer untouched; an empty edit is the lowest
    // strength, and the text stays empty.
    if (GetWindowTextA(GetDlgItem(dialog, IDC_STRENGTH), text, kEditTextBufferSize) == 0) {
        g_noise_settings.strength = kStrengthLowest;
        return;
    }
    g_noise_settings.strength = StrengthFromText(text);
}

}  // namespace

void SpinEditValue(HWND dialog, int32_t id, int32_t* target, int32_t upper, int32_t lower,
                   int32_t code) {
    HWND edit = GetDlgItem(dialog, id);
    char text[kEditTextBufferSize];
    // An empty or failed read is an empty text, which steps from 0.
    if (GetWindowTextA(edit, text, kEditTextBufferSize) <= 0) text[0] = '\0';
    const int32_t value = SpinStepValue(NumberInText(text), code, upper, lower);

    char written[kDecimalTextSize];
    WriteDecimal(value, written);
    SetWindowTextA(edit, written);
    *target = value;
}

void CenterOnScreen(HWND window) {
    RECT outer;
    GetWindowRect(window, &outer);
    const WindowPlacement placement =
        CenteredPlacement(outer.left, outer.top, outer.right, outer.bottom,
                          GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    MoveWindow(window, placement.x, placement.y, placement.width, placement.height, TRUE);
}

INT_PTR CALLBACK NoiseDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    // The notification code in the high word is never looked at: any
    // notification from a control counts as its click or change.
    const int32_t low_word = LOWORD(wparam);
    switch (message) {
        case WM_INITDIALOG:
            OpenDialog(dialog);
            break;
        case WM_COMMAND:
            if (low_word == IDOK) EndDialog(dialog, 1);
            if (low_word == IDCANCEL) EndDialog(dialog, 0);
            if (low_word == IDC_STRENGTH) ReadStrengthEdit(dialog);
            // The check marks are the auto radio buttons' own doing.
            ModeForButton(low_word, &g_noise_settings.mode);
            break;
        case WM_SYSCOMMAND:
            if (low_word == SC_CLOSE) EndDialog(dialog, 0);
            break;
        case WM_VSCROLL:
            // Only the strength's arrows step it; a scroll bar is known by its id.
            if (GetWindowLongA(reinterpret_cast<HWND>(lparam), GWL_ID) == IDC_STRENGTH_SPIN) {
                SpinEditValue(dialog, IDC_STRENGTH, &g_noise_settings.strength, kStrengthHighest,
                              kStrengthLowest, static_cast<int32_t>(wparam & 0xFFFF));
            }
            break;
        default:
            break;
    }
    return 0;
}
