"""Builds the velliq wheel's native parts with this tree's CMake build.

pyproject.toml holds the project's metadata; this file adds what setuptools
cannot say there: the version, read from project(VERSION) in CMakeLists.txt
(the one release number of the tools, the .deb packages and velliq's
__version__), and a build_ext that configures and builds the Python package
with CMake (python/CMakeLists.txt) instead of compiling the sources itself,
so that the binding and the effect module are built exactly as for
velliq-render. Into the package folder go the binding velliq._native, its
type stub, the effect module Velliq.vxx, velliq-render (which velliq-farm's
workers run for every frame) and a _build.py that points the
package at the module beside it: the installed wheel needs nothing else from
this tree.

CMake options: VELLIQ_CMAKE_ARGS (split like a shell's words) is added to the
configure command; CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*Velliq\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not m:
        raise RuntimeError("no project(Velliq VERSION x.y.z) in CMakeLists.txt")
    return m.group(1)


class CMakeBuild(build_ext):
    """Builds velliq._native and Velliq.vxx with CMake."""

    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("velliq: cmake is needed to build the package "
                               "(apt-get install cmake ninja-build)")
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        configure = [cmake, "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DVELLIQ_TESTS=OFF", "-DVELLIQ_BENCH=OFF",
                     f"-DVELLIQ_PYTHON={sys.executable}"]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("VELLIQ_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", build, "--target", "velliq_python", "velliq_module",
                        "velliq-render"], check=True)

        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        package = os.path.dirname(target)
        os.makedirs(package, exist_ok=True)
        tree = os.path.join(build, "python", "velliq")
        native = [n for n in os.listdir(tree) if n.startswith("_native.") and n.endswith(".so")]
        if len(native) != 1:
            raise RuntimeError(f"velliq: expected one binding in {tree}, found {native}")
        strip = shutil.which("strip")
        for src, dst in ((os.path.join(tree, native[0]), target),
                         (os.path.join(build, "Velliq.vxx"), os.path.join(package, "Velliq.vxx")),
                         # velliq-farm's workers render each frame through it.
                         (os.path.join(build, "velliq-render"),
                          os.path.join(package, "velliq-render"))):
            shutil.copyfile(src, dst)
            shutil.copymode(src, dst)
            if strip:  # as the .deb packages strip them
                subprocess.run([strip, "--strip-unneeded", dst], check=True)
        for name, src in (("_native.pyi", os.path.join(tree, "_native.pyi")),
                          ("_build.py", os.path.join(build, "python", "wheel", "_build.py"))):
            shutil.copyfile(src, os.path.join(package, name))


setup(
    version=project_version(),
    ext_modules=[Extension("velliq._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
