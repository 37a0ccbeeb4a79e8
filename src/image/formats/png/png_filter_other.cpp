// Processors without a vector kernel of the PNG row filter use the plain one.
#include "png_write.h"

void FilterPngRow(const uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp,
                  uint8_t* out) {
    FilterPngRowScalar(row, prev, size, bpp, out);
}

const char* PngFilterKernelName() { return "plain"; }
