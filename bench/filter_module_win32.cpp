#include <windows.h>

#include "filter_module.h"

FilterProcFn LoadFilterProc() {
    HMODULE module = LoadLibraryA("QZ_NOISE.dll");
    if (module == nullptr) return nullptr;
    return reinterpret_cast<FilterProcFn>(reinterpret_cast<void*>(GetProcAddress(module, "FilterProc")));
}

const char* FilterModuleName() { return "QZ_NOISE.dll"; }
