// SPDX-License-Identifier: MIT
// Noise engine: the random source, the noise level's arithmetic, the per-pixel
// operators, the table of kinds of noise built on them, and the row operation.
// Everything here is integer arithmetic on plain values; nothing knows about
// hosts, row callbacks or files.
#pragma once

#include <cstdint>

// Mode values stored in the settings record; each names a row of
// kNoiseKinds below.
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

// Standard noise: R, G, B each move by their own draw, in that order.
Pixel StandardNoise(NoiseLevel level, Pixel p, uint32_t* state);

// Brightness noise: the value of the pixel's hue/saturation/value moves by
// one draw.
Pixel BrightnessNoise(NoiseLevel level, Pixel p, uint32_t* state);

Hsv DecomposeHsv(Pixel p);
Pixel RecomposeHsv(Hsv hsv);

// --- Kinds of noise ------------------------------------------------------

using PixelNoiseFn = Pixel (*)(NoiseLevel level, Pixel p, uint32_t* state);
using KindRowFn = void (*)(uint8_t* row, int32_t pixels, NoiseLevel level, uint32_t* state);

struct NoiseKind {
    int32_t mode;             // the value the settings record stores
    const char* name;         // one word, as the tool's --mode takes it
    const char* description;  // one line for the tool's help
    int32_t draws_per_pixel;  // random numbers one pixel takes, whatever its bytes
    PixelNoiseFn apply;       // the plain operator, the reference for every kernel
    KindRowFn plain_row;      // PlainRowOf<apply>, built in apply's own file
};

// `apply` over packed B, G, R pixels from pixel 0 upward. Each kind
// instantiates it beside its operator, where the compiler can inline the
// operator into the loop (a call per pixel costs standard noise 3x).
template <PixelNoiseFn kApply>
inline void PlainRowOf(uint8_t* row, int32_t pixels, NoiseLevel level, uint32_t* state) {
    for (int32_t x = 0; x < pixels; ++x) {
        uint8_t* px = row + 3 * static_cast<intptr_t>(x);
        const Pixel out = kApply(level, Pixel{px[0], px[1], px[2]}, state);
        px[0] = out.b;
        px[1] = out.g;
        px[2] = out.r;
    }
}

void StandardNoiseRow(uint8_t* row, int32_t pixels, NoiseLevel level, uint32_t* state);
void BrightnessNoiseRow(uint8_t* row, int32_t pixels, NoiseLevel level, uint32_t* state);

// Every kind of noise, row i for mode i. The pixel operator, the draw counts,
// the tool's --mode and the benchmarks all derive from this table; a vector
// kernel that does not implement a kind hands its rows to the plain loop.
inline constexpr NoiseKind kNoiseKinds[] = {
    {kModeStandard, "standard", "R, G and B each move by their own amount", 3, StandardNoise,
     StandardNoiseRow},
    {kModeBrightness, "brightness", "only the brightness moves, the hue stays", 1,
     BrightnessNoise, BrightnessNoiseRow},
};
constexpr int32_t kNoiseKindCount =
    static_cast<int32_t>(sizeof kNoiseKinds / sizeof kNoiseKinds[0]);

// The first mode value past the table: it names no kind, so pixels stay as
// they are and take no random number.
constexpr int32_t kModeNoKind = kNoiseKindCount;

// The kind a mode names, or null for any other value.
inline const NoiseKind* FindNoiseKind(int32_t mode) {
    return mode >= 0 && mode < kNoiseKindCount ? &kNoiseKinds[mode] : nullptr;
}

// The kind of that name, or null.
const NoiseKind* FindNoiseKindByName(const char* name);

// The operator of the mode's kind, and for a mode that names no kind the
// pixel unchanged with no random number taken.
Pixel PixelOperator(int32_t mode, NoiseLevel level, Pixel p, uint32_t* state);

// Number of random numbers one pixel takes in a mode (0 for no kind).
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

// The name of the kernel NoiseRow uses on this processor ("Avx2", "Sse2" or
// "plain"), for tools that report how they ran.
const char* NoiseRowKernelName();
