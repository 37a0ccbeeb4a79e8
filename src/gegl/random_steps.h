// SPDX-License-Identifier: MIT
// Jumps of the filter's random generator by any count of draws, in four
// table look-ups: GEGL starts the generator afresh for every row of every
// rectangle it hands over, often rows of a hundred pixels.
#pragma once

#include <cstdint>

// Any count of steps of a linear congruential generator is one step of the
// same form: state -> a * state + c (mod 2^32).
struct RandomStep {
    uint32_t a;
    uint32_t c;
};

inline uint32_t ApplyStep(RandomStep step, uint32_t state) { return step.a * state + step.c; }

// The step of `draws` draws: for every state, ApplyStep gives what
// qz_noise_jump(state, draws) gives.
RandomStep StepOfDraws(uint64_t draws);
