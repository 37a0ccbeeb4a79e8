// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "cpu_environment.h"

// Only an exact, case-sensitive match counts; an unset variable gives false.
bool EnvironmentForcesPlainKernels() {
    const char* value = std::getenv(kCpuEnvironmentVariable);
    return value != nullptr && std::strcmp(value, kCpuPlainValue) == 0;
}
