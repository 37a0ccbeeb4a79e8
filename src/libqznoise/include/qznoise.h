// SPDX-License-Identifier: MIT
/* libqznoise: the qz-noise filter on pixels in memory, bit for bit the same as
   the module and the qz-noise tool give for the same pixels, strength, kind of
   noise and random state. "The module" is QZ_NOISE.dll, the filter module that
   a host image editor on 64-bit Windows loads: the library, the tool and the
   GEGL operation all give its pixels.

   Pixels are 8-bit bytes noised as they lie in memory: no colour space or
   gamma is applied. Alpha, where a layout has it, is straight (not
   premultiplied): the noise moves the colour bytes as they are and leaves
   alpha as it was, so premultiplied pixels (as cairo and Direct2D hold them)
   would come out with colour above their alpha. Unpremultiply first. */
#ifndef QZNOISE_H
#define QZNOISE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QZ_NOISE_API
#elif defined(__GNUC__)
#define QZ_NOISE_API __attribute__((visibility("default")))
#else
#define QZ_NOISE_API
#endif

/* The version of this header, for #if; qz_noise_version() gives the version of
   the library a program runs with, which may be a later one of the same major
   version. QZ_NOISE_VERSION_NUMBER grows with every release: 10000 * major +
   100 * minor + patch. */
#define QZ_NOISE_VERSION_MAJOR 1
#define QZ_NOISE_VERSION_MINOR 0
#define QZ_NOISE_VERSION_PATCH 0
#define QZ_NOISE_VERSION_STRING "1.0.0"
#define QZ_NOISE_VERSION_NUMBER \
    (QZ_NOISE_VERSION_MAJOR * 10000 + QZ_NOISE_VERSION_MINOR * 100 + QZ_NOISE_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel layouts: 3 or 4 bytes a pixel, in the order the name gives. */
enum { QZ_NOISE_BGR24, QZ_NOISE_RGB24, QZ_NOISE_BGRA32, QZ_NOISE_RGBA32 };

/* Kinds of noise, as the module's settings file stores them. */
enum {
    QZ_NOISE_STANDARD = 0,  /* R, G and B each move by their own random amount */
    QZ_NOISE_BRIGHTNESS = 1 /* only the brightness moves, through an integer hue,
                               saturation and value; the hue stays */
};

/* What qz_noise_image returns for bad arguments; nothing is changed then. */
enum {
    QZ_NOISE_ERROR_NULL = -1,   /* pixels or state is a null pointer */
    QZ_NOISE_ERROR_SIZE = -2,   /* width or height is negative */
    QZ_NOISE_ERROR_FORMAT = -3, /* format is none of the four layouts */
    QZ_NOISE_ERROR_STRIDE = -4  /* rows closer together than a row's bytes (either way),
                                   or spanning more bytes than a pointer can address */
};

/* Adds noise in place to a picture whose rows lie `stride` bytes apart, rows
   from the top (row 0, as the picture is seen) down and pixels from 0 upward
   in each row, starting from *state and leaving *state where the run ends,
   exactly as the module's run does for the same pixels, strength and mode
   (any 32-bit values, as the settings file may hold). Alpha bytes keep their
   values: they are written back as they were read, with the colour of their
   pixels, so nothing else may write them during the call. Returns 0, or a
   negative code for bad arguments (null pointers, negative sizes, rows that
   overlap); qz_noise_error_string names it.
   In detail:
   - pixels: the first pixel of the top row; row y starts at pixels + y * stride.
   - stride: at least a row's bytes, width * 3 (24-bit formats) or width * 4
     (32-bit formats), either way: negative for rows that lie bottom-up in
     memory, as a bottom-up DIB or a GL read-back holds them (pixels then
     points at the top row, the last in memory), or to flip a picture on the
     way. A picture of one row may have any stride.
   - strength: as the options dialog keeps it, 1 to 100, or any other value a
     settings file holds; strength / 5 different noise values centred on 0.
     Strengths 1 to 9 give one value, 0: no noise. Standard noise then gives
     every pixel back as it was; brightness noise still takes each pixel
     through its integer hue, saturation and value and back, which moves some
     pixels by a step. Both still take their random numbers.
   - mode: QZ_NOISE_STANDARD or QZ_NOISE_BRIGHTNESS; any other value changes
     nothing, takes no random number and leaves *state as it was.
   - *state: 1 is where the module's first run on a thread starts, and where
     the qz-noise tool starts every picture (its --seed sets another).
   - format: the RGB layouts get the noise the same pixel gets in BGR order:
     the draws go to R, G and B in that order wherever R lies.
   - A picture with no pixels (width or height 0) is left as it is and *state
     too; pixels must not be null even then.
   - The library keeps no state of its own: calls on different pictures and
     states may run on any threads at once. */
QZ_NOISE_API int qz_noise_image(uint8_t *pixels, int32_t width, int32_t height,
                                ptrdiff_t stride, int format, int32_t strength, int32_t mode,
                                uint32_t *state);

/* The state after `draws` random numbers from `state`, in time logarithmic in
   draws: tiles, threads and the files of a batch start at their first pixel's
   place in the sequence. The sequence repeats after 2^32 numbers, so a jump of
   2^32 - n takes the state back by n. */
QZ_NOISE_API uint32_t qz_noise_jump(uint32_t state, uint64_t draws);

/* Random numbers one pixel takes in a mode: 3 standard, 1 brightness, 0 otherwise. */
QZ_NOISE_API int32_t qz_noise_draws_per_pixel(int32_t mode);

/* The version of the library the program runs with, as QZ_NOISE_VERSION_STRING
   spells a version ("1.0.0"). */
QZ_NOISE_API const char *qz_noise_version(void);

/* One line in English for a code qz_noise_image returns, 0 included, such as
   "rows overlap (stride smaller than a row's bytes) or lie beyond any
   address"; a code the library does not return gives "unknown error code".
   Never null; the text is static. */
QZ_NOISE_API const char *qz_noise_error_string(int code);

#ifdef __cplusplus
}
#endif

#endif /* QZNOISE_H */
