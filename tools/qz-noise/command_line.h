// SPDX-License-Identifier: MIT
// The tool's command line: its options, their checks and messages (a
// mistyped option is answered with the nearest known one), and --help.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_run.h"
#include "noise.h"
#include "run_settings.h"

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
    bool has_settings_dir = false;
    std::string settings_dir;
    SettingsOverrides overrides;
    std::string output_dir;  // -o; run.batch is set with it
    bool make_output_dir = false;  // -o names a folder still to be made
    RunChoices run;          // what each file's run takes from the options
    uint32_t seed = kNoiseRandomSeed;
    bool continue_sequence = false;
    bool quiet = false;
    int32_t jobs = 0;  // -j; 0: one per processor
    std::vector<std::string> paths;
};

// Reads argv into *options, answering --help, --version and the lists on
// standard output. Returns -1 to go on, or the exit status (a usage error
// said on standard error).
int ParseArguments(int argc, char** argv, Options* options);

// The checks that need no file read: the files named, the folders, the
// output format. Returns -1 to go on, or the exit status.
int CheckArguments(Options* options);

// "qz-noise: MESSAGE", the usage and where to learn more, on standard error;
// returns kExitUsage.
int UsageError(const std::string& message);
