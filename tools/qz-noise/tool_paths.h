// SPDX-License-Identifier: MIT
// What the tool asks of names in the file system besides reading and
// writing files (tool_files.h): whether a name is taken, a folder to make,
// and a file's times to give another.
#pragma once

#include <cstdint>
#include <string>

// Whether anything has that name: a file, a folder, a device, a symbolic
// link even where it leads nowhere.
bool PathExists(const std::string& path);

// Makes the folder `path` (one level: its parent must exist), with the
// permissions the umask leaves. False with a short reason ("permission
// denied") in *error.
bool MakeDirectory(const std::string& path, std::string* error);

// A file's access and modification times, to the nanosecond.
struct FileTimes {
    int64_t access_seconds = 0;
    int64_t access_nanoseconds = 0;
    int64_t modify_seconds = 0;
    int64_t modify_nanoseconds = 0;
};

// The times of the file `path` names (symbolic links followed). False when
// it has none to give (it cannot be looked at).
bool ReadFileTimes(const std::string& path, FileTimes* times);

// Gives `path` (symbolic links followed) those times, as touch -r does.
// False with a short reason in *error.
bool SetFileTimes(const std::string& path, const FileTimes& times, std::string* error);
