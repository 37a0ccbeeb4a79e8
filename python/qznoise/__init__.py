# SPDX-License-Identifier: MIT
"""The qz-noise filter on numpy arrays and Pillow images.

The pixels are exactly those of the ``qz-noise`` tool, the C library
libqznoise, the ``qz:noise`` GEGL operation and the QZ_NOISE.dll module for
the same picture, strength, kind of noise and seed: integer arithmetic and a
fixed random generator, so that a given input always gives the same output,
on every machine.

>>> import numpy as np, qznoise
>>> picture = np.full((480, 640, 3), 128, np.uint8)
>>> noisy = qznoise.apply(picture, strength=80, seed=7)
>>> g = qznoise.Generator(seed=7)          # one sequence across many pictures
>>> frames = [g.apply(picture, strength=80) for _ in range(3)]
>>> bool((frames[0] == noisy).all())
True

The noise runs with the GIL released: threads noise their pictures at once.
"""
from __future__ import annotations

import operator
import threading
from typing import TYPE_CHECKING, Any, Optional

import numpy as np

from . import _qznoise

if TYPE_CHECKING:  # Pillow is needed only by apply_image
    from PIL import Image as _PILImage

__all__ = ["Generator", "MODES", "apply", "apply_image", "draws_per_pixel", "__version__"]

__version__: str = _qznoise.version()

# name -> (mode as the settings file stores it, random numbers a pixel takes)
_KINDS = {name: (mode, draws) for name, mode, draws, _ in _qznoise.kinds()}

#: The kinds of noise, as ``mode`` takes them: ``("standard", "brightness")``.
MODES: tuple[str, ...] = tuple(_KINDS)

_SEED_MAX = 0xFFFFFFFF
# Orders of the colour bytes, by the number of channels; the fourth channel
# is alpha, which keeps its values.
_FORMATS = {
    3: {"RGB": _qznoise.RGB24, "BGR": _qznoise.BGR24},
    4: {"RGB": _qznoise.RGBA32, "BGR": _qznoise.BGRA32,
        "RGBA": _qznoise.RGBA32, "BGRA": _qznoise.BGRA32},
}
# Pillow's modes that apply_image takes, as the qz-noise tool takes such
# files: gray, bilevel and palette pictures become colour; alpha, or a
# transparent colour, becomes an alpha channel that keeps its values.
_IMAGE_MODES = ("RGB", "RGBA", "L", "LA", "P", "PA", "1")


def _whole(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be a whole number from {low} to {high}, "
                        f"not {type(value).__name__} {value!r}")
    number = operator.index(value)
    if not low <= number <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {number}")
    return number


def _mode(mode: Any) -> int:
    if not isinstance(mode, str):
        raise TypeError(f"mode must be one of {', '.join(map(repr, MODES))}, "
                        f"not {type(mode).__name__} {mode!r}")
    try:
        return _KINDS[mode][0]
    except KeyError:
        raise ValueError(f"mode must be one of {', '.join(map(repr, MODES))}, not {mode!r}") from None


def _picture(image: Any, name: str) -> np.ndarray:
    if not isinstance(image, np.ndarray):
        if type(image).__module__.startswith("PIL."):
            raise TypeError(f"{name} is a Pillow image: use qznoise.apply_image for those, "
                            "or np.asarray(image) for its pixels")
        raise TypeError(f"{name} must be a numpy array of uint8, not {type(image).__name__}")
    if image.dtype != np.uint8:
        raise TypeError(f"{name} must be an array of uint8 (8-bit samples), not {image.dtype}; "
                        "convert it first, e.g. skimage.util.img_as_ubyte for floats in 0..1")
    if image.ndim != 3 or image.shape[2] not in (3, 4):
        hint = ""
        if image.ndim == 2 or (image.ndim == 3 and image.shape[2] == 1):
            hint = ("; the noise makes gray pictures colour: give it the gray three times, "
                    "np.dstack([gray] * 3)")
        raise ValueError(f"{name} must have shape (H, W, 3) or (H, W, 4), not {image.shape}{hint}")
    return image


def _format(order: Any, channels: int) -> int:
    orders = _FORMATS[channels]
    if not isinstance(order, str):
        raise TypeError(f"order must be one of {', '.join(map(repr, orders))}, "
                        f"not {type(order).__name__} {order!r}")
    if order not in orders:
        raise ValueError(f"order must be one of {', '.join(map(repr, orders))} for {channels} "
                         f"channels, not {order!r}")
    return orders[order]


