// SPDX-License-Identifier: MIT
// filter-host.exe as a user runs it, in a process of its own: the title, and
// the options dialog over its own window, ended by the user's OK or Cancel.
//   filter_host_exe_test FILTER_HOST_EXE PLUGIN_DLL
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "dialog_driver.h"
#include "test_host.h"

namespace {

std::string g_host, g_dll;

struct Finished {
    DWORD exit_code = 0;
    std::string output;
};

// Starts filter-host with `args`; unless command_for_dialog is 0, waits for
// its dialog and sends it that command, as the user's click would. Returns
// its exit code and what it printed.
Finished RunHost(const std::string& args, UINT command_for_dialog) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string line = "\"" + g_host + "\" \"" + g_dll + "\" " + args;
    std::vector<char> mutable_line(line.begin(), line.end());
    mutable_line.push_back('\0');
    Finished done;
    if (!CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi)) {
        ADD_FAILURE() << "cannot start " << line;
        return done;
    }
    CloseHandle(write_end);

    // The user: waits for the dialog of that process and presses a button.
    bool pressed = command_for_dialog == 0;
    for (int tries = 0; !pressed && tries < 400; ++tries) {
        if (HWND dialog = FindProcessDialog(pi.dwProcessId)) {
            PostMessageA(dialog, WM_COMMAND, command_for_dialog, 0);
            pressed = true;
        } else if (WaitForSingleObject(pi.hProcess, 25) == WAIT_OBJECT_0) {
            break;
        }
    }
    EXPECT_TRUE(pressed) << "no dialog appeared for: " << args;

    char chunk[512];
    DWORD n = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &n, nullptr) && n > 0) done.output.append(chunk, n);
    if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 99);
        ADD_FAILURE() << "filter-host did not end: " << args;
    }
    GetExitCodeProcess(pi.hProcess, &done.exit_code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(read_end);
    return done;
}

class FilterHostExe : public ::testing::Test {
protected:
    // Without its final backslash, which would escape the closing quote;
    // filter-host puts the separator back.
    std::string DirArgument() const {
        return "\"" + dir_.path().substr(0, dir_.path().size() - 1) + "\"";
    }
    std::vector<uint8_t> Settings() const {
        bool exists = false;
        return dir_.Read("qz_noise.dat", &exists);
    }
    SettingsDir dir_;
};

TEST_F(FilterHostExe, TitleIsTheModulesOwnInUtf8) {
    const Finished done = RunHost("title", 0);
    EXPECT_EQ(done.exit_code, 0u);
    EXPECT_EQ(done.output.substr(0, done.output.find_first_of("\r\n")), "\xE3\x83\x8E\xE3\x82\xA4\xE3\x82\xBA\xE4\xBB\x98\xE5\x8A\xA0")
        << done.output;
    EXPECT_NE(done.output.find("values 1 and 10"), std::string::npos) << done.output;
}

struct AnswerCase {
    const char* name;
    UINT command;                       // the button the user presses
    std::vector<uint8_t> stored;  // the settings file afterwards; empty: none
};
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class FilterHostOptions : public FilterHostExe, public ::testing::WithParamInterface<AnswerCase> {};

// With no settings file before: OK saves the defaults, Cancel nothing.
TEST_P(FilterHostOptions, SaveExactlyOnOk) {
    const AnswerCase& c = GetParam();
    const Finished done = RunHost("options " + DirArgument(), c.command);
    EXPECT_EQ(done.exit_code, 0u) << done.output;
    EXPECT_NE(done.output.find("FilterOption returned 1"), std::string::npos) << done.output;
    EXPECT_EQ(Settings(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FilterHostOptions,
    ::testing::Values(AnswerCase{"Ok", IDOK, {0x32, 0, 0, 0, 0, 0, 0, 0}},
                      AnswerCase{"Cancel", IDCANCEL, {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return param.param.name; });

TEST_F(FilterHostExe, UsageAndUnloadableModule) {
    EXPECT_EQ(RunHost("frobnicate", 0).exit_code, 2u);
    g_dll += ".missing";
    const Finished done = RunHost("title", 0);
    g_dll.resize(g_dll.size() - 8);
    EXPECT_EQ(done.exit_code, 1u);
    EXPECT_NE(done.output.find("cannot load"), std::string::npos) << done.output;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: filter_host_exe_test FILTER_HOST_EXE PLUGIN_DLL\n");
        return 2;
    }
    g_host = argv[1];
    g_dll = argv[2];
    return RUN_ALL_TESTS();
}
