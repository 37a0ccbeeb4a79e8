#include "noise.h"

Hsv DecomposeHsv(Pixel p) { return Hsv{0, 0, p.r}; }

Pixel RecomposeHsv(Hsv hsv) {
    const auto v = static_cast<uint8_t>(hsv.v);
    return Pixel{v, v, v};
}

Pixel BrightnessNoise(NoiseLevel level, Pixel p, uint32_t* state) {
    Hsv hsv = DecomposeHsv(p);
    hsv.v = ClampByte(hsv.v + NoiseDraw(level, state));
    return RecomposeHsv(hsv);
}