def _same_memory(a: np.ndarray, b: np.ndarray) -> bool:
    return (a.__array_interface__["data"][0] == b.__array_interface__["data"][0]
            and a.strides == b.strides)


def _noise(image: Any, strength: Any, mode: Any, state: int, order: Any,
           out: Optional[np.ndarray]) -> "tuple[np.ndarray, int]":
    """Checks every argument, then noises image into out (new when None);
    returns out and the state where the run ends. Nothing is written when an
    argument is wrong."""
    image = _picture(image, "image")
    strength = _whole(strength, "strength", 1, 100)
    mode_value = _mode(mode)
    fmt = _format(order, image.shape[2])
    if out is None:
        out = np.empty(image.shape, np.uint8)
    else:
        out = _picture(out, "out")
        if out.shape != image.shape:
            raise ValueError(f"out must have the image's shape {image.shape}, not {out.shape}")
        if not out.flags.writeable:
            raise ValueError("out is read-only")
        # A view that overlaps the image without being it: read the image
        # before any of it is overwritten.
        if not _same_memory(image, out) and np.may_share_memory(image, out):
            image = image.copy()
    state = _qznoise.noise(image, out, strength, mode_value, fmt, state)
    return out, state


def draws_per_pixel(mode: str) -> int:
    """Random numbers one pixel takes in ``mode``: 3 for "standard" (one for
    each of R, G and B), 1 for "brightness".

    A picture of H x W pixels takes ``H * W * draws_per_pixel(mode)`` of
    them, whether it has alpha or not: that is how far ``Generator.jump``
    goes to start where a picture before it left the sequence."""
    _mode(mode)
    return _KINDS[mode][1]


class Generator:
    """A random state carried from picture to picture, as numpy's Generator
    carries its own.

    Each ``apply`` continues the sequence where the one before it left it,
    so a list of frames gets what ``qz-noise --seed SEED --continue-sequence``
    gives the same files in that order, and what one call over the frames
    stacked one above the other would give. ``jump`` moves the state on
    without noising anything: a batch split across processes starts picture
    k at the seed jumped by the draws of the pictures before it.

    A Generator may be shared by threads (calls take turns) and pickled (it
    carries its state to another process).

    >>> g = qznoise.Generator(seed=2024)
    >>> g.state
    2024
    """

    __slots__ = ("_state", "_lock")

    def __init__(self, seed: int = 1) -> None:
        self._state = _whole(seed, "seed", 0, _SEED_MAX)
        self._lock = threading.Lock()

    @property
    def state(self) -> int:
        """The state the next picture starts from, 0 to 4294967295. Setting it
        is starting again from that seed."""
        return self._state

    @state.setter
    def state(self, value: int) -> None:
        value = _whole(value, "state", 0, _SEED_MAX)
        with self._lock:
            self._state = value

    def jump(self, draws: int) -> "Generator":
        """Moves the state on by ``draws`` random numbers (negative: back), in
        time logarithmic in draws, and returns this Generator.

        >>> g = qznoise.Generator(7).jump(480 * 640 * qznoise.draws_per_pixel("standard"))"""
        if isinstance(draws, (bool, np.bool_)) or not hasattr(type(draws), "__index__"):
            raise TypeError(f"draws must be a whole number, not {type(draws).__name__} {draws!r}")
        # The sequence repeats after 2**32 numbers: any jump is one of less.
        steps = operator.index(draws) % (_SEED_MAX + 1)
        with self._lock:
            self._state = _qznoise.jump(self._state, steps)
        return self

    def apply(self, image: np.ndarray, strength: int = 50, mode: str = "standard", *,
              order: str = "RGB", out: Optional[np.ndarray] = None) -> np.ndarray:
        """Noise on ``image`` from this Generator's state, which moves on by
        the picture's draws; see ``qznoise.apply`` for the arguments."""
        with self._lock:
            out, self._state = _noise(image, strength, mode, self._state, order, out)
        return out

    def apply_image(self, image: "_PILImage.Image", strength: int = 50,
                    mode: str = "standard") -> "_PILImage.Image":
        """Noise on a Pillow image from this Generator's state; see
        ``qznoise.apply_image``."""
        from PIL import Image

        if not isinstance(image, Image.Image):
            raise TypeError(f"image must be a Pillow image, not {type(image).__name__}"
                            + ("; for numpy arrays use qznoise.apply"
                               if isinstance(image, np.ndarray) else ""))
        colour = _colour_image(image)
        noisy = self.apply(np.asarray(colour), strength, mode)
        result = Image.fromarray(noisy, colour.mode)
        # What the file said besides its pixels goes along, as the tool keeps
        # it; a transparent colour is an alpha channel now.
        result.info.update({k: v for k, v in image.info.items() if k != "transparency"})
        return result

    def __repr__(self) -> str:
        return f"qznoise.Generator(seed={self._state})"

    def __reduce__(self) -> "tuple[type, tuple[int]]":
        return (Generator, (self._state,))


