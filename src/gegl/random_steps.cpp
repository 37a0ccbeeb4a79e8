// SPDX-License-Identifier: MIT
#include "random_steps.h"

#include "qznoise.h"

namespace {

// The generator runs through all 2^32 states before it repeats, so only a
// count's low 32 bits matter, and its upper four bytes step nothing.
constexpr int kCountBytes = 4;

// The step of k << (8 * i) draws for each of those bytes i of a count and
// each value k of that byte, 8 KiB, taken from the library's own jump: the
// states 0 and 1 jumped give c and a + c.
struct StepTable {
    RandomStep byte[kCountBytes][256];
};

StepTable MakeTable() {
    StepTable table;
    for (int i = 0; i < kCountBytes; ++i) {
        for (uint64_t k = 0; k < 256; ++k) {
            const uint64_t draws = k << (8 * i);
            const uint32_t c = qz_noise_jump(0, draws);
            table.byte[i][k] = RandomStep{qz_noise_jump(1, draws) - c, c};
        }
    }
    return table;
}

}  // namespace

RandomStep StepOfDraws(uint64_t draws) {
    static const StepTable table = MakeTable();
    // Steps of one generator commute, so the bytes may come in any order.
    RandomStep step{1, 0};
    for (int i = 0; i < kCountBytes; ++i, draws >>= 8) {
        const RandomStep& b = table.byte[i][draws & 0xFF];
        step = RandomStep{b.a * step.a, b.a * step.c + b.c};
    }
    return step;
}
