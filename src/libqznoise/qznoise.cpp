// SPDX-License-Identifier: MIT
// The library's calls over the noise engine. A picture goes through
// NoiseRow row by row, rows top first, as the module's run takes its rows,
// with the caller's state carried from pixel to pixel; the layouts the row
// kernels do not know go through a small BGR copy made by vector kernels.
#include "qznoise.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "noise.h"
#include "pixel_rows.h"

namespace {

// Pixels per pass through the B, G, R copy: the copy and the pass of the
// picture stay in the processor's first-level cache (7 bytes a pixel at the
// most, 14 KiB), and the stack holds 6 KiB. Where a row is cut does not
// matter, since the state runs on from pass to pass exactly as from pixel to
// pixel. The noise of a pass is made a piece at a time, each piece asking for
// the same share of the next pass from memory, which then arrives while the
// noise is computed instead of holding up the next conversion.
constexpr int32_t kPassPixels = 2048;
constexpr int32_t kPiecePixels = 256;

// A layout other than the row kernels' own goes through a B, G, R copy of
// each pass, made and put back by the image library's row conversions; the
// fourth byte of a 4-byte pixel is written back as it was.
template <void (*kToBgr)(const uint8_t*, uint8_t*, size_t),
          void (*kFromBgr)(const uint8_t*, const uint8_t*, uint8_t*, size_t), size_t kBytes>
void NoiseRowThroughCopy(uint8_t* row, int32_t width, int32_t mode, NoiseLevel level,
                         uint32_t* state) {
    uint8_t bgr[3 * kPassPixels];
    for (int32_t x = 0; x < width; x += kPassPixels) {
        const int32_t n = std::min(kPassPixels, width - x);
        uint8_t* const pass = row + static_cast<size_t>(x) * kBytes;
        const uint8_t* const next = pass + static_cast<size_t>(n) * kBytes;
        const size_t next_bytes =
            static_cast<size_t>(std::min(kPassPixels, width - x - n)) * kBytes;
        kToBgr(pass, bgr, static_cast<size_t>(n));
        for (int32_t p = 0; p < n; p += kPiecePixels) {
            const size_t from = static_cast<size_t>(p) * kBytes;
            const size_t to = std::min(next_bytes, from + kPiecePixels * kBytes);
            for (size_t at = from; at < to; at += 64) __builtin_prefetch(next + at);
            NoiseRow(bgr + 3 * p, std::min(kPiecePixels, n - p), mode, level, state);
        }
        kFromBgr(bgr, pass, pass, static_cast<size_t>(n));
    }
}

// RGB24: the swap both ways, in the shapes of the 4-byte conversions.
void RgbToBgr(const uint8_t* rgb, uint8_t* bgr, size_t pixels) { SwapRedBlue(rgb, bgr, pixels); }
void BgrIntoRgb(const uint8_t* bgr, const uint8_t*, uint8_t* rgb, size_t pixels) {
    SwapRedBlue(bgr, rgb, pixels);
}

using RowFn = void (*)(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
                      uint32_t* state);

struct Format {
    int32_t bytes;  // per pixel
    RowFn row;
};

// The four layouts, in the order of their values.
const Format kFormats[] = {
    {3, NoiseRow},                                             // BGR24: the kernels' own
    {3, NoiseRowThroughCopy<RgbToBgr, BgrIntoRgb, 3>},         // RGB24
    {4, NoiseRowThroughCopy<BgraToBgr, BgrIntoBgra, 4>},       // BGRA32
    {4, NoiseRowThroughCopy<RgbaToBgr, BgrIntoRgba, 4>},       // RGBA32
};
static_assert(QZ_NOISE_BGR24 == 0 && QZ_NOISE_RGB24 == 1 && QZ_NOISE_BGRA32 == 2 &&
                  QZ_NOISE_RGBA32 == 3 && std::size(kFormats) == 4,
              "kFormats follows the format values");

}  // namespace

extern "C" int qz_noise_image(uint8_t* pixels, int32_t width, int32_t height, ptrdiff_t stride,
                              int format, int32_t strength, int32_t mode, uint32_t* state) {
    if (pixels == nullptr || state == nullptr) return QZ_NOISE_ERROR_NULL;
    if (width < 0 || height < 0) return QZ_NOISE_ERROR_SIZE;
    if (format < 0 || format >= static_cast<int>(std::size(kFormats))) return QZ_NOISE_ERROR_FORMAT;
    const Format& f = kFormats[format];
    // Rows may run either way through memory (bottom-up bitmaps, flipped
    // views), so the checks are on the stride's size; it is taken unsigned,
    // since PTRDIFF_MIN has no positive counterpart. In 64 bits a row's bytes
    // cannot overflow; where ptrdiff_t is narrower a row too long for it is
    // also longer than any stride.
    const uint64_t row_bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(f.bytes);
    const uint64_t step = stride < 0 ? 0 - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
    if (height > 1) {
        constexpr uint64_t kMaxSpan = static_cast<uint64_t>(PTRDIFF_MAX);
        if (step < row_bytes) return QZ_NOISE_ERROR_STRIDE;
        if (row_bytes > kMaxSpan || step > (kMaxSpan - row_bytes) / static_cast<uint64_t>(height - 1)) {
            return QZ_NOISE_ERROR_STRIDE;
        }
    }

    // A mode that is no kind of noise takes no number and changes nothing:
    // the picture is not even written to. (A kind that took no number would
    // still be run.)
    if (FindNoiseKind(mode) == nullptr || width == 0) return 0;

    const NoiseLevel level = NoiseLevelFromStrength(strength);
    uint32_t s = *state;
    for (int32_t y = 0; y < height; ++y) {
        f.row(pixels + static_cast<ptrdiff_t>(y) * stride, width, mode, level, &s);
    }
    *state = s;
    return 0;
}

extern "C" uint32_t qz_noise_jump(uint32_t state, uint64_t draws) {
    return JumpRandomState(state, draws);
}

extern "C" int32_t qz_noise_draws_per_pixel(int32_t mode) { return DrawsPerPixel(mode); }

extern "C" const char* qz_noise_version(void) { return QZ_NOISE_LIBRARY_VERSION; }

extern "C" const char* qz_noise_error_string(int code) {
    switch (code) {
        case 0: return "no error";
        case QZ_NOISE_ERROR_NULL: return "pixels or state is a null pointer";
        case QZ_NOISE_ERROR_SIZE: return "width or height is negative";
        case QZ_NOISE_ERROR_FORMAT: return "format is none of the four pixel layouts";
        case QZ_NOISE_ERROR_STRIDE:
            return "rows overlap (stride smaller than a row's bytes) or lie beyond any address";
        default: return "unknown error code";
    }
}
