#include "settings.h"

#include <cstring>

#include "settings_file.h"

NoiseSettings g_noise_settings;

bool BuildSettingsPath(const char* dir, char (&path)[kSettingsPathSize]) {
    path[0] = '\0';
    if (dir == nullptr) return false;
    // memchr bounds the scan: a directory without a NUL in reach is too long.
    const void* end = std::memchr(dir, '\0', static_cast<size_t>(kMaxSettingsDirLength) + 1);
    if (end == nullptr) return false;
    const size_t length = static_cast<size_t>(static_cast<const char*>(end) - dir);
    std::memcpy(path, dir, length);
    std::memcpy(path + length, kSettingsFileName, sizeof kSettingsFileName);
    return true;
}

int32_t LoadSettingsInto(const char* dir, NoiseSettings* record) {
    char path[kSettingsPathSize];
    const SettingsFileHandle file =
        BuildSettingsPath(dir, path) ? OpenSettingsForRead(path) : kNoSettingsFile;
    if (file == kNoSettingsFile) {
        record->strength = kDefaultStrength;
        record->mode = kDefaultMode;
        return 1;
    }
    // A short file replaces only the bytes it has; the rest keep their values.
    ReadSettingsBytes(file, record, sizeof *record);
    CloseSettingsFile(file);
    return 1;
}

int32_t LoadSettings(const char* dir) { return LoadSettingsInto(dir, &g_noise_settings); }

int32_t SaveSettings(const char* dir) {
    char path[kSettingsPathSize];
    if (!BuildSettingsPath(dir, path)) return 0;

    // The record goes to a new file beside the old one, which it replaces only
    // once all 8 bytes are in: a failed save leaves the previous settings.
    static constexpr char kSuffix[] = ".new";
    char temp[kSettingsPathSize + sizeof kSuffix];
    const size_t length = std::strlen(path);
    std::memcpy(temp, path, length);
    std::memcpy(temp + length, kSuffix, sizeof kSuffix);

    const SettingsFileHandle file = CreateSettingsFile(temp);
    if (file == kNoSettingsFile) return 0;
    const bool written =
        WriteSettingsBytes(file, &g_noise_settings, sizeof g_noise_settings) ==
        static_cast<int32_t>(sizeof g_noise_settings);
    const bool closed = CloseSettingsFile(file);
    if (!written || !closed || !ReplaceSettingsFile(temp, path)) {
        RemoveSettingsFile(temp);
        return 0;
    }
    return 1;
}
