// SPDX-License-Identifier: MIT
// The common ground of every kind: the level a strength gives, and the choice
// of operator by mode.
#include <cstring>

#include "noise.h"

namespace {

// FindNoiseKind indexes the table by mode.
constexpr bool NoiseKindsInModeOrder() {
    for (int32_t i = 0; i < kNoiseKindCount; ++i) {
        if (kNoiseKinds[i].mode != i) return false;
    }
    return true;
}
static_assert(NoiseKindsInModeOrder(), "kNoiseKinds[i] is the kind of mode i");

}  // namespace

NoiseLevel NoiseLevelFromStrength(int32_t strength) {
    NoiseLevel level;
    level.spread = strength / 5;
    level.offset = level.spread / 2;
    return level;
}

const NoiseKind* FindNoiseKindByName(const char* name) {
    for (const NoiseKind& kind : kNoiseKinds) {
        if (std::strcmp(kind.name, name) == 0) return &kind;
    }
    return nullptr;
}

Pixel PixelOperator(int32_t mode, NoiseLevel level, Pixel p, uint32_t* state) {
    const NoiseKind* kind = FindNoiseKind(mode);
    return kind != nullptr ? kind->apply(level, p, state) : p;
}

int32_t DrawsPerPixel(int32_t mode) {
    const NoiseKind* kind = FindNoiseKind(mode);
    return kind != nullptr ? kind->draws_per_pixel : 0;
}
