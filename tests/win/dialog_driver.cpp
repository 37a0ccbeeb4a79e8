// SPDX-License-Identifier: MIT
#include "dialog_driver.h"

#include <cstring>
#include <utility>

#include "test_host.h"

namespace {

// Runs a modal dialog under a script: RunFilterOption arms two timers, then blocks in
// FilterOption, whose message loop dispatches them. RunScript polls with FindThreadDialog until
// the dialog is visible and hands it to the script; EndStuckDialog ends one that is still up when
// the longer timer fires. Both reach the current call through g_driver, which therefore has to be
// set before the timers and cleared after them. The remaining functions send or post the messages
// behind a user's actions, or read the controls back.
bool IsVisibleDialog(HWND window) {
    char name[16];
    return GetClassNameA(window, name, sizeof name) && std::strcmp(name, "#32770") == 0 &&
           IsWindowVisible(window);
}

struct Driver {
    DialogScript script;
    HWND dialog = nullptr;
    bool ran = false;
    bool timed_out = false;
};
// The call in progress: timer procedures take no context. One at a time.
Driver* g_driver = nullptr;

// A case that never ends its dialog fails instead of hanging the suite.
void CALLBACK EndStuckDialog(HWND, UINT, UINT_PTR id, DWORD) {
    // SetTimer repeats until killed, so this keeps the watchdog to one shot. The dialog is null if
    // RunScript never met one; then just the flag is set.
    KillTimer(nullptr, id);
    g_driver->timed_out = true;
    if (g_driver->dialog) EndDialog(g_driver->dialog, 0);
}

void CALLBACK RunScript(HWND, UINT, UINT_PTR id, DWORD) {
    HWND dialog = FindThreadDialog();
    if (dialog == nullptr) return;  // not up yet: the next tick looks again
    // Killed before the script runs: a script that dispatches messages would otherwise be entered
    // again by the next tick.
    KillTimer(nullptr, id);
    // Stored before the script starts, so that the watchdog can end the dialog if the script
    // returns without doing so.
    g_driver->dialog = dialog;
    g_driver->ran = true;
    g_driver->script(dialog);
}

HWND Item(HWND dialog, int id) { return GetDlgItem(dialog, id); }

// Bit 29 of a keystroke message's lParam says Alt is held; with a repeat count of 1 the value is
// 0x20000001.
constexpr LPARAM kAltDown = LPARAM{1} << 29;

}  // namespace

HWND FindThreadDialog() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM out) -> BOOL {
            if (!IsVisibleDialog(window)) return TRUE;
            *reinterpret_cast<HWND*>(out) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND FindProcessDialog(DWORD process_id) {
    // The callback gets a single LPARAM, so the id to look for and the result travel together.
    struct Search {
        DWORD process_id;
        HWND found;
    } search{process_id, nullptr};
    EnumWindows(
        [](HWND window, LPARAM out) -> BOOL {
            auto* s = reinterpret_cast<Search*>(out);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s->process_id || !IsVisibleDialog(window)) return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

DialogOutcome RunFilterOption(HWND parent, const std::string& settings_dir, DialogScript script) {
    Driver driver;
    driver.script = std::move(script);
    g_driver = &driver;
    // Without a window, SetTimer ignores the id passed and returns a new one, which KillTimer
    // needs.
    const UINT_PTR poll = SetTimer(nullptr, 0, 10, RunScript);
    const UINT_PTR watchdog = SetTimer(nullptr, 0, 10000, EndStuckDialog);
    DialogOutcome outcome;
    outcome.result = OptionExport()(parent, settings_dir.c_str());
    KillTimer(nullptr, poll);
    KillTimer(nullptr, watchdog);
    // KillTimer leaves WM_TIMER messages already queued; one left here could be dispatched in the
    // next call's loop, so they are drained while g_driver is still set.
    MSG stale;
    while (PeekMessageA(&stale, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
    }
    g_driver = nullptr;
    outcome.ran = driver.ran;
    outcome.timed_out = driver.timed_out;
    return outcome;
}

HWND HostWindow() {
    // The static initialiser registers the class and creates the window once; later calls share
    // that window.
    static HWND host = [] {
        WNDCLASSA window_class = {};
        window_class.lpfnWndProc = DefWindowProcA;
        window_class.hInstance = GetModuleHandleA(nullptr);
        window_class.lpszClassName = "QzTestHost";
        RegisterClassA(&window_class);
        return CreateWindowExA(0, "QzTestHost", "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 30,
                               240, 160, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    }();
    return host;
}

std::string EditText(HWND dialog) {
    char text[256];
    GetWindowTextA(Item(dialog, IDC_STRENGTH), text, sizeof text);
    return text;
}

void SetEditText(HWND dialog, const std::string& text) {
    SendMessageA(Item(dialog, IDC_STRENGTH), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(text.c_str()));
}

void SendScroll(HWND dialog, uint32_t code, HWND bar) {
    SendMessageA(dialog, WM_VSCROLL, WPARAM{code}, reinterpret_cast<LPARAM>(bar));
}

void ClickArrow(HWND dialog, uint32_t code) {
    HWND bar = Item(dialog, IDC_STRENGTH_SPIN);
    SendScroll(dialog, code, bar);
    SendScroll(dialog, SB_ENDSCROLL, bar);
}

void Click(HWND dialog, int id) { SendMessageA(Item(dialog, id), BM_CLICK, 0, 0); }

void PostKey(HWND dialog, WPARAM key) {
    HWND focus = GetFocus();
    HWND target = focus && (focus == dialog || IsChild(dialog, focus)) ? focus : dialog;
    PostMessageA(target, WM_KEYDOWN, key, 1);
    // Bits 30 and 31 mark a key that was down and is now released; the low 1 is the repeat count.
    PostMessageA(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

void PostMnemonic(HWND dialog, char letter) {
    PostMessageA(dialog, WM_SYSCHAR, static_cast<WPARAM>(letter), 1 | kAltDown);
}

void PostAltF4(HWND dialog) { PostMessageA(dialog, WM_SYSKEYDOWN, VK_F4, 1 | kAltDown); }

void CloseBox(HWND dialog) { SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }

std::ostream& operator<<(std::ostream& out, const Checks& checks) {
    out << "{";
    for (size_t i = 0; i < kModeButtonCount; ++i) {
        out << (i > 0 ? ", " : "") << "mode " << kModeButtons[i].mode << " "
            << (checks.checked[i] ? "checked" : "clear");
    }
    return out << "}";
}

Checks RadioChecks(HWND dialog) {
    Checks checks;
    for (size_t i = 0; i < kModeButtonCount; ++i) {
        checks.checked[i] = IsDlgButtonChecked(dialog, kModeButtons[i].button) == BST_CHECKED;
    }
    return checks;
}

Checks ChecksOf(int32_t mode) {
    Checks checks;
    for (size_t i = 0; i < kModeButtonCount; ++i) checks.checked[i] = kModeButtons[i].mode == mode;
    return checks;
}
