// SPDX-License-Identifier: MIT
#include "settings.h"

#include <chrono>
#include <cstdio>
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

namespace {

// The file beside the settings file that a save writes first: "qz_noise.dat.new",
// or, where something already stands under that name (a leftover, a planted
// link), "qz_noise.dat.XXXXXXXX.new" with a number of this save's own.
constexpr char kSideSuffix[] = ".new";
constexpr int32_t kSidePathSize = kSettingsPathSize + 16;
constexpr int32_t kSideAttempts = 16;

void SidePath(const char* path, int32_t attempt, char (&side)[kSidePathSize]) {
    static uint32_t serial = 0;
    if (attempt == 0) {
        std::snprintf(side, sizeof side, "%s%s", path, kSideSuffix);
        return;
    }
    const auto ticks = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    const uint32_t number = static_cast<uint32_t>(ticks ^ (ticks >> 32)) + 0x9E3779B9u * ++serial;
    std::snprintf(side, sizeof side, "%s.%08X%s", path, static_cast<unsigned>(number), kSideSuffix);
}

SettingsFileHandle CreateSideFile(const char* path, char (&side)[kSidePathSize]) {
    for (int32_t attempt = 0; attempt < kSideAttempts; ++attempt) {
        SidePath(path, attempt, side);
        bool taken = false;
        const SettingsFileHandle file = CreateNewSettingsFile(side, &taken);
        if (file != kNoSettingsFile || !taken) return file;
    }
    return kNoSettingsFile;
}

// The record goes to a new file beside the old one, which it replaces only
// once all 8 bytes are in: a failed save leaves the previous settings.
bool SaveBesideAndReplace(const char* path) {
    char side[kSidePathSize];
    const SettingsFileHandle file = CreateSideFile(path, side);
    if (file == kNoSettingsFile) return false;
    const bool written = WriteSettingsBytes(file, &g_noise_settings, sizeof g_noise_settings) ==
                         static_cast<int32_t>(sizeof g_noise_settings);
    const bool closed = CloseSettingsFile(file);
    if (written && closed && ReplaceSettingsFile(side, path)) return true;
    RemoveSettingsFile(side);
    return false;
}

// With no settings file, the file is made as the legacy create makes it:
// exclusively, under its own name, so that nothing is left beside it in a
// folder that lets no name be removed or renamed (chattr +a); a save that
// stops short removes it again where the folder allows.
bool CreateSettings(const char* path, bool* taken) {
    const SettingsFileHandle file = CreateNewSettingsFile(path, taken);
    if (file == kNoSettingsFile) return false;
    const bool written = WriteSettingsBytes(file, &g_noise_settings, sizeof g_noise_settings) ==
                         static_cast<int32_t>(sizeof g_noise_settings);
    const bool closed = CloseSettingsFile(file);
    if (written && closed) return true;
    RemoveSettingsFile(path);
    return false;
}

}  // namespace

int32_t SaveSettings(const char* dir) {
    char path[kSettingsPathSize];
    if (!BuildSettingsPath(dir, path)) return 0;

    // A file the legacy create would refuse to cut stays as it is.
    SettingsFileState state = InspectSettingsFile(path);
    if (state == SettingsFileState::kRefused) return 0;
    if (state == SettingsFileState::kMissing) {
        bool taken = false;
        if (CreateSettings(path, &taken)) return 1;
        // Made by someone else meanwhile: saved over as any other file.
        if (!taken || InspectSettingsFile(path) != SettingsFileState::kPlain) return 0;
    }

    // An existing file is written in place, as the legacy functions write
    // it: the same file keeps its identity, access list and links (a
    // symbolic link's file is the one written, wherever it lies), and a
    // folder that lets nothing be renamed needs nothing beside it.
    if (RewriteSettingsInPlace(path, &g_noise_settings, sizeof g_noise_settings)) return 1;
    // Where an opener shares deletion but not writing, the file can still be
    // replaced; a link never is, so that no file but the settings file is
    // ever removed or replaced.
    if (!SettingsPathIsLink(path) && SaveBesideAndReplace(path)) return 1;
    return 0;
}
