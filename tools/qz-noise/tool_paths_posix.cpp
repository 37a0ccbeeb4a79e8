// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "tool_paths.h"

namespace {

std::string Reason(int error_number) {
    std::string text = std::strerror(error_number);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

bool PathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool MakeDirectory(const std::string& path, std::string* error) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    *error = Reason(errno);
    return false;
}

bool ReadFileTimes(const std::string& path, FileTimes* times) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    times->access_seconds = st.st_atim.tv_sec;
    times->access_nanoseconds = st.st_atim.tv_nsec;
    times->modify_seconds = st.st_mtim.tv_sec;
    times->modify_nanoseconds = st.st_mtim.tv_nsec;
    return true;
}

bool SetFileTimes(const std::string& path, const FileTimes& times, std::string* error) {
    struct timespec both[2];
    both[0].tv_sec = static_cast<time_t>(times.access_seconds);
    both[0].tv_nsec = static_cast<long>(times.access_nanoseconds);
    both[1].tv_sec = static_cast<time_t>(times.modify_seconds);
    both[1].tv_nsec = static_cast<long>(times.modify_nanoseconds);
    if (utimensat(AT_FDCWD, path.c_str(), both, 0) == 0) return true;
    *error = Reason(errno);
    return false;
}
