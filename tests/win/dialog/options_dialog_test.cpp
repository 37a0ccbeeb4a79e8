// SPDX-License-Identifier: MIT
// The options dialog as the host meets it: QZ_NOISE.dll loaded by the loader,
// FilterOption called over a host window, the dialog built from NOISEDLG and
// driven through Wine's real controls from a timer inside its own modal loop.
// Run under a Japanese locale (LANG=ja_JP.UTF-8): the dialog is an ANSI one.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dialog_driver.h"
#include "noise.h"
#include "strength_cases.h"
#include "test_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
using strength_cases::ArrowCase;
using strength_cases::kLineUp;
using strength_cases::TypedCase;

HWND Item(HWND dialog, int id) { return GetDlgItem(dialog, id); }

// ---- Fixture: a settings directory of the case's own --------------------------

class OptionsDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetACP(), 932u)
            << "the dialog's texts are code page 932: run the tests with LANG=ja_JP.UTF-8";
        ASSERT_NO_THROW(OptionExport()) << "QZ_NOISE.dll or its FilterOption not found";
    }

    void Store(const Bytes& bytes) const { dir_.WriteSettings(bytes); }
    bool FileExists() const {
        bool exists = false;
        dir_.Read(kSettingsFile, &exists);
        return exists;
    }

    // Runs FilterOption over the host window with the script and checks what
    // every case needs: the result 1, a dialog that was met and ended by the
    // case itself.
    void Run(DialogScript script) {
        const DialogOutcome outcome = RunFilterOption(HostWindow(), dir_.path(), std::move(script));
        EXPECT_EQ(outcome.result, 1) << "FilterOption's result";
        EXPECT_TRUE(outcome.ran) << "the dialog never came up";
        EXPECT_FALSE(outcome.timed_out) << "the dialog did not end: the watchdog closed it";
    }

    void ExpectStored(const Bytes& expected, const std::string& what) const {
        bool exists = false;
        const Bytes stored = dir_.Read(kSettingsFile, &exists);
        ASSERT_TRUE(exists) << what << ": no settings file in " << dir_.path();
        EXPECT_EQ(Hex(stored), Hex(expected)) << what;
    }

    static constexpr char kSettingsFile[] = "qz_noise.dat";
    SettingsDir dir_;
};

// ---- Opening -------------------------------------------------------------------

