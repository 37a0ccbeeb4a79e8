# SPDX-License-Identifier: MIT
"""Pillow images as the tool takes the same pictures' files: each fixture is
written as a PNG, noised by qz-noise and by apply_image, and the pixels and
modes compared."""
import numpy as np
import pytest
from PIL import Image

import qznoise
from conftest import random_picture, run_tool


def gray(h=19, w=23):
    return Image.fromarray(random_picture(h, w, 1, seed=1)[..., 0], "L")


def palette(transparency=None, rgba=False):
    im = Image.fromarray(random_picture(17, 21, 1, seed=2)[..., 0] % 12, "P")
    colours = random_picture(1, 12, 4 if rgba else 3, seed=3).ravel().tolist()
    im.putpalette(colours, "RGBA" if rgba else "RGB")
    if transparency is not None:
        im.info["transparency"] = transparency
    return im


def with_key(im, key):
    im.info["transparency"] = key
    return im


FIXTURES = {
    "RGB": lambda: Image.fromarray(random_picture(20, 30, 3, seed=4), "RGB"),
    "RGBA": lambda: Image.fromarray(random_picture(20, 30, 4, seed=5), "RGBA"),
    "L": gray,
    "LA": lambda: Image.fromarray(random_picture(18, 25, 2, seed=6), "LA"),
    "1": lambda: gray().convert("1"),
    "P": palette,
    "P with a transparent index": lambda: palette(transparency=3),
    "P with alpha in the palette": lambda: palette(rgba=True),
    "L with a transparent gray": lambda: with_key(gray(), 77),
    "RGB with a transparent colour": lambda: with_key(
        Image.fromarray(random_picture(20, 30, 3, seed=4) // 64 * 64, "RGB"), (64, 128, 0)),
}


@pytest.mark.parametrize("fixture", FIXTURES.values(), ids=FIXTURES.keys())
@pytest.mark.parametrize("mode, strength, seed", [("standard", 80, 1), ("brightness", 100, 9)])
def test_the_tools_pixels_for_each_pillow_mode(tmp_path, fixture, mode, strength, seed):
    image = fixture()
    image.save(tmp_path / "in.png")
    run_tool("--mode", mode, "--strength", strength, "--seed", seed,
             tmp_path / "in.png", tmp_path / "out.png")
    with Image.open(tmp_path / "out.png") as written:
        expected_mode = written.mode
        expected = np.asarray(written)
    with Image.open(tmp_path / "in.png") as read:
        noisy = qznoise.apply_image(read, strength, mode, seed)
    assert noisy.mode == expected_mode
    np.testing.assert_array_equal(np.asarray(noisy), expected)
    # The image in memory, before any file, gives the same.
    np.testing.assert_array_equal(np.asarray(qznoise.apply_image(image, strength, mode, seed)),
                                  expected)


def test_a_generator_continues_across_images_and_info_goes_along():
    images = [FIXTURES[name]() for name in ("RGB", "L", "P with a transparent index")]
    images[0].info["dpi"] = (300, 300)
    g = qznoise.Generator(42)
    noisy = [g.apply_image(im, 60) for im in images]
    state = 42
    for im, out in zip(images, noisy):
        colour = im.convert("RGBA" if "transparency" in im.info else "RGB")
        expected = qznoise.Generator(state)
        np.testing.assert_array_equal(np.asarray(out), expected.apply(np.asarray(colour), 60))
        state = expected.state
    assert g.state == state
    assert noisy[0].info["dpi"] == (300, 300)
    assert "transparency" not in noisy[2].info
    # The alpha a transparent index makes is the noise-free one.
    np.testing.assert_array_equal(np.asarray(noisy[2])[..., 3],
                                  np.asarray(images[2].convert("RGBA"))[..., 3])
