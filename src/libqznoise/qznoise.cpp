// The library's four calls over the noise engine. A picture goes through
// NoiseRow row by row, rows top first, as the module's run takes its rows,
// with the caller's state carried from pixel to pixel; the layouts the row
// kernels do not know go through a small BGR copy.
#include "qznoise.h"

#include <algorithm>
#include <cstdint>

#include "noise.h"

namespace {

struct Layout {
    int32_t bytes;  // per pixel
    int32_t r;      // where R lies in a pixel; B lies at 2 - r
};

bool LayoutOf(int format, Layout* layout) {
    switch (format) {
        case QZ_NOISE_BGR24: *layout = Layout{3, 2}; return true;
        case QZ_NOISE_RGB24: *layout = Layout{3, 0}; return true;
        case QZ_NOISE_BGRA32: *layout = Layout{4, 2}; return true;
        case QZ_NOISE_RGBA32: *layout = Layout{4, 0}; return true;
        default: return false;
    }
}

// Pixels per pass through the BGR copy: 12 KiB of stack, nothing allocated.
// Where a row is cut does not matter, since the state runs on from pass to
// pass exactly as from pixel to pixel.
constexpr int32_t kPassPixels = 4096;

void NoiseRowThroughCopy(uint8_t* row, int32_t width, Layout layout, int32_t mode,
                         NoiseLevel level, uint32_t* state) {
    uint8_t bgr[3 * kPassPixels];
    const size_t step = static_cast<size_t>(layout.bytes);
    const size_t r_at = static_cast<size_t>(layout.r);
    const size_t b_at = 2 - r_at;
    for (int32_t x = 0; x < width; x += kPassPixels) {
        const int32_t n = std::min(kPassPixels, width - x);
        uint8_t* const first = row + static_cast<size_t>(x) * step;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            const uint8_t* p = first + i * step;
            bgr[3 * i] = p[b_at];
            bgr[3 * i + 1] = p[1];
            bgr[3 * i + 2] = p[r_at];
        }
        NoiseRow(bgr, n, mode, level, state);
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            uint8_t* p = first + i * step;
            p[b_at] = bgr[3 * i];
            p[1] = bgr[3 * i + 1];
            p[r_at] = bgr[3 * i + 2];
        }
    }
}

}  // namespace

extern "C" int qz_noise_image(uint8_t* pixels, int32_t width, int32_t height, ptrdiff_t stride,
                              int format, int32_t strength, int32_t mode, uint32_t* state) {
    if (pixels == nullptr || state == nullptr) return QZ_NOISE_ERROR_NULL;
    if (width < 0 || height < 0) return QZ_NOISE_ERROR_SIZE;
    Layout layout;
    if (!LayoutOf(format, &layout)) return QZ_NOISE_ERROR_FORMAT;
    // In 64 bits a row's bytes cannot overflow; where ptrdiff_t is narrower a
    // row too long for it is also longer than any stride.
    const int64_t row_bytes = static_cast<int64_t>(width) * layout.bytes;
    if (static_cast<int64_t>(stride) < row_bytes) return QZ_NOISE_ERROR_STRIDE;
    if (height > 1 && stride > (PTRDIFF_MAX - static_cast<ptrdiff_t>(row_bytes)) / (height - 1)) {
        return QZ_NOISE_ERROR_STRIDE;
    }

    // A mode that is no kind of noise takes no number and changes nothing:
    // the picture is not even written to.
    if (DrawsPerPixel(mode) == 0 || width == 0) return 0;

    const NoiseLevel level = NoiseLevelFromStrength(strength);
    uint32_t s = *state;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* const row = pixels + static_cast<ptrdiff_t>(y) * stride;
        if (format == QZ_NOISE_BGR24) {
            NoiseRow(row, width, mode, level, &s);
        } else {
            NoiseRowThroughCopy(row, width, layout, mode, level, &s);
        }
    }
    *state = s;
    return 0;
}

extern "C" uint32_t qz_noise_jump(uint32_t state, uint64_t draws) {
    return JumpRandomState(state, draws);
}

extern "C" int32_t qz_noise_draws_per_pixel(int32_t mode) { return DrawsPerPixel(mode); }

extern "C" const char* qz_noise_version(void) { return QZ_NOISE_LIBRARY_VERSION; }
