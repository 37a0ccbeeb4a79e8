# SPDX-License-Identifier: MIT
# The compiled extension under the qznoise package; use the package's own
# functions, which check their arguments and say what is wrong.
import numpy as np
import numpy.typing as npt

BGR24: int
RGB24: int
BGRA32: int
RGBA32: int

def noise(image: npt.NDArray[np.uint8], out: npt.NDArray[np.uint8], strength: int, mode: int,
          format: int, state: int) -> int: ...
def jump(state: int, draws: int) -> int: ...
def version() -> str: ...
def kinds() -> list[tuple[str, int, int, str]]: ...
