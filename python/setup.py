# SPDX-License-Identifier: MIT
"""Builds the qznoise package's extension with the project's CMake build.

The extension is the C library's code and the binding compiled together
(python/CMakeLists.txt), so the package needs no libqznoise installed. CMake
builds it for the Python that runs this file, with the compilers and the
development packages of the system (Debian: cmake g++ python3-dev
pybind11-dev libpng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev, which
the project's configuration looks for). CMAKE_BUILD_PARALLEL_LEVEL sets the
number of compiler jobs (default: one per processor).
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent


def project_version():
    text = (TOP / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        sys.exit("setup.py: no project version in " + str(TOP / "CMakeLists.txt"))
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = os.environ.get("CMAKE", "cmake")
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        # A build folder left by a copy of the tree elsewhere is not this one's.
        cache = build / "CMakeCache.txt"
        if cache.exists() and f"CMAKE_HOME_DIRECTORY:INTERNAL={TOP}\n" not in cache.read_text():
            shutil.rmtree(build)
        subprocess.run([cmake, "-S", str(TOP), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", "-DQZ_PYTHON=ON",
                        "-DPython3_EXECUTABLE=" + sys.executable], check=True)
        subprocess.run([cmake, "--build", str(build), "--target", "_qznoise", "--parallel", jobs],
                       check=True)
        built = sorted((build / "python" / "qznoise").glob("_qznoise*.so"))
        if len(built) != 1:
            sys.exit("setup.py: the CMake build made no single _qznoise module: " + str(built))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(version=project_version(),
      ext_modules=[Extension("qznoise._qznoise", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
