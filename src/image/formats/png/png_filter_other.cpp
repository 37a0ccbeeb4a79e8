// SPDX-License-Identifier: MIT
// Processors without a vector kernel of the PNG row filter: the plain one only.
#include "png_write.h"

size_t PngFilterKernels(PngFilterKernel*, size_t) { return 0; }
