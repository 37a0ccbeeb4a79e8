// R G B <-> B G R, 16 pixels (48 bytes, three vectors) a step. Byte i of the
// output is input byte i + 2, i or i - 2 as i % 3 is 0, 1 or 2, so each
// output vector is three unaligned loads at offsets +2, 0 and -2 under three
// masks; the pattern repeats every 48 bytes, so the masks of the three
// vectors are fixed. The loads reach two bytes either side of the step: the
// first and last pixels go to the plain loop.
#include <emmintrin.h>

#include "pixel_rows.h"
#include "pixel_rows_kernels.h"

namespace {

// Mask bytes for output bytes start .. start + 15 taking input byte i + 2
// (phase 0), i (phase 1) or i - 2 (phase 2).
__m128i PhaseMask(size_t start, size_t phase) {
    alignas(16) uint8_t m[16];
    for (size_t i = 0; i < 16; ++i) m[i] = (start + i) % 3 == phase ? 0xFF : 0x00;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

}  // namespace

void SwapRedBlueSse2(const uint8_t* src, uint8_t* dst, size_t pixels) {
    const size_t bytes = pixels * 3;
    if (bytes < 48 + 4) {
        SwapRedBluePlain(src, dst, pixels);
        return;
    }
    __m128i plus[3], same[3], minus[3];
    for (size_t v = 0; v < 3; ++v) {
        plus[v] = PhaseMask(16 * v, 0);
        same[v] = PhaseMask(16 * v, 1);
        minus[v] = PhaseMask(16 * v, 2);
    }
    // Starts at pixel 1 (byte 3, a multiple of 3 keeps the phases) so that
    // the load at -2 stays inside the row; stops while the load at +2 does.
    SwapRedBluePlain(src, dst, 1);
    size_t i = 3;
    for (; i + 48 + 2 <= bytes; i += 48) {
        for (size_t v = 0; v < 3; ++v) {
            const uint8_t* s = src + i + 16 * v;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 2));
            const __m128i out = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(a, plus[v]), _mm_and_si128(b, same[v])),
                _mm_and_si128(c, minus[v]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16 * v), out);
        }
    }
    SwapRedBluePlain(src + i, dst + i, pixels - i / 3);
}
