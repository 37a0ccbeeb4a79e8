// SPDX-License-Identifier: MIT
#include "cpu.h"

#include "cpu_environment.h"

// Asks the environment on the first call and keeps that answer.
bool PlainKernelsForced() {
    static const bool forced = EnvironmentForcesPlainKernels();
    return forced;
}
