// The options dialog as the host meets it: QZ_NOISE.dll loaded by the loader,
// FilterOption called over a host window, the dialog built from NOISEDLG and
// driven through Wine's real controls from a timer inside its own modal loop.
// Run under a Japanese locale (LANG=ja_JP.UTF-8): the dialog is an ANSI one.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../thread_dialog.h"

namespace {

using Bytes = std::vector<uint8_t>;
using FilterOptionFn = int32_t (*)(void* parent, const char* settings_dir);

constexpr int kEdit = 100;
constexpr int kSpin = 101;
constexpr int kStandard = 200;
constexpr int kBrightness = 201;

// The record's file bytes for a strength and a mode.
Bytes Record(int32_t strength, int32_t mode) {
    Bytes bytes;
    for (const int32_t field : {strength, mode}) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(field) >> shift));
        }
    }
    return bytes;
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02X ", b);
        out += cell;
    }
    return out.empty() ? "(empty)" : out;
}

FilterOptionFn LoadFilterOption() {
    static FilterOptionFn option = [] {
        HMODULE module = LoadLibraryA("QZ_NOISE.dll");
        return module ? reinterpret_cast<FilterOptionFn>(
                            reinterpret_cast<void*>(GetProcAddress(module, "FilterOption")))
                      : nullptr;
    }();
    return option;
}

// ---- Driving the dialog ------------------------------------------------------

// What a case does with the dialog once it is up. It runs inside the dialog's
// modal loop and should end the dialog, at once or by posting a key.
using Script = std::function<void(HWND dialog)>;

struct Driver {
    Script script;
    HWND dialog = nullptr;
    bool ran = false;
    bool timed_out = false;
    UINT_PTR poll = 0;
    UINT_PTR watchdog = 0;
};
Driver* g_driver = nullptr;

// A case that never ends its dialog fails instead of hanging the suite.
void CALLBACK EndStuckDialog(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    g_driver->timed_out = true;
    if (g_driver->dialog) EndDialog(g_driver->dialog, 0);
}

void CALLBACK RunScript(HWND, UINT, UINT_PTR id, DWORD) {
    HWND dialog = FindThreadDialog();
    if (dialog == nullptr) return;  // not up yet: the next tick looks again
    KillTimer(nullptr, id);
    g_driver->dialog = dialog;
    g_driver->ran = true;
    g_driver->script(dialog);
}

