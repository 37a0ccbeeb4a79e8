#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""qznoise on a 24-megapixel (H, W, 3) array, against the C library's own call
on the same buffer and against what a Python user would write instead:
numpy (rng.integers + add + clip), scikit-image's random_noise ('s&p' and
'gaussian', with the conversion back to uint8) and OpenCV (cv2.randu +
cv2.add). One thread each (OpenCV's own threads set to 1; a second OpenCV
line with its default threads for reference); the best of --repeat runs.

    bench/python-speed.sh [--repeat N]    (or: PYTHONPATH=build/python /usr/bin/python3 bench/python_noise.py)

Prints ns per pixel and each one's time over qznoise.apply's (standard noise,
a new array). See docs/benchmarks.md for the figures and how to read them.
"""
import argparse
import ctypes
import pathlib
import time

import numpy as np

import qznoise

TOP = pathlib.Path(__file__).resolve().parent.parent


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def photo_like(height, width):
    """Smooth gradients with some texture: the brightness kernel's fast and
    slow paths both see use, as in a photo."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    rng = np.random.default_rng(1)
    picture = np.empty((height, width, 3), np.uint8)
    for c, (fy, fx) in enumerate([(0.0011, 0.0007), (0.0005, 0.0013), (0.0009, 0.0003)]):
        wave = 127 + 100 * np.sin(y * fy * (c + 1)) * np.cos(x * fx)
        picture[..., c] = np.clip(wave + rng.normal(0, 6, (height, width)), 0, 255)
    return picture


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lib", default=str(TOP / "build/src/libqznoise/libqznoise.so"),
                        help="the C library to call directly")
    parser.add_argument("--height", type=int, default=4000)
    parser.add_argument("--width", type=int, default=6000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    lib = ctypes.CDLL(args.lib)
    lib.qz_noise_image.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
                                   ctypes.c_ssize_t, ctypes.c_int, ctypes.c_int32,
                                   ctypes.c_int32, ctypes.POINTER(ctypes.c_uint32)]
    h, w = args.height, args.width
    pixels = h * w
    picture = photo_like(h, w)
    work = picture.copy()
    rgb24 = 1

    def c_call(mode):
        state = ctypes.c_uint32(1)
        assert lib.qz_noise_image(work.ctypes.data, w, h, w * 3, rgb24, 50, mode,
                                  ctypes.byref(state)) == 0

    rows = []

    def measure(name, fn):
        seconds = best(fn, args.repeat)
        rows.append((name, seconds))
        return seconds

    for mode, value in (("standard", 0), ("brightness", 1)):
        measure(f"C library, qz_noise_image in place ({mode})", lambda: c_call(value))
        measure(f"qznoise.apply, new array ({mode})", lambda: qznoise.apply(picture, 50, mode))
        measure(f"qznoise.apply, out=image in place ({mode})",
                lambda: qznoise.apply(work, 50, mode, out=work))

    rng = np.random.default_rng(2)

    def numpy_noise():
        noise = rng.integers(-5, 5, picture.shape, dtype=np.int16, endpoint=False)
        return np.clip(picture.astype(np.int16) + noise, 0, 255).astype(np.uint8)

    measure("numpy: rng.integers + add + clip", numpy_noise)

    from skimage.util import img_as_ubyte, random_noise
    measure("skimage random_noise 's&p' + img_as_ubyte",
            lambda: img_as_ubyte(random_noise(picture, mode="s&p", seed=3)))
    measure("skimage random_noise 'gaussian' + img_as_ubyte",
            lambda: img_as_ubyte(random_noise(picture, mode="gaussian", seed=3)))

    import cv2

    def opencv_noise():
        noise = np.empty_like(picture)
        cv2.randu(noise, 0, 10)
        return cv2.add(picture, noise)

    default_threads = cv2.getNumThreads()
    cv2.setNumThreads(1)
    measure("OpenCV: cv2.randu + cv2.add, 1 thread", opencv_noise)
    cv2.setNumThreads(default_threads)
    measure(f"OpenCV: cv2.randu + cv2.add, {default_threads} threads", opencv_noise)

    reference = dict(rows)["qznoise.apply, new array (standard)"]
    c_standard = dict(rows)["C library, qz_noise_image in place (standard)"]
    c_brightness = dict(rows)["C library, qz_noise_image in place (brightness)"]
    print(f"{h} x {w} x 3 ({pixels / 1e6:.0f} MP), best of {args.repeat}, numpy {np.__version__}, "
          f"OpenCV {cv2.__version__}")
    print(f"{'':56} {'ns/px':>7} {'x apply':>8} {'x C call':>9}")
    for name, seconds in rows:
        c = c_brightness if "brightness" in name else c_standard
        over_c = f"{seconds / c:9.2f}" if "qznoise" in name or "C library" in name else ""
        print(f"{name:56} {seconds / pixels * 1e9:7.2f} {seconds / reference:8.2f} {over_c}")


if __name__ == "__main__":
    main()
