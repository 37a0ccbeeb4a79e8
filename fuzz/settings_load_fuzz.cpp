// SPDX-License-Identifier: MIT
// Any bytes, of any length, as the settings file: the load takes the first
// eight it finds and leaves the record's other bytes as they were.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = FuzzTempDir();
    const std::string path = dir + kSettingsFileName;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    const NoiseSettings before{0x11111111, 0x22222222};
    g_noise_settings = before;
    if (LoadSettings(dir.c_str()) != 1) std::abort();
    unsigned char expected[sizeof(NoiseSettings)];
    std::memcpy(expected, &before, sizeof expected);
    std::memcpy(expected, data, size < sizeof expected ? size : sizeof expected);
    if (std::memcmp(expected, &g_noise_settings, sizeof expected) != 0) std::abort();

    // A save of what was loaded gives back exactly its eight bytes.
    if (SaveSettings(dir.c_str()) != 1) std::abort();
    unsigned char saved[sizeof(NoiseSettings) + 1];
    f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::abort();
    const size_t n = std::fread(saved, 1, sizeof saved, f);
    std::fclose(f);
    if (n != sizeof(NoiseSettings) || std::memcmp(saved, expected, n) != 0) std::abort();
    return 0;
}