TEST_F(OptionsDialog, ShowsTheTemplatesJapaneseTexts) {
    std::wstring caption, label, standard, brightness, cancel;
    auto text_of = [](HWND window) {
        wchar_t text[64];
        GetWindowTextW(window, text, 64);
        return std::wstring(text);
    };
    Run([&](HWND dialog) {
        caption = text_of(dialog);
        standard = text_of(Item(dialog, IDC_STANDARD));
        brightness = text_of(Item(dialog, IDC_BRIGHTNESS));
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
    std::optional<Bytes> file;  // none: no settings file at all
    std::string text;           // the edit's text at opening
    Checks checks;              // the radio buttons at opening
    Bytes saved;                // after OK pressed at once
};
std::ostream& operator<<(std::ostream& out, const StoredCase& c) {
    return out << c.name << " file " << (c.file ? Hex(*c.file) : "none");
}

class OptionsDialogStored : public OptionsDialog,
                            public ::testing::WithParamInterface<StoredCase> {};

// The text shows the stored number unclamped; the opening's own change
// notification has already clamped the strength that OK saves. Without a
// file the dialog opens with the defaults, and OK creates the file.
TEST_P(OptionsDialogStored, OpensAsStoredAndOkSavesItClamped) {
    const StoredCase& c = GetParam();
    if (c.file) Store(*c.file);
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
    {"NoFile", std::nullopt, "50", ChecksOf(kModeStandard), {0x32, 0, 0, 0, 0, 0, 0, 0}},
    {"Brightness", Record(10, 1), "10", ChecksOf(kModeBrightness), Record(10, 1)},
    {"StrengthAboveRange", Record(250, 0), "250", ChecksOf(kModeStandard), Record(100, 0)},
    {"StrengthZero", Record(0, 1), "0", ChecksOf(kModeBrightness), Record(1, 1)},
    {"StrengthNegative", Record(-1, 0), "-1", ChecksOf(kModeStandard), Record(1, 0)},
    {"StrengthInt32Min", Record(INT32_MIN, 0), "-2147483648", ChecksOf(kModeStandard),
     Record(1, 0)},
    {"ModeOfNoKind", Record(50, kModeNoKind), "50", ChecksOf(kModeNoKind), Record(50, kModeNoKind)},
    {"ModeSeven", Record(50, 7), "50", ChecksOf(kModeNoKind), Record(50, 7)},
    {"ModeMinusOne", Record(50, -1), "50", ChecksOf(kModeNoKind), Record(50, -1)},
    {"ModeInt32Max", Record(50, INT32_MAX), "50", ChecksOf(kModeNoKind), Record(50, INT32_MAX)},
    {"ModeInt32Min", Record(50, INT32_MIN), "50", ChecksOf(kModeNoKind), Record(50, INT32_MIN)},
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

INSTANTIATE_TEST_SUITE_P(Texts, OptionsDialogTyped,
                         ::testing::ValuesIn(strength_cases::kTypedCases),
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

class OptionsDialogArrows : public OptionsDialog,
                            public ::testing::WithParamInterface<ArrowCase> {};

// Each code comes from the strength's own scroll bar.
TEST_P(OptionsDialogArrows, StepFromTheTextAndRewriteIt) {
    const ArrowCase& c = GetParam();
    Store(Record(33, 0));
    std::string text;
    Run([&](HWND dialog) {
        SetEditText(dialog, c.start);
        for (const uint32_t code : c.codes) {
            SendScroll(dialog, code, Item(dialog, IDC_STRENGTH_SPIN));
        }
        text = EditText(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(text, c.text);
    ExpectStored(Record(c.strength, 0), "OK after the arrows");
}

INSTANTIATE_TEST_SUITE_P(Clicks, OptionsDialogArrows,
                         ::testing::ValuesIn(strength_cases::kArrowCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Only the strength's own scroll bar steps it: the same codes from any other
// window leave the text alone.
TEST_F(OptionsDialog, ScrollCodesFromOtherWindowsAreIgnored) {
    Store(Record(33, 0));
    std::string text;
    Run([&](HWND dialog) {
        SetEditText(dialog, "007");
        for (HWND other : {Item(dialog, IDC_STRENGTH), Item(dialog, IDOK), HWND{nullptr}}) {
            SendScroll(dialog, SB_LINEUP, other);
            SendScroll(dialog, SB_ENDSCROLL, other);
        }
        text = EditText(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(text, "007");
    ExpectStored(Record(7, 0), "OK with the typed text");
}

// ---- The radio buttons ------------------------------------------------------------

// From each stored mode, each other button selects its mode, and the stored
// mode's button selects it back; OK saves the last one clicked.
TEST_F(OptionsDialog, RadioButtonsSelectTheMode) {
    for (const ModeButton& stored : kModeButtons) {
        for (const ModeButton& other : kModeButtons) {
            if (other.mode == stored.mode) continue;
            SCOPED_TRACE("stored mode " + std::to_string(stored.mode) + ", then mode " +
                         std::to_string(other.mode));
            Store(Record(50, stored.mode));
            Checks after_other{}, after_stored{};
            Run([&](HWND dialog) {
                Click(dialog, other.button);
                after_other = RadioChecks(dialog);
                Click(dialog, stored.button);
                after_stored = RadioChecks(dialog);
                Click(dialog, other.button);
                Click(dialog, IDOK);
            });
            EXPECT_EQ(after_other, ChecksOf(other.mode));
            EXPECT_EQ(after_stored, ChecksOf(stored.mode));
            ExpectStored(Record(50, other.mode), "OK with the other button selected");
        }
    }
}

TEST_F(OptionsDialog, StoredModeSevenChangesOnlyWhenAButtonIsSelected) {
    Store(Record(50, 7));
    Checks checks{};
    Run([&](HWND dialog) {
        SetEditText(dialog, "60");
        ClickArrow(dialog, kLineUp);
        checks = RadioChecks(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(checks, ChecksOf(kModeNoKind));
    ExpectStored(Record(61, 7), "OK without a button selected");

    Run([&](HWND dialog) {
        Click(dialog, IDC_STANDARD);
        checks = RadioChecks(dialog);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(checks, ChecksOf(kModeStandard));
    ExpectStored(Record(61, 0), "OK with standard selected");
}

// Alt with the underlined letter reaches a button through the dialog's own
// keyboard handling, which then takes the Enter that follows.
TEST_F(OptionsDialog, MnemonicsSelectTheModes) {
    for (const auto& [letter, mode] : {std::pair<char, int32_t>{'v', 1}, {'n', 0}}) {
        SCOPED_TRACE(std::string("Alt+") + letter);
        Store(Record(50, 1 - mode));
        Run([&, letter = letter](HWND dialog) {
            PostMnemonic(dialog, letter);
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
        Click(dialog, IDC_BRIGHTNESS);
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
        EXPECT_FALSE(FileExists()) << c.name << " created " << dir_.file();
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
        Click(dialog, IDC_BRIGHTNESS);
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
    EXPECT_EQ(checks, ChecksOf(kModeBrightness));
    ExpectStored(Record(77, 1), "OK over an empty file after Cancel");
}

}  // namespace
