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

// Creates the file (an existing one is cut to length 0) as a normal file for
// reading and writing. kNoSettingsFile when it cannot be created.
SettingsFileHandle CreateSettingsFile(const char* path);

// Writes `size` bytes; returns the count written, or -1.
int32_t WriteSettingsBytes(SettingsFileHandle file, const void* bytes, int32_t size);

// Closes the file; returns false when data may not have reached it.
bool CloseSettingsFile(SettingsFileHandle file);

// Puts the complete file `from` in the place of `to` in one step, refusing
// while a reader holds `to` open and where `to` could not be rewritten (a
// read-only file). Returns false, with `to` untouched, if not.
bool ReplaceSettingsFile(const char* from, const char* to);

// Removes a file; a missing one is no error.
void RemoveSettingsFile(const char* path);
