// SPDX-License-Identifier: MIT
// Processors without a vector kernel of the unfilter: the plain loop only.
#include "png_unfilter.h"

size_t UnfilterPngKernels(UnfilterPngKernel*, size_t) { return 0; }
