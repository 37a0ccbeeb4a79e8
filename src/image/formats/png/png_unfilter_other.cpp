// Processors without a vector kernel of the unfilter use the plain loop.
#include "png_unfilter.h"

void UnfilterPngRow(uint8_t type, uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp) {
    UnfilterPngRowPlain(type, row, prev, size, bpp);
}

size_t UnfilterPngKernels(UnfilterPngKernel* out, size_t capacity) {
    if (capacity > 0) out[0] = {"plain", UnfilterPngRowPlain, true};
    return 1;
}
