# SPDX-License-Identifier: MIT
"""The Dask example on a LocalCluster of worker processes against
qz-noise -o on the same files: PPM outputs byte for byte, the others pixel
for pixel, with and without --continue-sequence."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import SOURCE_DIR, TOOL, random_picture

SCRIPT = SOURCE_DIR / "python/examples/dask_batch.py"


def make_folder(folder):
    """Pictures of every kind the tool reads from Pillow's files, in an order
    where each file's size moves the next one's start."""
    folder.mkdir()
    rgb = random_picture(30, 41, 3, seed=1)
    Image.fromarray(rgb).save(folder / "a.ppm")
    # Gray samples in a file named .ppm: read by content, written as colour.
    Image.fromarray(random_picture(20, 11, 1, seed=2)[..., 0], "L").save(folder / "gray.ppm")
    (folder / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not a picture")
    Image.fromarray(random_picture(25, 33, 4, seed=3), "RGBA").save(folder / "c.png")
    p = Image.fromarray(random_picture(17, 19, 1, seed=4)[..., 0] % 8, "P")
    p.putpalette(random_picture(1, 8, 3, seed=5).ravel().tolist())
    p.save(folder / "d.png", transparency=2)
    Image.fromarray(random_picture(9, 14, 3, seed=6)).save(folder / "e.bmp")
    # Stored on its side: both turn it upright first.
    exif = Image.Exif()
    exif[0x0112] = 6
    Image.fromarray(random_picture(12, 7, 3, seed=7)).save(folder / "f.png", exif=exif.tobytes())
    Image.fromarray(rgb[::-1].copy()).save(folder / "g.ppm")
    return sorted(folder.iterdir(), key=lambda p: p.name)


@pytest.mark.parametrize("options", [
    ["--continue-sequence", "--seed", "7", "--strength", "80"],
    ["--continue-sequence", "--seed", "3", "--strength", "100", "--mode", "brightness"],
    ["--seed", "5"],
], ids=["continue, standard", "continue, brightness", "each from the seed"])
def test_the_tools_bytes_on_a_local_cluster(tmp_path, options):
    inputs = make_folder(tmp_path / "in")
    (tmp_path / "tool").mkdir()
    (tmp_path / "dask").mkdir()
    tool = subprocess.run([str(TOOL), "-q", *options, "-o", str(tmp_path / "tool"), *map(str, inputs)],
                          capture_output=True, text=True)
    assert tool.returncode == 1 and "broken.png" in tool.stderr, tool.stderr
    batch = subprocess.run([sys.executable, str(SCRIPT), "--workers", "3", "-v", *options,
                            "-o", str(tmp_path / "dask"), *map(str, inputs)],
                           capture_output=True, text=True, timeout=240)
    assert batch.returncode == 1, batch.stderr
    assert re.search(r"broken\.png: cannot be read", batch.stderr), batch.stderr

    # The scheduler and every worker listened on the loopback interface alone.
    cluster = re.search(r"^scheduler (\S+), workers (.*)$", batch.stderr, re.M)
    assert cluster, batch.stderr
    listening = [cluster.group(1), *cluster.group(2).split()]
    assert len(listening) == 4 and all(a.startswith("tcp://127.0.0.1:") for a in listening), listening
    assert set(re.findall(r"done on (\S+)", batch.stderr)) <= set(listening[1:]), batch.stderr

    written = sorted(os.listdir(tmp_path / "tool"))
    assert written == sorted(os.listdir(tmp_path / "dask")) == sorted(
        p.name for p in inputs if p.name != "broken.png")
    for name in written:
        ours, theirs = tmp_path / "dask" / name, tmp_path / "tool" / name
        if name.endswith(".ppm"):
            assert ours.read_bytes() == theirs.read_bytes(), name
        else:
            with Image.open(ours) as a, Image.open(theirs) as b:
                assert (a.mode, a.size) == (b.mode, b.size), name
                np.testing.assert_array_equal(np.asarray(a), np.asarray(b), err_msg=name)
