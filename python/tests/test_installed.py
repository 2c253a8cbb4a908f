"""The package as `cmake --install` installs it: found, and finding its module."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import BUILD, noise, read_pam, write_pam


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    cmake = shutil.which("cmake")
    subprocess.run([cmake, "--install", BUILD, "--prefix", str(root)], check=True,
                   capture_output=True)
    return root


def installed_env():
    return {k: v for k, v in os.environ.items() if k not in ("VELLIQ_MODULE", "PYTHONPATH")}


def test_the_installed_package_renders_with_the_installed_module(velliq, prefix, tmp_path):
    sites = [os.path.dirname(os.path.dirname(p)) for p in
             map(str, prefix.rglob("velliq/__init__.py"))]
    assert len(sites) == 1
    image = noise((30, 40, 4), np.uint16, seed=1)
    np.save(tmp_path / "image.npy", image)
    code = ("import sys, numpy, velliq\n"
            "print(velliq.__file__)\n"
            "print(velliq.module_path())\n"
            "image = numpy.load(sys.argv[1])\n"
            "numpy.save(sys.argv[2], velliq.render(image, radius=3, threshold=0.01))\n")
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path / "image.npy"),
                           str(tmp_path / "result.npy")],
                          env=dict(installed_env(), PYTHONPATH=sites[0]), capture_output=True,
                          text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    package, module = done.stdout.splitlines()
    assert package.startswith(str(prefix))
    assert module == str(prefix / "lib" / "velliq" / "Velliq.vxx")
    result = np.load(tmp_path / "result.npy")
    assert np.array_equal(result, velliq.render(image, radius=3, threshold=0.01))


def test_the_installed_velliq_farm_finds_its_package(prefix, tmp_path):
    write_pam(tmp_path / "in.7.pam", noise((20, 30, 3), np.uint8, seed=2))
    farm = str(prefix / "bin" / "velliq-farm")
    done = subprocess.run([farm, str(tmp_path / "in.%d.pam"), str(tmp_path / "out.%d.pam"),
                           "--frames", "7", "-j", "1", "-r", "2", "-q"],
                          env=installed_env(), capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert read_pam(tmp_path / "out.7.pam").shape == (20, 30, 3)
