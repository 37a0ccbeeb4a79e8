// Noise engine: the random source, the noise level's arithmetic and the two
// per-pixel operators. Everything here is integer arithmetic on plain values;
// nothing knows about hosts, rows callbacks or files.
#pragma once

#include <cstdint>

// Mode values stored in the settings record.
constexpr int32_t kModeStandard = 0;
constexpr int32_t kModeBrightness = 1;

// One pixel as it lies in a row: byte 0 is B, byte 1 G, byte 2 R.
struct Pixel {
    uint8_t b;
    uint8_t g;
    uint8_t r;
};

// The two values that shape every noise draw of a run, fixed for the run.
struct NoiseLevel {
    int32_t spread;  // strength / 5, truncated
    int32_t offset;  // spread / 2, truncated
};

// Integer hue (0..255 on a circle of 256 steps), saturation and value.
struct Hsv {
    int32_t h;
    int32_t s;
    int32_t v;
};

// --- Random source -------------------------------------------------------

// The state every thread starts from.
constexpr uint32_t kNoiseRandomSeed = 1;

// Returns 0..32767 and advances *state by one step of the generator.
inline int32_t NextRandom(uint32_t* state) {
    *state = *state * 214013u + 2531011u;
    return static_cast<int32_t>((*state >> 16) & 0x7FFFu);
}

// Returns 0..32767 and advances the calling thread's state.
int32_t NoiseRandom();

// The calling thread's state. Hot loops copy it into a local and store it
// back once: with mingw-w64 every thread_local access is a function call.
uint32_t LoadThreadRandomState();
void StoreThreadRandomState(uint32_t state);

// The state after `draws` numbers from `state`, in time logarithmic in draws:
// a part of a picture can start at its first pixel's place in the sequence.
uint32_t JumpRandomState(uint32_t state, uint64_t draws);

// --- Noise arithmetic ----------------------------------------------------

// Spread and offset for a stored strength, any 32-bit value, not clamped.
NoiseLevel NoiseLevelFromStrength(int32_t strength);

// One signed noise value; takes exactly one random number. A spread of 0 has
// no remainder: it yields 0 and still takes its number, so that the pixels
// after it receive the same numbers as at any other strength.
inline int32_t NoiseDraw(NoiseLevel level, uint32_t* state) {
    const int32_t r = NextRandom(state);
    if (level.spread == 0) return 0;
    return r % level.spread - level.offset;
}

// 0 for a negative value, 255 above 255, the value itself otherwise.
inline int32_t ClampByte(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// --- Per-pixel operators (the plain reference) ---------------------------

// Mode 0: R, G, B each move by their own draw, in that order (3 numbers).
Pixel StandardNoise(NoiseLevel level, Pixel p, uint32_t* state);

// Mode 1: the value of the pixel's hue/saturation/value moves by one draw.
Pixel BrightnessNoise(NoiseLevel level, Pixel p, uint32_t* state);

Hsv DecomposeHsv(Pixel p);
Pixel RecomposeHsv(Hsv hsv);

// Standard noise for mode 0, brightness noise for mode 1, and for any other
// mode the pixel unchanged with no random number taken.
Pixel PixelOperator(int32_t mode, NoiseLevel level, Pixel p, uint32_t* state);

// Number of random numbers one pixel takes in a mode.
int32_t DrawsPerPixel(int32_t mode);

// --- Rows ----------------------------------------------------------------

// The plain per-pixel loop over `pixels` packed B, G, R pixels, from pixel 0
// upward; the reference every fast kernel is held to.
void NoiseRowPlain(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
                   uint32_t* state);

// The row operation the run uses: the same result as NoiseRowPlain, bit for
// bit, by the fastest kernel this processor offers.
void NoiseRow(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
              uint32_t* state);
