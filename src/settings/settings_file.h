// SPDX-License-Identifier: MIT
// The file operations the settings code needs, one adapter per platform
// (settings_file_win32.cpp, settings_file_posix.cpp). Internal to settings.
#pragma once

#include <cstdint>

// A signed 32-bit handle, as the platform's legacy file functions give it.
using SettingsFileHandle = int32_t;
constexpr SettingsFileHandle kNoSettingsFile = -1;

// Opens an existing file for reading only; while it stays open others may
// read it but not write it. kNoSettingsFile when that cannot be had.
SettingsFileHandle OpenSettingsForRead(const char* path);

// Reads up to `size` bytes from the start; returns the count, or -1.
int32_t ReadSettingsBytes(SettingsFileHandle file, void* bytes, int32_t size);

// What stands at the settings path when a save begins.
enum class SettingsFileState {
    kMissing,  // nothing: the save creates the file
    kPlain,    // a file the save may rewrite
    kRefused,  // what the legacy create refuses to cut: a read-only, hidden or
               // system file (a file we may not write), a directory, a device
};
SettingsFileState InspectSettingsFile(const char* path);

// Creates `path` as a new, empty, normal file for writing. Whatever already
// stands there (a file, a link, a directory) is neither opened nor followed:
// kNoSettingsFile then, with *taken set.
SettingsFileHandle CreateNewSettingsFile(const char* path, bool* taken);

// Writes `size` bytes; returns the count written, or -1.
int32_t WriteSettingsBytes(SettingsFileHandle file, const void* bytes, int32_t size);

// Closes the file; returns false when data may not have reached it.
bool CloseSettingsFile(SettingsFileHandle file);

// Gives the complete file `from` the name `to`, where nothing stands.
bool PlaceSettingsFile(const char* from, const char* to);

// Puts the complete file `from` in the place of the existing file `to` in one
// step, with `to`'s attributes and security. Refuses, with `to` untouched,
// while another opener keeps `to` from being moved (a load reading it, an
// opener that does not share its deletion).
bool ReplaceSettingsFile(const char* from, const char* to);

// Writes `size` bytes over the start of the existing file `path` and cuts it
// after them, as the legacy create and write would, but without cutting it
// first. Refuses while a load reads it. True only when every byte reached the
// file.
bool RewriteSettingsInPlace(const char* path, const void* bytes, int32_t size);

// True when `path` is a symbolic link (or another reparse point) rather
// than the file itself.
bool SettingsPathIsLink(const char* path);

// Removes a file; a missing one is no error.
void RemoveSettingsFile(const char* path);