def _colour_image(image: "_PILImage.Image") -> "_PILImage.Image":
    if image.mode not in _IMAGE_MODES:
        if image.mode in ("RGBa", "La"):
            why = "its alpha is premultiplied; convert('RGBA') first, since the noise needs straight alpha"
        elif image.mode.startswith("I;16") or image.mode in ("I", "F"):
            why = "its samples are not 8-bit; reduce them to 8 bits first"
        else:
            why = "convert it first, e.g. image.convert('RGB')"
        raise ValueError(f"Pillow images of mode {image.mode!r} are not taken: "
                         f"{', '.join(_IMAGE_MODES)} are ({why})")
    alpha = (image.mode in ("RGBA", "LA", "PA") or "transparency" in image.info
             or (image.mode == "P" and image.palette is not None and image.palette.mode == "RGBA"))
    target = "RGBA" if alpha else "RGB"
    return image if image.mode == target else image.convert(target)


def apply(image: np.ndarray, strength: int = 50, mode: str = "standard", seed: int = 1, *,
          order: str = "RGB", out: Optional[np.ndarray] = None) -> np.ndarray:
    """Adds the filter's noise to a picture of 8-bit pixels.

    image
        A uint8 array of shape (H, W, 3) or (H, W, 4), rows from the top, at
        any strides: views, crops and flipped views such as ``image[::-1]``
        are taken as they are seen. A fourth channel is straight alpha and
        keeps its values.
    strength
        1 to 100: strength // 5 different noise values centred on 0, so 50
        moves a byte by -5 to +4. Below 10 no noise is added (brightness
        noise still rounds some pixels through its hue, saturation and value).
    mode
        "standard": R, G and B each move by their own amount; "brightness":
        only the brightness moves, the hue stays.
    seed
        The random state the picture starts from, 0 to 4294967295; 1 is the
        qz-noise tool's default. For a sequence over many pictures, use a
        ``Generator``.
    order
        "RGB" (numpy, Pillow, scikit-image) or "BGR" (OpenCV): which end of a
        pixel R lies at ("RGBA" and "BGRA" too, for 4 channels). The same
        picture gets the same noise in either.
    out
        None for a new array; or a writable uint8 array of the image's shape
        to write into, the image itself included (in place).

    Returns ``out``, or the new array. Raises TypeError or ValueError, having
    written nothing, for a wrong type, dtype, shape, mode or value.
    """
    return Generator(seed).apply(image, strength, mode, order=order, out=out)


def apply_image(image: "_PILImage.Image", strength: int = 50, mode: str = "standard",
                seed: int = 1) -> "_PILImage.Image":
    """Adds the filter's noise to a Pillow image, as qz-noise does to the
    same picture's file, and returns a new image.

    Modes RGB and RGBA are noised as they are. Gray (L), bilevel (1) and
    palette (P) pictures become RGB, as the tool makes them colour; LA, PA,
    and any picture with a transparent colour (``info["transparency"]``)
    become RGBA, the transparency an alpha channel that keeps its values.
    The image's ``info`` (ICC profile, resolution, Exif...) is carried over.
    Other modes raise ValueError saying what to convert to.

    Pillow decodes the file: where it rounds differently from the tool (a
    16-bit PNG it reduces to 8 bits by its own rule), the pixels differ as
    the decoded ones do.
    """
    return Generator(seed).apply_image(image, strength, mode)
