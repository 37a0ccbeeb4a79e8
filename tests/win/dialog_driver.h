// SPDX-License-Identifier: MIT
// The options dialog driven as a user drives it, through the platform's real
// controls: FilterOption called over a host window, the modal dialog it opens
// found from a timer inside that dialog's own message loop, and the user's
// clicks, keys and typing delivered the way the controls deliver them.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include "dialog_ids.h"
#include "options_dialog.h"

// The calling thread's visible dialog box, or null while it is not up yet.
HWND FindThreadDialog();
// A visible dialog box of another process, or null.
HWND FindProcessDialog(DWORD process_id);

// What a case does with the dialog once it is up. It runs inside the dialog's
// modal loop and should end the dialog, at once or by posting a key.
using DialogScript = std::function<void(HWND dialog)>;

struct DialogOutcome {
    int32_t result = -100;   // FilterOption's
    bool ran = false;        // the script met the dialog
    bool timed_out = false;  // still up after ten seconds, and ended with 0
};

// Calls the module's FilterOption over `parent` with the settings directory,
// and runs `script` as soon as the dialog is up. Nothing of this call's timers
// reaches the next one.
DialogOutcome RunFilterOption(HWND parent, const std::string& settings_dir, DialogScript script);

// A host's main window: a parent for the dialog, deliberately off centre.
HWND HostWindow();

// ---- The user's actions ---------------------------------------------------------

std::string EditText(HWND dialog);

// The edit reports a new text to the dialog before WM_SETTEXT returns, as it
// does for typing, pasting or deleting.
void SetEditText(HWND dialog, const std::string& text);

// One WM_VSCROLL to the dialog with `code` as its wParam, from the window `bar`.
void SendScroll(HWND dialog, uint32_t code, HWND bar);
// One click of an arrow of the strength's scroll bar: the line code while
// pressed, end scroll on release.
void ClickArrow(HWND dialog, uint32_t code);

void Click(HWND dialog, int id);

// A key goes to the focus window, or to the dialog when it has none, and is
// handled by the dialog's own loop once the script has returned.
void PostKey(HWND dialog, WPARAM key);
// Alt with the letter, as the keyboard delivers a mnemonic.
void PostMnemonic(HWND dialog, char letter);
void PostAltF4(HWND dialog);
void CloseBox(HWND dialog);

// ---- The radio buttons ----------------------------------------------------------

// Which of the mode buttons are checked, in the order of kModeButtons.
struct Checks {
    bool checked[kModeButtonCount] = {};
    bool operator==(const Checks& other) const {
        return std::equal(std::begin(checked), std::end(checked), std::begin(other.checked));
    }
};
std::ostream& operator<<(std::ostream& out, const Checks& checks);
Checks RadioChecks(HWND dialog);
// The buttons as they show `mode`: its own button alone, or none for a mode
// that no button shows.
Checks ChecksOf(int32_t mode);
