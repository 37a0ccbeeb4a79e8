// SPDX-License-Identifier: MIT
#include "run_settings.h"

std::string WithSeparator(const std::string& dir) {
    if (!dir.empty() && dir.back() == '/') return dir;
    return dir + '/';
}

NoiseSettings ResolveRunSettings(const std::string* dir, const SettingsOverrides& overrides) {
    NoiseSettings settings{0, 0};
    if (dir != nullptr) {
        LoadSettingsInto(WithSeparator(*dir).c_str(), &settings);
    } else {
        settings = NoiseSettings{kDefaultStrength, kDefaultMode};
    }
    // The flags decide, not the values, so an explicit 0 still replaces what was loaded or set by
    // default. With neither flag set the record comes back as it was.
    if (overrides.has_strength) settings.strength = overrides.strength;
    if (overrides.has_mode) settings.mode = overrides.mode;
    return settings;
}
