#include "run_settings.h"

#include "tool_files.h"

std::string WithSeparator(const std::string& dir) {
    if (!dir.empty() && dir.back() == '/') return dir;
    return dir + '/';
}

NoiseSettings ResolveRunSettings(const std::string* dir, const SettingsOverrides& overrides) {
    g_noiseSettings = NoiseSettings{0, 0};
    if (dir != nullptr) {
        LoadSettings(WithSeparator(*dir).c_str());
    } else {
        g_noiseSettings = NoiseSettings{kDefaultStrength, kDefaultMode};
    }
    NoiseSettings settings = g_noiseSettings;
    if (overrides.has_strength) settings.strength = overrides.strength;
    if (overrides.has_mode) settings.mode = overrides.mode;
    return settings;
}

namespace {

bool FillRunSettingsDir(const NoiseSettings& settings, RunSettingsDir* dir, std::string* error) {
    if (!MakePrivateDirectory(kSettingsFileName, &dir->path, error)) return false;
    if (dir->path.size() > static_cast<size_t>(kMaxSettingsDirLength)) {
        RemoveRunSettingsDir(dir);
        *error = "the temporary directory's path is too long for a settings directory (set TMPDIR)";
        return false;
    }
    // The module's own save writes the file, so its bytes are the module's.
    g_noiseSettings = settings;
    if (SaveSettings(dir->path.c_str()) != 1) {
        RemoveRunSettingsDir(dir);
        *error = "cannot store the settings in a temporary directory";
        return false;
    }
    return true;
}

}  // namespace

bool CreateRunSettingsDir(const NoiseSettings& settings, RunSettingsDir* dir, std::string* error) {
    // The save goes through a file of its own beside the settings file,
    // which the signal cleanup does not know: a signal waits until it is gone.
    DeferTerminatingSignals();
    const bool made = FillRunSettingsDir(settings, dir, error);
    ResumeTerminatingSignals();
    return made;
}

void RemoveRunSettingsDir(RunSettingsDir* dir) {
    if (dir->path.empty()) return;
    RemovePrivateDirectory(dir->path, kSettingsFileName);
    dir->path.clear();
}
