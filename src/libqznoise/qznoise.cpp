// The library's calls over the noise engine. A picture goes through
// NoiseRow row by row, rows top first, as the module's run takes its rows,
// with the caller's state carried from pixel to pixel; the layouts the row
// kernels do not know go through a small BGR copy.
#include "qznoise.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "noise.h"

namespace {

// Pixels per pass through the BGR copy: 12 KiB of stack, nothing allocated.
// Where a row is cut does not matter, since the state runs on from pass to
// pass exactly as from pixel to pixel.
constexpr int32_t kPassPixels = 4096;

// The layout is a template argument so that the copies compile to fixed
// byte moves rather than indexed ones.
template <size_t kBytes, size_t kR>
void NoiseRowThroughCopy(uint8_t* row, int32_t width, int32_t mode, NoiseLevel level,
                         uint32_t* state) {
    constexpr size_t kB = 2 - kR;
    uint8_t bgr[3 * kPassPixels];
    for (int32_t x = 0; x < width; x += kPassPixels) {
        const size_t n = static_cast<size_t>(std::min(kPassPixels, width - x));
        uint8_t* const first = row + static_cast<size_t>(x) * kBytes;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = first + i * kBytes;
            bgr[3 * i] = p[kB];
            bgr[3 * i + 1] = p[1];
            bgr[3 * i + 2] = p[kR];
        }
        NoiseRow(bgr, static_cast<int32_t>(n), mode, level, state);
        for (size_t i = 0; i < n; ++i) {
            uint8_t* p = first + i * kBytes;
            p[kB] = bgr[3 * i];
            p[1] = bgr[3 * i + 1];
            p[kR] = bgr[3 * i + 2];
        }
    }
}

using RowFn = void (*)(uint8_t* row, int32_t pixels, int32_t mode, NoiseLevel level,
                      uint32_t* state);

struct Format {
    int32_t bytes;  // per pixel
    RowFn row;
};

// The four layouts, in the order of their values.
const Format kFormats[] = {
    {3, NoiseRow},                       // BGR24: the row kernels' own layout
    {3, NoiseRowThroughCopy<3, 0>},      // RGB24
    {4, NoiseRowThroughCopy<4, 2>},      // BGRA32
    {4, NoiseRowThroughCopy<4, 0>},      // RGBA32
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
    // the picture is not even written to.
    if (DrawsPerPixel(mode) == 0 || width == 0) return 0;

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
