"""Builds the extension kestra._kestra with the project's CMake build (in
the build's temporary folder, or KESTRA_CMAKE_BUILD_DIR) and puts it, with
the libraries it loads, into the package."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

PROJECT = Path(__file__).resolve().parent.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(os.environ.get("KESTRA_CMAKE_BUILD_DIR") or Path(self.build_temp).resolve() / "cmake")
        # The interpreter the venv was made from: its headers and NumPy are
        # the build's, and a build folder of the project keeps its own.
        python = getattr(sys, "_base_executable", None) or sys.executable
        options = ["-DKESTRA_PYTHON=ON", f"-DPython3_EXECUTABLE={python}"]
        if not (build / "CMakeCache.txt").exists():
            # A build of its own: the extension and what it links, no more.
            options += ["-DCMAKE_BUILD_TYPE=Release", "-DKESTRA_BUILD_TESTS=OFF", "-DKESTRA_BUILD_BENCH=OFF",
                        "-DKESTRA_WINDOWS_TESTS=OFF"]
        subprocess.run(["cmake", "-S", str(PROJECT), "-B", str(build), *options], check=True)
        # The processors this process may run on (taskset, a container's
        # limit), not all of the machine's.
        cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        jobs = str(min(cpus or 1, 8))
        subprocess.run(["cmake", "--build", str(build), "--target", "kestra_python", "-j", jobs], check=True)
        built = build / "python" / "kestra"
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        for name in os.listdir(built):
            if name.startswith("_kestra.") and name.endswith(".so"):
                shutil.copy2(built / name, target)
            elif name.startswith("libkestra-"):  # the Group 4 library, the container layer's PDF part
                shutil.copy2(built / name, target.parent / name)


setup(ext_modules=[Extension("kestra._kestra", sources=[])], cmdclass={"build_ext": CMakeBuild})
