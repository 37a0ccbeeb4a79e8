// SPDX-License-Identifier: MIT
#include "noise.h"

void NoiseRowPlain(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
                   uint32_t* state) {
    // A mode that names no kind leaves the row as it is and draws nothing.
    const NoiseKind* kind = FindNoiseKind(mode);
    if (kind != nullptr) kind->plain_row(row, pixels, level, state);
}
