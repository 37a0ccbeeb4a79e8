// Processors without vector kernels of the PNG rows use the plain ones.
#include "png_write.h"

void FilterPngRow(const uint8_t* row, const uint8_t* prev, size_t size, int32_t bpp,
                  uint8_t* out) {
    FilterPngRowScalar(row, prev, size, bpp, out);
}

const char* PngFilterKernelName() { return "plain"; }

void JoinPngAlpha(const uint8_t* bgr, const uint8_t* alpha, size_t pixels, uint8_t* rgba) {
    JoinPngAlphaPlain(bgr, alpha, pixels, rgba);
}
