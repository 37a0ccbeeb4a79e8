#include "filter_module.h"
#include "host_interface.h"

namespace {
// The native run driver's FilterProc takes the module's own ImageInfo, whose
// first two fields are the ones a host passes.
int32_t CallFilterProc(void* progress, FilterImageInfo* info, FilterRowFn* writer, FilterRowFn* reader,
                       const char* settings_dir) {
    ImageInfo image{info->width, info->height};
    return FilterProc(progress, &image, writer, reader, settings_dir);
}
}  // namespace

FilterProcFn LoadFilterProc() { return CallFilterProc; }

const char* FilterModuleName() { return "native run driver"; }
