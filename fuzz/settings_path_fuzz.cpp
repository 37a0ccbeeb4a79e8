// SPDX-License-Identifier: MIT
// Any directory string of any length: the path never runs past its buffer,
// and fits exactly when the directory does.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The string ends at the first NUL or at the end of the input, in a block
    // of exactly that length so the sanitizer sees any read beyond it.
    const void* nul = std::memchr(data, 0, size);
    const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    std::vector<char> dir(data, data + length);
    dir.push_back('\0');

    char path[kSettingsPathSize];
    const bool fits = BuildSettingsPath(dir.data(), path);
    if (fits != (length <= static_cast<size_t>(kMaxSettingsDirLength))) std::abort();
    if (fits) {
        if (std::memcmp(path, dir.data(), length) != 0) std::abort();
        if (std::strcmp(path + length, kSettingsFileName) != 0) std::abort();
    } else if (path[0] != '\0') {
        std::abort();
    }
    // The load and save with such a directory must stay inside their buffers
    // too; only names that cannot exist are tried, so nothing is created.
    if (!fits) {
        g_noise_settings = NoiseSettings{1, 2};
        if (LoadSettings(dir.data()) != 1) std::abort();
        if (g_noise_settings.strength != kDefaultStrength || g_noise_settings.mode != kDefaultMode)
            std::abort();
        if (SaveSettings(dir.data()) != 0) std::abort();
    }
    return 0;
}
