#include "noise.h"

NoiseLevel NoiseLevelFromStrength(int32_t strength) {
    NoiseLevel level;
    level.spread = strength / 5;
    level.offset = level.spread / 2;
    return level;
}

Pixel StandardNoise(NoiseLevel level, Pixel p, uint32_t* state) {
    // The draw order R, G, B is part of the result: keep it.
    const int32_t r = p.r + NoiseDraw(level, state);
    const int32_t g = p.g + NoiseDraw(level, state);
    const int32_t b = p.b + NoiseDraw(level, state);
    return Pixel{static_cast<uint8_t>(ClampByte(b)), static_cast<uint8_t>(ClampByte(g)),
                 static_cast<uint8_t>(ClampByte(r))};
}

Pixel PixelOperator(int32_t mode, NoiseLevel level, Pixel p, uint32_t* state) {
    switch (mode) {
        case kModeStandard: return StandardNoise(level, p, state);
        case kModeBrightness: return BrightnessNoise(level, p, state);
        default: return p;
    }
}

int32_t DrawsPerPixel(int32_t mode) {
    switch (mode) {
        case kModeStandard: return 3;
        case kModeBrightness: return 1;
        default: return 0;
    }
}

void NoiseRowPlain(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
                   uint32_t* state) {
    for (int32_t x = 0; x < pixels; ++x) {
        uint8_t* px = row + 3 * static_cast<intptr_t>(x);
        const Pixel out = PixelOperator(mode, level, Pixel{px[0], px[1], px[2]}, state);
        px[0] = out.b;
        px[1] = out.g;
        px[2] = out.r;
    }
}
