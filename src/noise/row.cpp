#include "noise.h"

void NoiseRow(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
              uint32_t* state) {
    NoiseRowPlain(row, pixels, mode, level, state);
}
