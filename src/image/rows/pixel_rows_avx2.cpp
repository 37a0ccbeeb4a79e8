// SPDX-License-Identifier: MIT
// R G B <-> B G R, 32 pixels (96 bytes, three vectors) a step, as the SSE2
// kernel does it with 32-byte vectors: three unaligned loads at +2, 0 and -2
// under masks fixed by each vector's phase.
#include <immintrin.h>

#include "pixel_rows.h"
#include "pixel_rows_kernels.h"

namespace {

__m256i PhaseMask(size_t start, size_t phase) {
    alignas(32) uint8_t m[32];
    for (size_t i = 0; i < 32; ++i) m[i] = (start + i) % 3 == phase ? 0xFF : 0x00;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

}  // namespace

void SwapRedBlueAvx2(const uint8_t* src, uint8_t* dst, size_t pixels) {
    const size_t bytes = pixels * 3;
    if (bytes < 96 + 4) {
        SwapRedBluePlain(src, dst, pixels);
        return;
    }
    __m256i plus[3], same[3], minus[3];
    for (size_t v = 0; v < 3; ++v) {
        plus[v] = PhaseMask(32 * v, 0);
        same[v] = PhaseMask(32 * v, 1);
        minus[v] = PhaseMask(32 * v, 2);
    }
    SwapRedBluePlain(src, dst, 1);
    size_t i = 3;
    for (; i + 96 + 2 <= bytes; i += 96) {
        for (size_t v = 0; v < 3; ++v) {
            const uint8_t* s = src + i + 32 * v;
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s - 2));
            const __m256i out = _mm256_or_si256(
                _mm256_or_si256(_mm256_and_si256(a, plus[v]), _mm256_and_si256(b, same[v])),
                _mm256_and_si256(c, minus[v]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32 * v), out);
        }
    }
    SwapRedBluePlain(src + i, dst + i, pixels - i / 3);
}
