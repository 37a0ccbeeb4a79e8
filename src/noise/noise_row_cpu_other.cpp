// Processors without vector kernels in this build: the plain loop only.
#include "noise_kernels.h"

NoiseKernelSupport NoiseKernelsSupported() { return NoiseKernelSupport{false, false}; }

NoiseRowFn BestNoiseRowKernel() { return NoiseRowPlain; }

std::vector<NoiseKernelInfo> BuiltNoiseKernels() { return {}; }
