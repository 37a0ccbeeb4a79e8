// SPDX-License-Identifier: MIT
#include "noise.h"

Pixel StandardNoise(NoiseLevel level, Pixel p, uint32_t* state) {
    // The draw order R, G, B is part of the result: keep it.
    const int32_t r = p.r + NoiseDraw(level, state);
    const int32_t g = p.g + NoiseDraw(level, state);
    const int32_t b = p.b + NoiseDraw(level, state);
    return Pixel{static_cast<uint8_t>(ClampByte(b)), static_cast<uint8_t>(ClampByte(g)),
                 static_cast<uint8_t>(ClampByte(r))};
}

void StandardNoiseRow(uint8_t* row, int32_t pixels, NoiseLevel level, uint32_t* state) {
    PlainRowOf<StandardNoise>(row, pixels, level, state);
}
