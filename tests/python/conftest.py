# SPDX-License-Identifier: MIT
"""What the qznoise package's tests share: the project's programs and files
(from the environment CTest sets: QZ_NOISE_TOOL, QZ_LIBQZNOISE,
QZ_SOURCE_DIR; without it, this tree and its build/), the C library called
directly as the reference, and small pictures. By hand, from the top:

    PYTHONPATH=build/python /usr/bin/python3 -m pytest tests/python
"""
import ctypes
import os
import pathlib
import subprocess

import numpy as np
import pytest


def _path(name, default):
    path = pathlib.Path(os.environ.get(name) or default)
    if not path.exists():
        raise RuntimeError(f"{path} does not exist: build the project, or set {name}")
    return path


SOURCE_DIR = _path("QZ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2])
TOOL = _path("QZ_NOISE_TOOL", SOURCE_DIR / "build/tools/qz-noise/qz-noise")
LIBRARY = _path("QZ_LIBQZNOISE", SOURCE_DIR / "build/src/libqznoise/libqznoise.so")


class CLibrary:
    """libqznoise through ctypes: the package's reference."""

    FORMATS = {(3, "BGR"): 0, (3, "RGB"): 1, (4, "BGR"): 2, (4, "RGB"): 3}
    # Each kind's mode, as the tool lists them: "VALUE NAME" a line.
    MODES = {name: int(value) for value, name in (
        line.split() for line in subprocess.run(
            [str(TOOL), "--list-modes"], check=True, capture_output=True,
            text=True).stdout.splitlines())}

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.qz_noise_image.argtypes = [
            ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_ssize_t, ctypes.c_int,
            ctypes.c_int32, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint32)]
        self.lib.qz_noise_image.restype = ctypes.c_int
        self.lib.qz_noise_jump.argtypes = [ctypes.c_uint32, ctypes.c_uint64]
        self.lib.qz_noise_jump.restype = ctypes.c_uint32

    def noise_in_place(self, pixels, strength=50, mode="standard", state=1, order="RGB"):
        """Noise on a C-contiguous (H, W, C) uint8 array in place, from
        `state`; returns the state where the run ends."""
        assert pixels.flags.c_contiguous and pixels.dtype == np.uint8
        h, w, c = pixels.shape
        s = ctypes.c_uint32(state)
        rc = self.lib.qz_noise_image(pixels.ctypes.data, w, h, w * c, self.FORMATS[(c, order)],
                                     strength, self.MODES[mode], ctypes.byref(s))
        assert rc == 0, rc
        return s.value

    def noise(self, pixels, strength=50, mode="standard", state=1, order="RGB"):
        """The noisy copy of any (H, W, C) uint8 array and the end state."""
        copy = np.ascontiguousarray(pixels).copy()
        return copy, self.noise_in_place(copy, strength, mode, state, order)

    def jump(self, state, draws):
        return self.lib.qz_noise_jump(state, draws)


@pytest.fixture(scope="session")
def clib():
    return CLibrary(LIBRARY)


def random_picture(height, width, channels, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (height, width, channels), np.uint8)


def run_tool(*args):
    """qz-noise with these arguments; fails the test with its message when it fails."""
    done = subprocess.run([str(TOOL), "-q", *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, f"qz-noise {' '.join(map(str, args))}: {done.stderr}"
    return done