// The host's main window: the dialog's parent, deliberately off centre.
HWND HostWindow() {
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

struct Outcome {
    int32_t result = -100;  // FilterOption's
    bool ran = false;       // the script met the dialog
    bool timed_out = false;
};

Outcome RunFilterOption(const std::string& dir, Script script) {
    Driver driver;
    driver.script = std::move(script);
    g_driver = &driver;
    driver.poll = SetTimer(nullptr, 0, 10, RunScript);
    driver.watchdog = SetTimer(nullptr, 0, 10000, EndStuckDialog);
    Outcome outcome;
    outcome.result = LoadFilterOption()(HostWindow(), dir.c_str());
    KillTimer(nullptr, driver.poll);
    KillTimer(nullptr, driver.watchdog);
    // Nothing of this call's timers may reach the next one.
    MSG stale;
    while (PeekMessageA(&stale, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
    }
    g_driver = nullptr;
    outcome.ran = driver.ran;
    outcome.timed_out = driver.timed_out;
    return outcome;
}

// The user's actions, as the controls deliver them.

HWND Item(HWND dialog, int id) { return GetDlgItem(dialog, id); }

std::string EditText(HWND dialog) {
    char text[256];
    GetWindowTextA(Item(dialog, kEdit), text, sizeof text);
    return text;
}

// The edit reports a new text to the dialog before WM_SETTEXT returns, as it
// does for typing, pasting or deleting.
void SetEditText(HWND dialog, const std::string& text) {
    SendMessageA(Item(dialog, kEdit), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// One click of an arrow: the line code while pressed, end scroll on release,
// both sent to the dialog with the scroll bar's own window.
void ClickArrow(HWND dialog, int code) {
    const LPARAM bar = reinterpret_cast<LPARAM>(Item(dialog, kSpin));
    SendMessageA(dialog, WM_VSCROLL, MAKEWPARAM(code, 0), bar);
    SendMessageA(dialog, WM_VSCROLL, MAKEWPARAM(SB_ENDSCROLL, 0), bar);
}

void Click(HWND dialog, int id) { SendMessageA(Item(dialog, id), BM_CLICK, 0, 0); }

// A key goes to the focus window, or to the dialog when it has none, and is
// handled by the dialog's own loop once the script has returned.
void PostKey(HWND dialog, WPARAM key) {
    HWND focus = GetFocus();
    HWND target = focus && (focus == dialog || IsChild(dialog, focus)) ? focus : dialog;
    PostMessageA(target, WM_KEYDOWN, key, 1);
    PostMessageA(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

void PostAltF4(HWND dialog) {
    constexpr LPARAM kAltDown = LPARAM{1} << 29;
    PostMessageA(dialog, WM_SYSKEYDOWN, VK_F4, 1 | kAltDown);
}

void CloseBox(HWND dialog) { SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }

struct Checks {
    bool standard;
    bool brightness;
    bool operator==(const Checks& other) const {
        return standard == other.standard && brightness == other.brightness;
    }
};
std::ostream& operator<<(std::ostream& out, const Checks& c) {
    return out << "{standard " << (c.standard ? "checked" : "clear") << ", brightness "
               << (c.brightness ? "checked" : "clear") << "}";
}
Checks RadioChecks(HWND dialog) {
    return {IsDlgButtonChecked(dialog, kStandard) == BST_CHECKED,
            IsDlgButtonChecked(dialog, kBrightness) == BST_CHECKED};
}
constexpr Checks kStandardChecked{true, false};
constexpr Checks kBrightnessChecked{false, true};
constexpr Checks kNeitherChecked{false, false};

// ---- Fixture: a settings directory of the case's own --------------------------

class OptionsDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetACP(), 932u)
            << "the dialog's texts are code page 932: run the tests with LANG=ja_JP.UTF-8";
        ASSERT_NE(LoadFilterOption(), nullptr) << "QZ_NOISE.dll or its FilterOption not found";
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        static int serial = 0;
        dir_ = std::string(temp) + "qz-dialog-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++serial) + "\\";
        ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
        file_ = dir_ + "qz_noise.dat";
    }
    void TearDown() override {
        DeleteFileA(file_.c_str());
        RemoveDirectoryA(dir_.c_str());
    }

    void Store(const Bytes& bytes) const {
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    bool FileExists() const { return GetFileAttributesA(file_.c_str()) != INVALID_FILE_ATTRIBUTES; }
    Bytes Stored() const {
        std::ifstream in(file_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Runs FilterOption with the script and checks what every case needs: the
    // result 1, a dialog that was met and ended by the case itself.
    void Run(Script script) {
        const Outcome outcome = RunFilterOption(dir_, std::move(script));
        EXPECT_EQ(outcome.result, 1) << "FilterOption's result";
        EXPECT_TRUE(outcome.ran) << "the dialog never came up";
        EXPECT_FALSE(outcome.timed_out) << "the dialog did not end: the watchdog closed it";
    }

    void ExpectStored(const Bytes& expected, const std::string& what) const {
        ASSERT_TRUE(FileExists()) << what << ": no settings file in " << dir_;
        EXPECT_EQ(Hex(Stored()), Hex(expected)) << what;
    }

    std::string dir_, file_;
};

// ---- Opening -------------------------------------------------------------------

TEST_F(OptionsDialog, OpensWithDefaultsWithoutAFileAndOkSavesThem) {
    std::string text;
    Checks checks{};
    Run([&](HWND dialog) {
        text = EditText(dialog);
        checks = RadioChecks(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(text, "50");
    EXPECT_EQ(checks, kStandardChecked);
    ExpectStored({0x32, 0, 0, 0, 0, 0, 0, 0}, "OK at once with no file before");
}

TEST_F(OptionsDialog, ShowsTheTemplatesJapaneseTexts) {
    std::wstring caption, label, standard, brightness, cancel;
    auto text_of = [](HWND window) {
        wchar_t text[64];
        GetWindowTextW(window, text, 64);
        return std::wstring(text);
    };
    Run([&](HWND dialog) {
        caption = text_of(dialog);
        standard = text_of(Item(dialog, kStandard));
        brightness = text_of(Item(dialog, kBrightness));
        cancel = text_of(Item(dialog, IDCANCEL));
        Click(dialog, IDCANCEL);
    });
    EXPECT_EQ(caption, L"\u30CE\u30A4\u30BA");  // ノイズ
    EXPECT_EQ(standard, L"\u6A19\u6E96\u306E\u30CE\u30A4\u30BA(&N)");
    EXPECT_EQ(brightness, L"\u660E\u5EA6\u306B\u5BFE\u3059\u308B\u30CE\u30A4\u30BA(&V)");
    EXPECT_EQ(cancel, L"\uFF77\uFF6C\uFF9D\uFF7E\uFF99");  // half-width katakana
}

struct StoredCase {
    const char* name;
    Bytes file;
    std::string text;  // the edit's text at opening
    Checks checks;     // the radio buttons at opening
    Bytes saved;       // after OK pressed at once
};
std::ostream& operator<<(std::ostream& out, const StoredCase& c) {
    return out << c.name << " file " << Hex(c.file);
}

class OptionsDialogStored : public OptionsDialog,
                            public ::testing::WithParamInterface<StoredCase> {};

// The text shows the stored number unclamped; the opening's own change
// notification has already clamped the strength that OK saves.
TEST_P(OptionsDialogStored, OpensAsStoredAndOkSavesItClamped) {
    const StoredCase& c = GetParam();
    Store(c.file);
    std::string text;
    Checks checks{};
    Run([&](HWND dialog) {
        text = EditText(dialog);
        checks = RadioChecks(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(checks, c.checks);
    ExpectStored(c.saved, "OK at once");
}

const StoredCase kStoredCases[] = {
    {"Brightness", Record(10, 1), "10", kBrightnessChecked, Record(10, 1)},
    {"StrengthAboveRange", Record(250, 0), "250", kStandardChecked, Record(100, 0)},
    {"StrengthZero", Record(0, 1), "0", kBrightnessChecked, Record(1, 1)},
    {"StrengthNegative", Record(-1, 0), "-1", kStandardChecked, Record(1, 0)},
    {"StrengthInt32Min", Record(INT32_MIN, 0), "-2147483648", kStandardChecked, Record(1, 0)},
    {"ModeSeven", Record(50, 7), "50", kNeitherChecked, Record(50, 7)},
    {"ModeMinusOne", Record(50, -1), "50", kNeitherChecked, Record(50, -1)},
    {"ModeInt32Max", Record(50, INT32_MAX), "50", kNeitherChecked, Record(50, INT32_MAX)},
    {"ModeInt32Min", Record(50, INT32_MIN), "50", kNeitherChecked, Record(50, INT32_MIN)},
};
INSTANTIATE_TEST_SUITE_P(Files, OptionsDialogStored, ::testing::ValuesIn(kStoredCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(OptionsDialog, CentredOnThePrimaryScreenWhateverTheParent) {
    RECT outer{};
    Run([&](HWND dialog) {
        GetWindowRect(dialog, &outer);
        Click(dialog, IDCANCEL);
    });
    const int32_t width = outer.right - outer.left;
    const int32_t height = outer.bottom - outer.top;
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - width) / 2)
        << "screen width " << GetSystemMetrics(SM_CXSCREEN) << ", dialog width " << width;
    EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - height) / 2)
        << "screen height " << GetSystemMetrics(SM_CYSCREEN) << ", dialog height " << height;
}

// ---- The strength edit ----------------------------------------------------------

struct TypedCase {
    const char* name;
    std::string typed;
    int32_t strength;  // what OK then saves
};
std::ostream& operator<<(std::ostream& out, const TypedCase& c) {
    return out << c.name << " \"" << c.typed << "\"";
}

class OptionsDialogTyped : public OptionsDialog, public ::testing::WithParamInterface<TypedCase> {};

// Whatever is typed is clamped into the strength at once and never rewritten
// on screen; the stored mode rides along untouched.
TEST_P(OptionsDialogTyped, SetsTheClampedStrengthAndStaysAsTyped) {
    const TypedCase& c = GetParam();
    Store(Record(33, 1));
    std::string text;
    Run([&](HWND dialog) {
        SetEditText(dialog, c.typed);
        text = EditText(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(text, c.typed);
    ExpectStored(Record(c.strength, 1), "OK after typing");
}

const TypedCase kTypedCases[] = {
    {"Emptied", "", 1},
    {"InRange", "42", 42},
    {"Lowest", "1", 1},
    {"Highest", "100", 100},
    {"Above", "150", 100},
    {"Zero", "0", 1},
    {"Negative", "-5", 1},
    {"BlanksAndTrailingLetters", "  42abc", 42},
    {"PlusSign", "+7", 7},
    {"LeadingZeros", "0050", 50},
    // Only the first 29 characters are read: all zeros.
    {"TwentyNineZerosAndAFive", std::string(29, '0') + "5", 1},
    {"TwentyEightZerosAndAFive", std::string(28, '0') + "5", 5},
    {"NoNumber", "abc", 1},
    {"SignWithoutDigits", "-", 1},
    {"FullWidthDigits", "\x82\x54\x82\x4F", 1},  // ５０ in code page 932
    {"BeyondThirtyTwoBits", "99999999999", 100},
    {"WouldWrapToOne", "4294967297", 100},
    {"WouldWrapToFifty", "-4294967246", 1},
};
INSTANTIATE_TEST_SUITE_P(Texts, OptionsDialogTyped, ::testing::ValuesIn(kTypedCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(OptionsDialog, LastTextWins) {
    Store(Record(33, 0));
    Run([&](HWND dialog) {
        SetEditText(dialog, "150");
        SetEditText(dialog, "");
        SetEditText(dialog, "64");
        Click(dialog, IDOK);
    });
    ExpectStored(Record(64, 0), "OK after three texts");
}

// ---- The arrows -----------------------------------------------------------------

struct ArrowCase {
    const char* name;
    std::string start;
    std::vector<int> codes;  // each followed by SB_ENDSCROLL, as a click gives it
    std::string text;        // the edit's text afterwards
    int32_t strength;
};
std::ostream& operator<<(std::ostream& out, const ArrowCase& c) {
    out << c.name << " from \"" << c.start << "\" codes";
    for (int code : c.codes) out << " " << code;
    return out;
}

class OptionsDialogArrows : public OptionsDialog,
                            public ::testing::WithParamInterface<ArrowCase> {};

// A step starts from the edit's text, not from the strength, and leaves the
// text in its plain "%d" form.
TEST_P(OptionsDialogArrows, StepFromTheTextAndRewriteIt) {
    const ArrowCase& c = GetParam();
    Store(Record(33, 0));
    std::string text;
    Run([&](HWND dialog) {
        SetEditText(dialog, c.start);
        for (int code : c.codes) ClickArrow(dialog, code);
        text = EditText(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(text, c.text);
    ExpectStored(Record(c.strength, 0), "OK after the arrows");
}

constexpr int kUp = SB_LINEUP;
constexpr int kDown = SB_LINEDOWN;

const ArrowCase kArrowCases[] = {
    {"UpFromMiddle", "50", {kUp}, "51", 51},
    {"DownFromMiddle", "50", {kDown}, "49", 49},
    {"UpThreeDownFive", "50", {kUp, kUp, kUp, kDown, kDown, kDown, kDown, kDown}, "48", 48},
    {"UpAtTop", "100", {kUp}, "100", 100},
    {"DownAtBottom", "1", {kDown}, "1", 1},
    {"UpFromAbove", "150", {kUp}, "100", 100},
    {"DownFromAbove", "150", {kDown}, "100", 100},
    {"UpFromBelow", "-3", {kUp}, "1", 1},
    {"DownFromBelow", "-3", {kDown}, "1", 1},
    {"BlankAndTrailingLetters", " 7xyz", {kUp}, "8", 8},
    {"UpFromEmpty", "", {kUp}, "1", 1},
    {"DownFromEmpty", "", {kDown}, "1", 1},
    {"UpFromNoNumber", "abc", {kUp}, "1", 1},
    {"UpTwiceFromNoNumber", "abc", {kUp, kUp}, "2", 2},
    {"UpFromInt32Max", "2147483647", {kUp}, "100", 100},
    {"DownFromInt32Min", "-2147483648", {kDown}, "1", 1},
    {"UpFromBeyondThirtyTwoBits", "99999999999", {kUp}, "100", 100},
    {"UpFromLeadingZeros", "0099", {kUp}, "100", 100},
};
INSTANTIATE_TEST_SUITE_P(Clicks, OptionsDialogArrows, ::testing::ValuesIn(kArrowCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(OptionsDialog, EndScrollAloneRewritesTheText) {
    Store(Record(33, 0));
    std::string text;
    Run([&](HWND dialog) {
        SetEditText(dialog, "007");
        SendMessageA(dialog, WM_VSCROLL, MAKEWPARAM(SB_ENDSCROLL, 0),
                     reinterpret_cast<LPARAM>(Item(dialog, kSpin)));
        text = EditText(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(text, "7");
    ExpectStored(Record(7, 0), "OK after end scroll");
}

// Only the strength's own scroll bar steps it: the same codes from any other
// window leave the text alone.
TEST_F(OptionsDialog, ScrollCodesFromOtherWindowsAreIgnored) {
    Store(Record(33, 0));
    std::string text;
    Run([&](HWND dialog) {
        SetEditText(dialog, "007");
        for (HWND other : {Item(dialog, kEdit), Item(dialog, IDOK), HWND{nullptr}}) {
            SendMessageA(dialog, WM_VSCROLL, MAKEWPARAM(SB_LINEUP, 0),
                         reinterpret_cast<LPARAM>(other));
            SendMessageA(dialog, WM_VSCROLL, MAKEWPARAM(SB_ENDSCROLL, 0),
                         reinterpret_cast<LPARAM>(other));
        }
        text = EditText(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(text, "007");
    ExpectStored(Record(7, 0), "OK with the typed text");
}

// ---- The radio buttons ------------------------------------------------------------

TEST_F(OptionsDialog, RadioButtonsSelectTheMode) {
    for (const int32_t mode : {0, 1}) {
        SCOPED_TRACE("stored mode " + std::to_string(mode));
        Store(Record(50, mode));
        const int other = kStandard + 1 - mode;  // the button not checked at opening
        Checks after_other{}, after_stored{};
        Run([&](HWND dialog) {
            Click(dialog, other);
            after_other = RadioChecks(dialog);
            Click(dialog, kStandard + mode);
            after_stored = RadioChecks(dialog);
            Click(dialog, other);
            Click(dialog, IDOK);
        });
        EXPECT_EQ(after_other, mode == 0 ? kBrightnessChecked : kStandardChecked);
        EXPECT_EQ(after_stored, mode == 0 ? kStandardChecked : kBrightnessChecked);
        ExpectStored(Record(50, 1 - mode), "OK with the other button selected");
    }
}

TEST_F(OptionsDialog, StoredModeSevenChangesOnlyWhenAButtonIsSelected) {
    Store(Record(50, 7));
    Checks checks{};
    Run([&](HWND dialog) {
        SetEditText(dialog, "60");
        ClickArrow(dialog, kUp);
        checks = RadioChecks(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(checks, kNeitherChecked);
    ExpectStored(Record(61, 7), "OK without a button selected");

    Run([&](HWND dialog) {
        Click(dialog, kStandard);
        checks = RadioChecks(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(checks, kStandardChecked);
    ExpectStored(Record(61, 0), "OK with standard selected");
}

// Alt with the underlined letter reaches a button through the dialog's own
// keyboard handling, which then takes the Enter that follows.
TEST_F(OptionsDialog, MnemonicsSelectTheModes) {
    constexpr LPARAM kAltDown = LPARAM{1} << 29;
    for (const auto& [letter, mode] : {std::pair<char, int32_t>{'v', 1}, {'n', 0}}) {
        SCOPED_TRACE(std::string("Alt+") + letter);
        Store(Record(50, 1 - mode));
        Run([&, letter = letter](HWND dialog) {
            PostMessageA(dialog, WM_SYSCHAR, static_cast<WPARAM>(letter), 1 | kAltDown);
            PostKey(dialog, VK_RETURN);
        });
        ExpectStored(Record(50, mode), "Enter after the mnemonic");
    }
}

// ---- Ending ---------------------------------------------------------------------

struct EndingCase {
    const char* name;
    std::function<void(HWND)> end;
    bool saves;
};
std::ostream& operator<<(std::ostream& out, const EndingCase& c) { return out << c.name; }

class OptionsDialogEndings : public OptionsDialog,
                             public ::testing::WithParamInterface<EndingCase> {};

// OK and Enter end with 1, which FilterOption saves; Cancel, Escape, the close
// box and Alt+F4 end with 0, which leaves the file as it was.
TEST_P(OptionsDialogEndings, SaveExactlyOnOk) {
    const EndingCase& c = GetParam();
    Store(Record(33, 0));
    Run([&](HWND dialog) {
        SetEditText(dialog, "77");
        Click(dialog, kBrightness);
        c.end(dialog);
    });
    ExpectStored(c.saves ? Record(77, 1) : Record(33, 0), c.name);
}

TEST_P(OptionsDialogEndings, CreateTheFileExactlyOnOk) {
    const EndingCase& c = GetParam();
    Run([&](HWND dialog) { c.end(dialog); });
    if (c.saves) {
        ExpectStored(Record(50, 0), c.name);
    } else {
        EXPECT_FALSE(FileExists()) << c.name << " created " << file_;
    }
}

const EndingCase kEndingCases[] = {
    {"OkButton", [](HWND dialog) { Click(dialog, IDOK); }, true},
    {"EnterKey", [](HWND dialog) { PostKey(dialog, VK_RETURN); }, true},
    {"CancelButton", [](HWND dialog) { Click(dialog, IDCANCEL); }, false},
    {"EscapeKey", [](HWND dialog) { PostKey(dialog, VK_ESCAPE); }, false},
    {"CloseBox", CloseBox, false},
    {"AltF4", PostAltF4, false},
};
INSTANTIATE_TEST_SUITE_P(Ways, OptionsDialogEndings, ::testing::ValuesIn(kEndingCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A cancelled edit stays in the module's record until the next load: an
// empty file replaces none of its bytes, so the next dialog shows it.
TEST_F(OptionsDialog, CancelKeepsTheEditsInMemoryOnly) {
    Store(Record(33, 0));
    Run([&](HWND dialog) {
        SetEditText(dialog, "77");
        Click(dialog, kBrightness);
        Click(dialog, IDCANCEL);
    });
    ExpectStored(Record(33, 0), "after Cancel");

    Store({});
    std::string text;
    Checks checks{};
    Run([&](HWND dialog) {
        text = EditText(dialog);
        checks = RadioChecks(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(text, "77");
    EXPECT_EQ(checks, kBrightnessChecked);
    ExpectStored(Record(77, 1), "OK over an empty file after Cancel");
}

}  // namespace
