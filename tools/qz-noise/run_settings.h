// SPDX-License-Identifier: MIT
// The settings the tool's runs use: those of a settings directory, read as
// the module reads them, with the command line's on top.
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
