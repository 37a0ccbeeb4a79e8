// Processors without vector kernels in this build: the plain loop only.
#include "pixel_rows.h"

size_t SwapRedBlueKernels(SwapRedBlueKernel*, size_t) { return 0; }
