// SPDX-License-Identifier: MIT
#include "noise.h"

namespace {
// Each thread draws its own sequence, starting from the same state, so a run
// on a fresh thread is reproducible and no lock is needed.
thread_local uint32_t t_state = kNoiseRandomSeed;
}  // namespace

int32_t NoiseRandom() { return NextRandom(&t_state); }

uint32_t LoadThreadRandomState() { return t_state; }

void StoreThreadRandomState(uint32_t state) { t_state = state; }
