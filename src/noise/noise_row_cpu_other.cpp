// SPDX-License-Identifier: MIT
// Processors without vector kernels in this build: the plain loop only.
#include "noise_kernels.h"

NoiseRowFn BestNoiseRowKernel() { return NoiseRowPlain; }

std::vector<NoiseKernelInfo> BuiltNoiseKernels() { return {}; }
