// SPDX-License-Identifier: MIT
// A private folder for the fuzz targets that need real files, made once per
// process and removed with everything in it when the process ends normally
// (libFuzzer ends by exit() after its time or its runs).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// The folder's path, ending in a separator.
inline const std::string& FuzzTempDir() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qz-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        static std::string made;
        made = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return pattern + "/";
    }();
    return dir;
}
