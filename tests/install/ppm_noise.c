// SPDX-License-Identifier: MIT
/* A program that uses libqznoise as its users do: reads a binary PPM, lays
   its pixels out in one of the library's formats with padded rows, adds
   noise from state 1 (the module's first run) and writes the PPM back. On
   the way it checks what the library promises beyond the pixels: alpha and
   padding untouched, the state advanced by the run's draws.

   ppm_noise FORMAT STRENGTH MODE INPUT.ppm OUTPUT.ppm
   FORMAT: bgr24, rgb24, bgra32 or rgba32. */
#include <qznoise.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kPad = 5, kPadByte = 0xEE };

static int fail(const char *what) {
    fprintf(stderr, "ppm_noise: %s\n", what);
    return 1;
}

/* The next header number, past white space and comments. */
static long read_number(FILE *f) {
    int c = fgetc(f);
    long v = 0;
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#') {
        if (c == '#') {
            while (c != '\n' && c != EOF) c = fgetc(f);
        }
        c = fgetc(f);
    }
    if (c < '0' || c > '9') return -1;
    while (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        if (v > 100000) return -1;
        c = fgetc(f);
    }
    return v; /* the one white space byte after the number is consumed */
}

static unsigned char alpha_at(long x, long y) { return (unsigned char)(x * 7 + y * 13 + 1); }

int main(int argc, char **argv) {
    static const struct {
        const char *name;
        int format, bytes, r, b;
    } formats[] = {{"bgr24", QZ_NOISE_BGR24, 3, 2, 0},
                   {"rgb24", QZ_NOISE_RGB24, 3, 0, 2},
                   {"bgra32", QZ_NOISE_BGRA32, 4, 2, 0},
                   {"rgba32", QZ_NOISE_RGBA32, 4, 0, 2}};
    int k = -1, i;
    long width, height, x, y;
    size_t stride;
    unsigned char *rgb, *pixels;
    uint32_t state = 1;
    uint64_t draws;
    FILE *in, *out;

    if (argc != 6) return fail("usage: ppm_noise FORMAT STRENGTH MODE INPUT.ppm OUTPUT.ppm");
    for (i = 0; i < 4; ++i) {
        if (strcmp(argv[1], formats[i].name) == 0) k = i;
    }
    if (k < 0) return fail("unknown format");

    in = fopen(argv[4], "rb");
    if (in == NULL || fgetc(in) != 'P' || fgetc(in) != '6') return fail("input is not a P6 file");
    width = read_number(in);
    height = read_number(in);
    if (width <= 0 || height <= 0 || read_number(in) != 255) return fail("unsupported PPM header");
    rgb = malloc((size_t)(width * height * 3));
    stride = (size_t)(width * formats[k].bytes + kPad);
    pixels = malloc(stride * (size_t)height);
    if (rgb == NULL || pixels == NULL) return fail("out of memory");
    if (fread(rgb, 3, (size_t)(width * height), in) != (size_t)(width * height)) {
        return fail("input is cut short");
    }
    fclose(in);

    memset(pixels, kPadByte, stride * (size_t)height);
    for (y = 0; y < height; ++y) {
        for (x = 0; x < width; ++x) {
            const unsigned char *s = rgb + (y * width + x) * 3;
            unsigned char *p = pixels + (size_t)y * stride + (size_t)(x * formats[k].bytes);
            p[formats[k].r] = s[0];
            p[1] = s[1];
            p[formats[k].b] = s[2];
            if (formats[k].bytes == 4) p[3] = alpha_at(x, y);
        }
    }

    if (qz_noise_image(pixels, (int32_t)width, (int32_t)height, (ptrdiff_t)stride, formats[k].format,
                       (int32_t)atol(argv[2]), (int32_t)atol(argv[3]), &state) != 0) {
        return fail("qz_noise_image refused the picture");
    }
    draws = (uint64_t)qz_noise_draws_per_pixel((int32_t)atol(argv[3])) * (uint64_t)width *
            (uint64_t)height;
    if (state != qz_noise_jump(1, draws)) return fail("the state did not advance by the run's draws");

    for (y = 0; y < height; ++y) {
        const unsigned char *row = pixels + (size_t)y * stride;
        for (x = 0; x < kPad; ++x) {
            if (row[width * formats[k].bytes + x] != kPadByte) return fail("row padding changed");
        }
        for (x = 0; x < width; ++x) {
            const unsigned char *p = row + x * formats[k].bytes;
            unsigned char *d = rgb + (y * width + x) * 3;
            if (formats[k].bytes == 4 && p[3] != alpha_at(x, y)) return fail("alpha changed");
            d[0] = p[formats[k].r];
            d[1] = p[1];
            d[2] = p[formats[k].b];
        }
    }

    out = fopen(argv[5], "wb");
    if (out == NULL) return fail("cannot create the output");
    fprintf(out, "P6\n%ld %ld\n255\n", width, height);
    if (fwrite(rgb, 3, (size_t)(width * height), out) != (size_t)(width * height) || fclose(out) != 0) {
        return fail("cannot write the output");
    }
    printf("%s\n", qz_noise_version());
    free(rgb);
    free(pixels);
    return 0;
}
