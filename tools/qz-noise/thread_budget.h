// SPDX-License-Identifier: MIT
// The threads a process may run at once, shared by everything that starts
// threads (files of a batch, bands of a picture, the stages of a streamed
// run), so that together they never ask for more than the machine was given.
#pragma once

#include <atomic>
#include <cstdint>

struct ThreadBudget {
    std::atomic<int32_t> free{0};
};

void InitThreadBudget(ThreadBudget* budget, int32_t threads);
// Takes up to `wanted` threads, as many as are free; returns how many. A
// null budget has none to give and takes none back.
int32_t TakeThreads(ThreadBudget* budget, int32_t wanted);
// Gives back `count` threads taken before (nothing when count <= 0).
void ReturnThreads(ThreadBudget* budget, int32_t count);
