// SPDX-License-Identifier: MIT
// Settings: the module's settings record and its 8-byte file qz_noise.dat.
#pragma once

#include <cstdint>

// The record's 8 bytes in memory are exactly the file's 8 bytes: strength
// then mode, each a little-endian signed 32-bit integer.
struct NoiseSettings {
    int32_t strength;  // noise level in percent; the dialog keeps it in 1..100
    int32_t mode;      // 0 standard noise, 1 brightness noise, else no change
};
static_assert(sizeof(NoiseSettings) == 8, "the record is the file's 8 bytes");

constexpr int32_t kDefaultStrength = 50;
constexpr int32_t kDefaultMode = 0;

// The module's one settings record: zero until the first load.
extern NoiseSettings g_noise_settings;

constexpr const char kSettingsFileName[] = "qz_noise.dat";
constexpr int32_t kSettingsPathSize = 256;
// 243 bytes of directory + 12 of file name + the NUL fill the path buffer.
constexpr int32_t kMaxSettingsDirLength =
    kSettingsPathSize - static_cast<int32_t>(sizeof kSettingsFileName);

// Writes the directory string followed directly by "qz_noise.dat" into
// path[kSettingsPathSize]. Returns false, with path set to "", when the
// directory is longer than kMaxSettingsDirLength (or null).
bool BuildSettingsPath(const char* dir, char (&path)[kSettingsPathSize]);

// Fills *record from the settings file in `dir`: the bytes the file supplies
// replace the record's from the first on, the others keep their values;
// strength 50 and mode 0 when the file cannot be opened. Returns 1.
int32_t LoadSettingsInto(const char* dir, NoiseSettings* record);

// The module's load: LoadSettingsInto the module's record.
int32_t LoadSettings(const char* dir);

// Writes g_noise_settings to the file. Returns 1 when all 8 bytes reached it,
// 0 otherwise, in which case the previous file is left as it was.
int32_t SaveSettings(const char* dir);
