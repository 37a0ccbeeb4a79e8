// SPDX-License-Identifier: MIT
#include "filter_module.h"
#include "host_interface.h"
#include "noise.h"
#include "settings.h"

namespace {

NoiseSettings g_settings{};

// The run driver's ImageInfo is the first two fields of the host's record.
int32_t CallRunFilter(FilterImageInfo* info, FilterRowFn* writer, FilterRowFn* reader) {
    ImageInfo image{info->width, info->height};
    uint32_t state = kNoiseRandomSeed;
    return RunFilter(g_settings, &state, &image, writer, reader, nullptr);
}

}  // namespace

FilterRunFn PrepareFilterRun(const std::string& /*settings_dir*/, int32_t strength, int32_t mode) {
    g_settings = NoiseSettings{strength, mode};
    return CallRunFilter;
}

const char* FilterModuleName() { return "native run driver"; }
