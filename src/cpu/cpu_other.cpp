// SPDX-License-Identifier: MIT
// Processors for which this build holds no vector kernels.
#include "cpu.h"

const CpuFeatures& ProcessorFeatures() {
    static const CpuFeatures none{false, false, false};
    return none;
}
