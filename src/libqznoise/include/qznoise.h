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
   negative code for bad arguments (null pointers, negative sizes, a stride too small). */
QZ_NOISE_API int qz_noise_image(uint8_t *pixels, int32_t width, int32_t height,
                                ptrdiff_t stride, int format, int32_t strength, int32_t mode,
                                uint32_t *state);

/* The state after `draws` random numbers from `state`, in time logarithmic in draws:
   tiles and threads start at their first pixel's place in the sequence. */
QZ_NOISE_API uint32_t qz_noise_jump(uint32_t state, uint64_t draws);

/* Random numbers one pixel takes in a mode: 3 standard, 1 brightness, 0 otherwise. */
QZ_NOISE_API int32_t qz_noise_draws_per_pixel(int32_t mode);

/* The library's version, such as "1.1.0". */
QZ_NOISE_API const char *qz_noise_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QZNOISE_H */
