// SPDX-License-Identifier: MIT
#include "thread_budget.h"

#include <algorithm>

// Hands out threads from one shared atomic count, so that callers on several threads need no lock.
void InitThreadBudget(ThreadBudget* budget, int32_t threads) { budget->free = threads; }

int32_t TakeThreads(ThreadBudget* budget, int32_t wanted) {
    if (budget == nullptr) return 0;
    int32_t free = budget->free.load();
    for (;;) {
        const int32_t taken = std::clamp(free, 0, std::max(wanted, 0));
        if (taken == 0) return 0;
        // A failed exchange reloads `free`, so the next pass clamps against the current count.
        if (budget->free.compare_exchange_weak(free, free - taken)) return taken;
    }
}

void ReturnThreads(ThreadBudget* budget, int32_t count) {
    if (budget != nullptr && count > 0) budget->free += count;
}
