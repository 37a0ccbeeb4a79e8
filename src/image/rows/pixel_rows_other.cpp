// SPDX-License-Identifier: MIT
// Processors without vector kernels in this build: the plain loops only.
#include "pixel_rows.h"

size_t SwapRedBlueKernels(SwapRedBlueKernel*, size_t) { return 0; }
size_t SplitBgraKernels(SplitBgraKernel*, size_t) { return 0; }
size_t JoinBgraKernels(JoinBgraKernel*, size_t) { return 0; }
size_t BgraToBgrKernels(QuadsToBgrKernel*, size_t) { return 0; }
size_t RgbaToBgrKernels(QuadsToBgrKernel*, size_t) { return 0; }
size_t BgrIntoBgraKernels(BgrIntoQuadsKernel*, size_t) { return 0; }
size_t BgrIntoRgbaKernels(BgrIntoQuadsKernel*, size_t) { return 0; }
size_t JoinRgbaKernels(JoinRgbaKernel*, size_t) { return 0; }
