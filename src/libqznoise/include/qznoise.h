/* libqznoise: the qz-noise filter on pixels in memory, bit for bit the same as
   the QZ_NOISE.dll module and the qz-noise tool give for the same pixels,
   strength, kind of noise and random state. */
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

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel layouts: 3 or 4 bytes a pixel, in the order the name gives. */
enum { QZ_NOISE_BGR24, QZ_NOISE_RGB24, QZ_NOISE_BGRA32, QZ_NOISE_RGBA32 };

/* What qz_noise_image returns for bad arguments; nothing is changed then. */
enum {
    QZ_NOISE_ERROR_NULL = -1,   /* pixels or state is a null pointer */
    QZ_NOISE_ERROR_SIZE = -2,   /* width or height is negative */
    QZ_NOISE_ERROR_FORMAT = -3, /* format is none of the four layouts */
    QZ_NOISE_ERROR_STRIDE = -4  /* stride is smaller than a row's bytes, or the rows
                                   span more bytes than a pointer can address */
};

/* Adds noise in place to a top-first picture whose rows lie `stride` bytes apart, pixels
   from 0 upward in each row, starting from *state and leaving *state where the run ends,
   exactly as the module's run does for the same pixels, strength and mode (any 32-bit
   values, as the settings file may hold). Alpha bytes are never touched. Returns 0, or a
   negative code for bad arguments (null pointers, negative sizes, a stride too small).
   In detail:
   - pixels: width * height pixels; row y starts at pixels + y * stride, and stride is at
     least width * 3 (24-bit formats) or width * 4 (32-bit formats).
   - strength: as the options dialog keeps it, 1 to 100, or any other value a settings file
     holds; strength / 5 different noise values centred on 0.
   - mode: 0 standard noise, 1 brightness noise; any other value changes nothing, takes no
     random number and leaves *state as it was.
   - *state: 1 is where the module's first run on a thread starts, and where the qz-noise
     tool starts every picture. Rows are taken top first, as the module takes the host's.
   - format: the RGB layouts get the noise the same pixel gets in BGR order: the draws go
     to R, G and B in that order wherever R lies.
   - A picture with no pixels (width or height 0) is left as it is and *state too; pixels
     must not be null even then.
   - The library keeps no state of its own: calls on different pictures and states may
     run on any threads at once. */
QZ_NOISE_API int qz_noise_image(uint8_t *pixels, int32_t width, int32_t height,
                                ptrdiff_t stride, int format, int32_t strength, int32_t mode,
                                uint32_t *state);

/* The state after `draws` random numbers from `state`, in time logarithmic in draws:
   tiles and threads start at their first pixel's place in the sequence. */
QZ_NOISE_API uint32_t qz_noise_jump(uint32_t state, uint64_t draws);

/* Random numbers one pixel takes in a mode: 3 standard, 1 brightness, 0 otherwise. */
QZ_NOISE_API int32_t qz_noise_draws_per_pixel(int32_t mode);

/* The library's version, such as "1.0.0". */
QZ_NOISE_API const char *qz_noise_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QZNOISE_H */
