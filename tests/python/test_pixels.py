# SPDX-License-Identifier: MIT
"""The package's pixels: the sample's known sums, every layout, order, view
and stride against the C library, the Generator's sequence, and threads."""
import concurrent.futures
import doctest
import pickle
import re

import numpy as np
import pytest
from PIL import Image

import qznoise
from conftest import SOURCE_DIR, random_picture

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def sum_cases():
    """The table of tests/samples/testcard_sums.h, which the tool's test and
    the module's test under Wine hold their output to."""
    text = (SOURCE_DIR / "tests/samples/testcard_sums.h").read_text()
    sample = int(re.search(r"kSampleSum = (0x[0-9A-F]+)ULL", text).group(1), 16)
    cases = re.findall(r'\{"(\w+)", "(\w+)", (\d+), (\d+), (0x[0-9A-F]+ULL|kSampleSum)\}', text)
    assert len(cases) >= 6, "the table of sums was not found"
    return [pytest.param(kind, int(strength), sample if s == "kSampleSum" else int(s[:-3], 16),
                         id=name) for name, kind, _, strength, s in cases]


def pixel_sum(rgb):
    """FNV-1a over the rows top first, pixel by pixel B, G, R and 255."""
    bgra = np.empty(rgb.shape[:2] + (4,), np.uint8)
    bgra[..., :3] = rgb[..., ::-1]
    bgra[..., 3] = 255
    h = FNV_OFFSET
    for v in bgra.tobytes():
        h = ((h ^ v) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


@pytest.fixture(scope="module")
def testcard():
    return np.asarray(Image.open(SOURCE_DIR / "samples/testcard.png").convert("RGB"))


@pytest.mark.parametrize("kind, strength, expected", sum_cases())
def test_the_samples_known_sums(testcard, kind, strength, expected):
    assert pixel_sum(qznoise.apply(testcard, strength, kind)) == expected
    # In OpenCV's order the same picture gets the same noise.
    bgr = np.ascontiguousarray(testcard[..., ::-1])
    assert pixel_sum(qznoise.apply(bgr, strength, kind, order="BGR")[..., ::-1]) == expected


LAYOUTS = [(3, "RGB"), (3, "BGR"), (4, "RGB"), (4, "BGR")]
SETTINGS = [("standard", 50, 1), ("standard", 100, 0xFFFFFFFF), ("standard", 7, 9),
            ("brightness", 37, 12345), ("brightness", 100, 2), ("brightness", 1, 1)]


@pytest.mark.parametrize("channels, order", LAYOUTS)
@pytest.mark.parametrize("mode, strength, seed", SETTINGS)
def test_every_layout_and_order_as_the_c_library(clib, channels, order, mode, strength, seed):
    picture = random_picture(23, 4099, channels, seed=channels)
    before = picture.copy()
    expected, _ = clib.noise(picture, strength, mode, seed, order)

    got = qznoise.apply(picture, strength, mode, seed, order=order)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(picture, before)  # a new array; the input stays

    into = np.zeros_like(picture)
    assert qznoise.apply(picture, strength, mode, seed, order=order, out=into) is into
    np.testing.assert_array_equal(into, expected)

    assert qznoise.apply(picture, strength, mode, seed, order=order, out=picture) is picture
    np.testing.assert_array_equal(picture, expected)


def test_alpha_is_never_touched():
    picture = random_picture(40, 50, 4, seed=5)
    for mode, strength, seed in SETTINGS:
        for order in ("RGB", "BGR"):
            noisy = qznoise.apply(picture, strength, mode, seed, order=order)
            np.testing.assert_array_equal(noisy[..., 3], picture[..., 3])
    # and a picture of every alpha value over every colour
    full = np.zeros((256, 256, 4), np.uint8)
    full[..., 3] = np.arange(256)[:, None]
    full[..., :3] = np.arange(256)[None, :, None]
    np.testing.assert_array_equal(qznoise.apply(full, 100)[..., 3], full[..., 3])


VIEWS = {
    "rows flipped": lambda a: a[::-1],
    "columns flipped": lambda a: a[:, ::-1],
    "both flipped": lambda a: a[::-1, ::-1],
    "channels reversed": lambda a: a[..., ::-1],
    "crop": lambda a: a[5:30, 7:40],
    "every other row, every third column": lambda a: a[::2, ::3],
    "rows flipped, crop": lambda a: a[30:2:-1, 3:],
    "transposed": lambda a: a.transpose(1, 0, 2),
    "Fortran order": np.asfortranarray,
    "one row": lambda a: a[4:5],
    "one column": lambda a: a[:, 6:7],
    "empty": lambda a: a[3:3],
}


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_views_and_strides_are_taken_as_they_are_seen(clib, view, channels):
    base = random_picture(36, 45, channels, seed=11)
    for mode in qznoise.MODES:
        v = view(base.copy())
        expected, end_state = clib.noise(v, 80, mode, 7)
        np.testing.assert_array_equal(qznoise.apply(v, 80, mode, 7), expected)
        # into an out of another layout: channels furthest apart
        into = np.zeros(v.shape[::-1], np.uint8).transpose(2, 1, 0)
        qznoise.apply(v, 80, mode, 7, out=into)
        np.testing.assert_array_equal(into, expected)
        g = qznoise.Generator(7)
        g.apply(v, 80, mode)
        assert g.state == end_state

        # In place on the view: the view gets the noise, the rest of the
        # array keeps its bytes.
        whole = base.copy()
        v = view(whole)
        assert qznoise.apply(v, 80, mode, 7, out=v) is v
        np.testing.assert_array_equal(v, expected)
        mask = np.ones(whole.shape, bool)
        view(mask)[...] = False
        np.testing.assert_array_equal(whole[mask], base[mask])


def test_out_overlapping_the_image_reads_the_image_first(clib):
    base = random_picture(20, 30, 3, seed=3)
    expected, _ = clib.noise(base[:-1], 60, "standard", 5)
    shifted = base.copy()
    # out is the image moved down one row: every row written is read later.
    qznoise.apply(shifted[:-1], 60, "standard", 5, out=shifted[1:])
    np.testing.assert_array_equal(shifted[1:], expected)
    np.testing.assert_array_equal(shifted[0], base[0])


def test_a_generator_across_calls_is_one_long_call(clib):
    # Frames of one width in turn give the rows of the frames stacked.
    for mode in qznoise.MODES:
        frames = [random_picture(h, 64, 3, seed=h) for h in (1, 17, 40, 3)]
        stacked, end = clib.noise(np.concatenate(frames), 70, mode, 2024)
        g = qznoise.Generator(seed=2024)
        noisy = [g.apply(f, 70, mode) for f in frames]
        np.testing.assert_array_equal(np.concatenate(noisy), stacked)
        assert g.state == end


def test_jump_moves_by_a_pictures_draws(clib):
    sizes = [(10, 20, 3), (7, 33, 4), (1, 1, 3), (0, 5, 3), (25, 9, 4)]
    pictures = [random_picture(*s, seed=i) for i, s in enumerate(sizes)]
    for mode in qznoise.MODES:
        sequential = qznoise.Generator(99)
        in_turn = [sequential.apply(p, 50, mode) for p in pictures]
        # Each picture from the seed jumped by the draws of those before it,
        # in the opposite order, as workers of a batch would take them.
        for k in reversed(range(len(pictures))):
            before = sum(h * w for h, w, _ in sizes[:k]) * qznoise.draws_per_pixel(mode)
            g = qznoise.Generator(99).jump(before)
            assert g.state == clib.jump(99, before)
            np.testing.assert_array_equal(g.apply(pictures[k], 50, mode), in_turn[k])
        total = sum(h * w for h, w, _ in sizes) * qznoise.draws_per_pixel(mode)
        assert qznoise.Generator(99).jump(total).state == sequential.state


def test_jump_wraps_and_goes_back():
    g = qznoise.Generator(5)
    assert g.jump(2**32).state == 5
    assert g.jump(1000).jump(-1000).state == 5
    assert g.jump(2**70 + 3).state == qznoise.Generator(5).jump(3).state
    assert qznoise.Generator(1).jump(np.uint64(1)).state == 2745024  # numpy integers too
    assert qznoise.draws_per_pixel("standard") == 3
    assert qznoise.draws_per_pixel("brightness") == 1


def test_a_generator_pickles_with_its_state():
    g = qznoise.Generator(3).jump(12345)
    copy = pickle.loads(pickle.dumps(g))
    assert isinstance(copy, qznoise.Generator) and copy.state == g.state
    assert repr(copy) == f"qznoise.Generator(seed={g.state})"


def test_threads_at_once_give_the_same_bytes():
    pictures = [random_picture(300, 400 + i, 3 + i % 2, seed=i) for i in range(16)]
    args = [(p, 10 + 5 * i, qznoise.MODES[i % 2], i) for i, p in enumerate(pictures)]
    alone = [qznoise.apply(*a) for a in args]
    for _ in range(3):
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            together = list(pool.map(lambda a: qznoise.apply(*a), args))
        for a, b in zip(alone, together):
            np.testing.assert_array_equal(a, b)

    # One Generator shared by threads: the calls take turns, each on its own
    # stretch of the sequence, and the state ends where all of them lead.
    shared = qznoise.Generator(8)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda p: shared.apply(p), pictures))
    draws = sum(p.shape[0] * p.shape[1] for p in pictures) * 3
    assert shared.state == qznoise.Generator(8).jump(draws).state


def test_the_docstrings_examples_run():
    failed, attempted = doctest.testmod(qznoise, extraglobs={"qznoise": qznoise, "np": np})
    assert attempted > 0 and failed == 0


def test_the_noise_runs_without_the_gil():
    # With the interpreter never asking a thread to give the GIL up, the main
    # thread runs while the other is still in apply only if apply lets it go.
    import sys
    import threading

    picture = np.zeros((4000, 6000, 3), np.uint8)
    started, finished = threading.Event(), threading.Event()

    def noise():
        started.set()
        qznoise.apply(picture, out=picture)
        finished.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        worker = threading.Thread(target=noise)
        worker.start()
        started.wait()
        during = not finished.is_set()
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert during, "the main thread ran only after apply was done"
