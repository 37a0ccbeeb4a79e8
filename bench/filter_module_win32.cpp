// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdio>

#include "filter_module.h"

namespace {

using FilterProcFn = int32_t (*)(void* progress, FilterImageInfo* info, FilterRowFn* writer,
                                 FilterRowFn* reader, const char* settings_dir);

// Null until the first successful PrepareFilterRun. CallFilterProc calls it unchecked, so it may
// run only after that.
FilterProcFn g_filter_proc = nullptr;
// FilterRunFn is a plain function pointer that carries no data, so the directory for the next run
// waits here.
std::string g_settings_dir;

int32_t CallFilterProc(FilterImageInfo* info, FilterRowFn* writer, FilterRowFn* reader) {
    return g_filter_proc(nullptr, info, writer, reader, g_settings_dir.c_str());
}

// qz_noise.dat: strength then mode, each a little-endian signed 32-bit integer.
bool WriteSettings(const std::string& dir, int32_t strength, int32_t mode) {
    const std::string path = dir + "qz_noise.dat";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "filter_proc_speed: cannot write %s\n", path.c_str());
        return false;
    }
    // Shifting out each byte fixes the file's byte order whatever the host's: strength 50 and mode
    // 1 give 50 0 0 0 1 0 0 0.
    const uint8_t bytes[8] = {static_cast<uint8_t>(strength), static_cast<uint8_t>(strength >> 8),
                              static_cast<uint8_t>(strength >> 16), static_cast<uint8_t>(strength >> 24),
                              static_cast<uint8_t>(mode), static_cast<uint8_t>(mode >> 8),
                              static_cast<uint8_t>(mode >> 16), static_cast<uint8_t>(mode >> 24)};
    const bool ok = std::fwrite(bytes, 1, 8, f) == 8;
    // fclose comes first so that the file is closed even after a short write; it also flushes, so
    // a full disk may show only here.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

FilterRunFn PrepareFilterRun(const std::string& settings_dir, int32_t strength, int32_t mode) {
    // The module is loaded once and kept loaded, since the stored pointer leads into it.
    if (g_filter_proc == nullptr) {
        HMODULE module = LoadLibraryA("QZ_NOISE.dll");
        if (module == nullptr) return nullptr;
        g_filter_proc = reinterpret_cast<FilterProcFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "FilterProc")));
        if (g_filter_proc == nullptr) return nullptr;
    }
    // Each call overwrites the file and returns the same function, so a run uses the settings
    // prepared last.
    if (!WriteSettings(settings_dir, strength, mode)) return nullptr;
    g_settings_dir = settings_dir;
    return CallFilterProc;
}

const char* FilterModuleName() { return "QZ_NOISE.dll"; }
