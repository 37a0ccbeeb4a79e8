// SPDX-License-Identifier: MIT
// The platform's side of PlainKernelsForced.
#pragma once

// Whether QZ_NOISE_CPU=plain is in the process's environment (POSIX), or
// false (Windows, where the module takes no configuration but its settings
// file).
bool EnvironmentForcesPlainKernels();
