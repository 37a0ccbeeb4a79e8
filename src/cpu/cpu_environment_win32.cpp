// SPDX-License-Identifier: MIT
#include "cpu_environment.h"

// Constant false, so PlainKernelsForced never selects the plain paths here.
bool EnvironmentForcesPlainKernels() { return false; }
