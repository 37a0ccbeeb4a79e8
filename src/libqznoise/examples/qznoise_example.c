// SPDX-License-Identifier: MIT
/* A first program on libqznoise: noise on a picture held bottom-up in memory,
   as a Windows DIB holds it, done in two bands as two threads would do them,
   and checked against one call over the whole picture.

   Build and run it against the installed library:
       cc qznoise_example.c $(pkg-config --cflags --libs qznoise) -o qznoise_example
       ./qznoise_example
   It prints the library's version and a checksum of the noisy pixels, and
   exits 0 when every check holds. */
#include <qznoise.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kWidth = 64, kHeight = 48, kBytes = 4 };

/* Rows of kWidth BGRA pixels, the top row last in memory; returns the top row. */
static uint8_t *fill_bottom_up(uint8_t *memory) {
    int x, y;
    for (y = 0; y < kHeight; ++y) {
        uint8_t *row = memory + (size_t)(kHeight - 1 - y) * kWidth * kBytes;
        for (x = 0; x < kWidth; ++x) {
            row[x * kBytes + 0] = (uint8_t)(x * 4);       /* B */
            row[x * kBytes + 1] = (uint8_t)(y * 5);       /* G */
            row[x * kBytes + 2] = (uint8_t)(255 - x * 2); /* R */
            row[x * kBytes + 3] = 200;                    /* straight alpha */
        }
    }
    return memory + (size_t)(kHeight - 1) * kWidth * kBytes;
}

static int check(int rc, const char *what) {
    if (rc != 0) fprintf(stderr, "qznoise_example: %s: %s\n", what, qz_noise_error_string(rc));
    return rc == 0;
}

int main(void) {
    const ptrdiff_t up = -(ptrdiff_t)(kWidth * kBytes); /* from a row to the one below it */
    const int32_t strength = 50, mode = QZ_NOISE_STANDARD;
    static uint8_t whole[kWidth * kHeight * kBytes], bands[kWidth * kHeight * kBytes];
    uint8_t *whole_top = fill_bottom_up(whole), *bands_top = fill_bottom_up(bands);
    uint32_t whole_state = 1, top_state = 1, bottom_state;
    const int32_t top_rows = kHeight / 3;
    uint64_t draws_before, sum = 0;
    size_t i;

    printf("libqznoise %s (built against %s)\n", qz_noise_version(), QZ_NOISE_VERSION_STRING);

    /* One call over the whole picture, from state 1 as the module's first run. */
    if (!check(qz_noise_image(whole_top, kWidth, kHeight, up, QZ_NOISE_BGRA32, strength, mode,
                              &whole_state), "whole picture")) {
        return 1;
    }

    /* The same picture as two bands: the second starts where the first's
       pixels leave the random sequence, so the bands may run at once. */
    draws_before = (uint64_t)qz_noise_draws_per_pixel(mode) * kWidth * (uint64_t)top_rows;
    bottom_state = qz_noise_jump(1, draws_before);
    if (!check(qz_noise_image(bands_top, kWidth, top_rows, up, QZ_NOISE_BGRA32, strength, mode,
                              &top_state), "top band") ||
        !check(qz_noise_image(bands_top + top_rows * up, kWidth, kHeight - top_rows, up,
                              QZ_NOISE_BGRA32, strength, mode, &bottom_state), "bottom band")) {
        return 1;
    }
    if (memcmp(whole, bands, sizeof whole) != 0 || bottom_state != whole_state) {
        fprintf(stderr, "qznoise_example: the bands differ from the whole picture\n");
        return 1;
    }
    for (i = 0; i < sizeof whole; ++i) {
        if (i % kBytes == 3 && whole[i] != 200) {
            fprintf(stderr, "qznoise_example: alpha changed\n");
            return 1;
        }
        sum = sum * 31 + whole[i];
    }

    /* A stride that lets rows overlap is refused, and the picture left alone. */
    if (qz_noise_image(whole_top, kWidth, kHeight, 1, QZ_NOISE_BGRA32, strength, mode,
                       &whole_state) != QZ_NOISE_ERROR_STRIDE) {
        fprintf(stderr, "qznoise_example: an overlapping stride was taken\n");
        return 1;
    }
    printf("checksum %016llx, end state %lu\n", (unsigned long long)sum, (unsigned long)whole_state);
    return 0;
}
