// Win32 file operations for the settings: the legacy HFILE functions.
#include <windows.h>

#include "settings_file.h"

SettingsFileHandle OpenSettingsForRead(const char* path) {
    return static_cast<SettingsFileHandle>(_lopen(path, OF_READ | OF_SHARE_DENY_WRITE));
}

int32_t ReadSettingsBytes(SettingsFileHandle file, void* bytes, int32_t size) {
    const UINT n = _lread(static_cast<HFILE>(file), bytes, static_cast<UINT>(size));
    return n == static_cast<UINT>(HFILE_ERROR) ? -1 : static_cast<int32_t>(n);
}

SettingsFileHandle CreateSettingsFile(const char* path) {
    return static_cast<SettingsFileHandle>(_lcreat(path, 0));
}

int32_t WriteSettingsBytes(SettingsFileHandle file, const void* bytes, int32_t size) {
    const UINT n = _lwrite(static_cast<HFILE>(file), static_cast<LPCCH>(bytes),
                           static_cast<UINT>(size));
    return n == static_cast<UINT>(HFILE_ERROR) ? -1 : static_cast<int32_t>(n);
}

bool CloseSettingsFile(SettingsFileHandle file) {
    return _lclose(static_cast<HFILE>(file)) != HFILE_ERROR;
}

bool ReplaceSettingsFile(const char* from, const char* to) {
    // A read-only file is one the user froze: it could not be cut to length
    // 0, so it is not replaced either. Wine's rename would pass over it.
    const DWORD attributes = GetFileAttributesA(to);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    // Fails while a load holds the old file open with writing denied.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void RemoveSettingsFile(const char* path) { DeleteFileA(path); }
