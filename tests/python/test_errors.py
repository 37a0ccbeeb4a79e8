# SPDX-License-Identifier: MIT
"""Wrong arguments: TypeError or ValueError saying what was given and what is
taken, and nothing written, neither to out nor to a Generator's state."""
import numpy as np
import pytest
from PIL import Image

import qznoise

PICTURE = np.full((4, 5, 3), 100, np.uint8)

# (what, call, exception, words the message must hold)
CASES = [
    ("a list", lambda: qznoise.apply([[[1, 2, 3]]]), TypeError, ["numpy array", "list"]),
    ("a Pillow image", lambda: qznoise.apply(Image.new("RGB", (2, 2))), TypeError, ["apply_image"]),
    ("floats", lambda: qznoise.apply(PICTURE / 255), TypeError, ["uint8", "float64"]),
    ("16-bit", lambda: qznoise.apply(PICTURE.astype(np.uint16)), TypeError, ["uint8", "uint16"]),
    ("bools", lambda: qznoise.apply(PICTURE > 0), TypeError, ["uint8", "bool"]),
    ("gray", lambda: qznoise.apply(PICTURE[..., 0]), ValueError, ["(H, W, 3)", "(4, 5)", "np.dstack"]),
    ("one channel", lambda: qznoise.apply(PICTURE[..., :1]), ValueError, ["(H, W, 3)", "(4, 5, 1)"]),
    ("five channels", lambda: qznoise.apply(np.zeros((2, 2, 5), np.uint8)), ValueError, ["(2, 2, 5)"]),
    ("a batch", lambda: qznoise.apply(np.zeros((2, 2, 2, 3), np.uint8)), ValueError, ["(2, 2, 2, 3)"]),
    ("strength 0", lambda: qznoise.apply(PICTURE, 0), ValueError, ["1 to 100", "0"]),
    ("strength 101", lambda: qznoise.apply(PICTURE, 101), ValueError, ["1 to 100", "101"]),
    ("strength 50.0", lambda: qznoise.apply(PICTURE, 50.0), TypeError, ["whole number", "50.0"]),
    ("strength True", lambda: qznoise.apply(PICTURE, True), TypeError, ["whole number"]),
    ("strength '50'", lambda: qznoise.apply(PICTURE, "50"), TypeError, ["whole number", "'50'"]),
    ("mode gaussian", lambda: qznoise.apply(PICTURE, mode="gaussian"), ValueError,
     ["'standard', 'brightness'", "'gaussian'"]),
    ("mode 1", lambda: qznoise.apply(PICTURE, mode=1), TypeError, ["'standard'", "int"]),
    ("seed -1", lambda: qznoise.apply(PICTURE, seed=-1), ValueError, ["0 to 4294967295", "-1"]),
    ("seed 2**32", lambda: qznoise.apply(PICTURE, seed=2**32), ValueError, ["4294967296"]),
    ("order RGBA on 3 channels", lambda: qznoise.apply(PICTURE, order="RGBA"), ValueError,
     ["'RGB', 'BGR'", "3 channels", "'RGBA'"]),
    ("order rgb", lambda: qznoise.apply(PICTURE, order="rgb"), ValueError, ["'RGB'", "'rgb'"]),
    ("order None", lambda: qznoise.apply(PICTURE, order=None), TypeError, ["'BGR'", "NoneType"]),
    ("out of another shape", lambda: qznoise.apply(PICTURE, out=np.zeros((4, 5, 4), np.uint8)),
     ValueError, ["(4, 5, 3)", "(4, 5, 4)"]),
    ("out of floats", lambda: qznoise.apply(PICTURE, out=np.zeros((4, 5, 3))), TypeError,
     ["out", "float64"]),
    ("draws_per_pixel of no mode", lambda: qznoise.draws_per_pixel("salt"), ValueError, ["'salt'"]),
    ("jump by 1.5", lambda: qznoise.Generator().jump(1.5), TypeError, ["whole number", "1.5"]),
    ("Generator(seed=None)", lambda: qznoise.Generator(None), TypeError, ["seed", "NoneType"]),
    ("apply_image on an array", lambda: qznoise.apply_image(PICTURE), TypeError,
     ["Pillow image", "qznoise.apply"]),
    ("apply_image on CMYK", lambda: qznoise.apply_image(Image.new("CMYK", (2, 2))), ValueError,
     ["'CMYK'", "RGB, RGBA, L, LA, P", "convert"]),
    ("apply_image on premultiplied", lambda: qznoise.apply_image(Image.new("RGBa", (2, 2))),
     ValueError, ["'RGBa'", "premultiplied"]),
    ("apply_image on 16-bit gray", lambda: qznoise.apply_image(Image.new("I;16", (2, 2))),
     ValueError, ["'I;16'", "8 bits"]),
]


@pytest.mark.parametrize("call, exception, words", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_wrong_arguments_say_what_was_given_and_what_is_taken(call, exception, words):
    with pytest.raises(exception) as raised:
        call()
    for word in words:
        assert word in str(raised.value)


def test_nothing_is_written_on_an_error():
    picture = np.full((6, 7, 4), 77, np.uint8)
    out = np.full_like(picture, 5)
    g = qznoise.Generator(1234)
    for kwargs in [dict(strength=0), dict(mode="x"), dict(order="RGBX")]:
        with pytest.raises(ValueError):
            g.apply(picture, out=out, **kwargs)
        with pytest.raises(ValueError):
            g.apply(out, out=out, **kwargs)
        assert (out == 5).all() and (picture == 77).all()
        assert g.state == 1234
    read_only = picture.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        g.apply(read_only, out=read_only)
    assert (read_only == 77).all() and g.state == 1234
    # A read-only input is fine when the result is a new array.
    assert not (g.apply(read_only, 100) == 77).all()
