# SPDX-License-Identifier: MIT
"""The README's way in, as a new user takes it: a venv on the system's
Python, pip install of ./python with the system's build tools and no index,
then the README's Python example and its Dask command, whose pictures must
be the tool's."""
import os
import re
import shutil
import subprocess
import sys

import numpy as np
from PIL import Image

from conftest import SOURCE_DIR, TOOL


def readme_blocks(language):
    """The README's code blocks of that language in its Python section."""
    text = (SOURCE_DIR / "README.md").read_text()
    section = text[text.index("## In Python"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(rf"```{language}\n(.*?)```", section, re.S)


def test_pip_install_then_the_readme_examples(tmp_path):
    venv = tmp_path / "qz-venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    env["PIP_NO_INDEX"] = "1"  # nothing from any registry
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    install = subprocess.run([str(venv / "bin/pip"), "install", "--no-build-isolation",
                              str(SOURCE_DIR / "python")], env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr

    # The README's example, run from a folder laid out as the source tree.
    work = tmp_path / "top"
    (work / "samples").mkdir(parents=True)
    (work / "python").symlink_to(SOURCE_DIR / "python")
    shutil.copy(SOURCE_DIR / "samples/testcard.png", work / "samples")
    (python_example,) = readme_blocks("python")
    where = subprocess.run([str(venv / "bin/python"), "-c", python_example +
                            "\nprint(qznoise.__file__)"], cwd=work, env=env,
                           capture_output=True, text=True)
    assert where.returncode == 0, where.stderr
    assert where.stdout.strip().startswith(str(venv)), "not the installed package: " + where.stdout
    subprocess.run([str(TOOL), "-q", "--strength", "80", "--seed", "2024", "samples/testcard.png",
                    "tool.png"], cwd=work, check=True)
    with Image.open(work / "noisy.png") as ours, Image.open(work / "tool.png") as theirs:
        np.testing.assert_array_equal(np.asarray(ours), np.asarray(theirs))

    # The Dask block, with this venv for ~/qz-venv.
    dask_block = next(b for b in readme_blocks("sh") if "dask_batch.py" in b)
    script = dask_block.replace("~/qz-venv", str(venv))
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=work, env=env,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    subprocess.run([str(TOOL), "-q", "--continue-sequence", "--seed", "7", "samples/testcard.png",
                    "tool7.png"], cwd=work, check=True)
    with Image.open(work / "noisy/testcard.png") as ours, Image.open(work / "tool7.png") as theirs:
        np.testing.assert_array_equal(np.asarray(ours), np.asarray(theirs))
