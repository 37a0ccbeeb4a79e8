// The settings the tool's runs use. FilterProc loads its settings from a
// directory itself, so the tool settles them first (from the user's settings
// directory and the command line), stores them in a private directory of its
// own and hands that directory to every run.
#pragma once

#include <cstdint>
#include <string>

#include "settings.h"

struct SettingsOverrides {
    bool has_strength = false;
    int32_t strength = 0;
    bool has_mode = false;
    int32_t mode = 0;
};

// `dir` with a path separator at its end, added when missing.
std::string WithSeparator(const std::string& dir);

// The record as the module loads it from `dir` (a separator added when
// missing), or strength 50 and standard noise when `dir` is null; then the
// overrides. The record starts from zero, as in a freshly loaded module, so
// that a short file keeps the module's meaning.
NoiseSettings ResolveRunSettings(const std::string* dir, const SettingsOverrides& overrides);

// A private directory holding `settings` as its settings file, for the runs.
struct RunSettingsDir {
    std::string path;  // ends with a separator
};

bool CreateRunSettingsDir(const NoiseSettings& settings, RunSettingsDir* dir, std::string* error);
void RemoveRunSettingsDir(RunSettingsDir* dir);
