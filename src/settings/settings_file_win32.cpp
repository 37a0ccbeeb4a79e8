// SPDX-License-Identifier: MIT
// Win32 file operations for the settings: the legacy HFILE functions for the
// load, the file functions that can create exclusively and replace for the
// save.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "settings_file.h"

namespace {

HANDLE AsHandle(SettingsFileHandle file) { return LongToHandle(file); }

// Handles of kernel objects fit 32 bits, as HFILE relies on.
SettingsFileHandle FromHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kNoSettingsFile
                                          : static_cast<SettingsFileHandle>(HandleToLong(handle));
}

// ReplaceFileA carries the old file's access list over on Windows; Wine's
// gives the new file the folder's default (there, the Unix mode), so the old
// list goes onto the new file first: a file the user made private stays so.
bool CopyAccessList(const char* from, const char* to) {
    DWORD needed = 0;
    GetFileSecurityA(from, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0) return false;
    std::vector<uint8_t> descriptor(needed);
    return GetFileSecurityA(from, DACL_SECURITY_INFORMATION, descriptor.data(), needed,
                            &needed) &&
           SetFileSecurityA(to, DACL_SECURITY_INFORMATION, descriptor.data());
}

}  // namespace

SettingsFileHandle OpenSettingsForRead(const char* path) {
    return static_cast<SettingsFileHandle>(_lopen(path, OF_READ | OF_SHARE_DENY_WRITE));
}

int32_t ReadSettingsBytes(SettingsFileHandle file, void* bytes, int32_t size) {
    const UINT n = _lread(static_cast<HFILE>(file), bytes, static_cast<UINT>(size));
    return n == static_cast<UINT>(HFILE_ERROR) ? -1 : static_cast<int32_t>(n);
}

SettingsFileState InspectSettingsFile(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return SettingsFileState::kMissing;
    // _lcreat with the attribute 0 is refused a hidden or system file as well
    // as a read-only one (Wine's would cut the first two all the same).
    constexpr DWORD kRefused = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                               FILE_ATTRIBUTE_DEVICE;
    return (attributes & kRefused) != 0 ? SettingsFileState::kRefused : SettingsFileState::kPlain;
}

SettingsFileHandle CreateNewSettingsFile(const char* path, bool* taken) {
    // CREATE_NEW fails on any name that stands, a link even when it leads
    // nowhere, so nothing planted there is written through.
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                 GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
    }
    return FromHandle(file);
}

int32_t WriteSettingsBytes(SettingsFileHandle file, const void* bytes, int32_t size) {
    DWORD written = 0;
    if (!WriteFile(AsHandle(file), bytes, static_cast<DWORD>(size), &written, nullptr)) return -1;
    return static_cast<int32_t>(written);
}

bool CloseSettingsFile(SettingsFileHandle file) {
    const HANDLE handle = AsHandle(file);
    // A handle opened for reading only cannot be flushed and has nothing to.
    const bool flushed = FlushFileBuffers(handle) || GetLastError() == ERROR_ACCESS_DENIED;
    return CloseHandle(handle) && flushed;
}

bool PlaceSettingsFile(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != 0;
}

bool ReplaceSettingsFile(const char* from, const char* to) {
    // The old file can be moved only if every opener shares its deletion.
    // Asked first: Wine's ReplaceFileA, failing on that, leaves a temporary
    // file of its own in the folder.
    const HANDLE probe = CreateFileA(to, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                     FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    if (!CopyAccessList(to, from)) return false;
    if (ReplaceFileA(to, from, nullptr, 0, nullptr, nullptr)) return true;
    // The old file is gone already and the new one waits under its own name.
    return GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT && PlaceSettingsFile(from, to);
}

bool RewriteSettingsInPlace(const char* path, const void* bytes, int32_t size) {
    // The access and sharing _lcreat asks for: a load, which denies writing,
    // keeps us out.
    const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    uint8_t old[64];
    LARGE_INTEGER old_size = {};
    DWORD kept = 0;
    const LARGE_INTEGER start = {};
    const bool read = size <= static_cast<int32_t>(sizeof old) &&
                      GetFileSizeEx(file, &old_size) &&
                      ReadFile(file, old, static_cast<DWORD>(size), &kept, nullptr);
    DWORD written = 0;
    const bool complete = read && SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
                          WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) &&
                          written == static_cast<DWORD>(size) && SetEndOfFile(file) &&
                          FlushFileBuffers(file);
    if (read && !complete) {
        // A write that stopped short puts back what it overwrote.
        SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
        WriteFile(file, old, kept, &written, nullptr);
        SetFilePointerEx(file, old_size, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
    }
    return CloseHandle(file) && complete;
}

bool SettingsPathIsLink(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return true;
    }
    // Wine shows a Unix symbolic link as the file it leads to: the path the
    // open file ends at tells them apart.
    const HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char final_path[MAX_PATH + 8];
    const DWORD length = GetFinalPathNameByHandleA(file, final_path, sizeof final_path,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    char full_path[MAX_PATH + 8];
    const DWORD full = GetFullPathNameA(path, sizeof full_path, full_path, nullptr);
    if (length == 0 || length >= sizeof final_path || full == 0 || full >= sizeof full_path) {
        return true;  // unknown: treated as a link, so never replaced
    }
    const char* ends_at = final_path;
    if (std::strncmp(ends_at, "\\\\?\\", 4) == 0) ends_at += 4;
    // Windows' names match whatever their letters' case.
    const size_t n = std::strlen(ends_at);
    if (n != std::strlen(full_path)) return true;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < n; ++i) {
        if (lower(ends_at[i]) != lower(full_path[i])) return true;
    }
    return false;
}

void RemoveSettingsFile(const char* path) { DeleteFileA(path); }
