"""Shared set-up of the velliq package's tests.

The tests import the package from a build tree (VELLIQ_BUILD, default
build/linux beside the sources), or the installed one (VELLIQ_TEST_INSTALLED=1,
below), and compare it with that tree's velliq-render, through PAM files
this file reads and writes itself.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(os.environ.get("VELLIQ_BUILD", os.path.join(SOURCE, "build", "linux")))
VELLIQ_RENDER = os.path.join(BUILD, "velliq-render")
VELLIQ_INFO = os.path.join(BUILD, "velliq-info")
# VELLIQ_TEST_INSTALLED=1: the tests import the velliq package installed into
# the Python running them (a wheel in a venv), with its own module and its
# own velliq-farm, instead of the build tree's; the tools they compare with
# still come from the build tree.
INSTALLED = os.environ.get("VELLIQ_TEST_INSTALLED", "") == "1"
if INSTALLED:
    import importlib.util
    _found = importlib.util.find_spec("velliq")
    if _found is None or _found.origin is None:
        raise RuntimeError(f"VELLIQ_TEST_INSTALLED=1 but {sys.executable} has no velliq package")
    PACKAGE_DIR = os.path.dirname(os.path.dirname(_found.origin))
    MODULE = os.path.join(PACKAGE_DIR, "velliq", "Velliq.vxx")
    VELLIQ_FARM = os.path.join(os.path.dirname(sys.executable), "velliq-farm")
else:
    PACKAGE_DIR = os.path.join(BUILD, "python")
    sys.path.insert(0, PACKAGE_DIR)
    MODULE = os.path.join(BUILD, "Velliq.vxx")
    VELLIQ_FARM = os.path.join(BUILD, "velliq-farm")

_TUPLTYPES = {1: "GRAYSCALE", 2: "GRAYSCALE_ALPHA", 3: "RGB", 4: "RGB_ALPHA"}


def write_pam(path, image):
    """Writes an (H, W) or (H, W, C) uint8/uint16 array as a PAM (P7) file."""
    a = image if image.ndim == 3 else image[:, :, None]
    h, w, c = a.shape
    maxval = 255 if a.dtype == np.uint8 else 65535
    header = (f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH {c}\nMAXVAL {maxval}\n"
              f"TUPLTYPE {_TUPLTYPES[c]}\nENDHDR\n").encode()
    with open(path, "wb") as f:
        f.write(header + np.ascontiguousarray(a, a.dtype.newbyteorder(">")).tobytes())


def read_pam(path):
    """Reads a PAM (P7) file as written by write_pam or velliq-render."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(" ", 1) for line in data[:end].decode().splitlines()[1:-1])
    h, w, c = int(fields["HEIGHT"]), int(fields["WIDTH"]), int(fields["DEPTH"])
    dtype = np.dtype(">u1") if int(fields["MAXVAL"]) < 256 else np.dtype(">u2")
    a = np.frombuffer(data, dtype, count=h * w * c, offset=end).reshape(h, w, c)
    return a.astype(dtype.newbyteorder("="))


def downsample_text(downsample):
    x, y = downsample
    return f"{x.numerator}/{x.denominator},{y.numerator}/{y.denominator}"


def tool_render(tmp_path, image, radius=1, threshold=0.0, alpha=False, downsample=None,
                vector=True):
    """The same image rendered by velliq-render, in the image's own shape."""
    src, dst = tmp_path / "tool_in.pam", tmp_path / "tool_out.pam"
    write_pam(src, image)
    args = [VELLIQ_RENDER, str(src), str(dst), "--radius", str(radius),
            "--threshold", repr(float(threshold)), "--quiet"]
    if alpha:
        args.append("--alpha")
    if downsample is not None:
        args += ["--downsample", downsample_text(downsample)]
    if not vector:
        args.append("--no-vector")
    subprocess.run(args, check=True)
    return read_pam(dst).reshape(image.shape)


def noise(shape, dtype, seed=0, levels=None):
    """Random samples, or samples of a few levels only (many ties)."""
    rng = np.random.default_rng(seed)
    top = 255 if dtype == np.uint8 else 65535
    if levels is None:
        return rng.integers(0, top + 1, shape, dtype=dtype)
    return (rng.integers(0, levels, shape) * (top // (levels - 1))).astype(dtype)


@pytest.fixture(scope="session")
def velliq():
    import velliq as package
    return package


class LocalDaskCluster:
    """dask-scheduler and dask-worker processes on 127.0.0.1, as on a farm."""

    def __init__(self, folder, workers=2):
        import signal
        import time
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.file = os.path.join(folder, "scheduler.json")
        env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, VELLIQ_MODULE=MODULE)
        common = ["--no-dashboard"]
        self.scheduler = subprocess.Popen(
            ["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--scheduler-file",
             self.file] + common, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.file):
            if time.monotonic() > deadline or self.scheduler.poll() is not None:
                self.close()
                raise RuntimeError("dask-scheduler did not start")
            time.sleep(0.05)
        self.workers = [subprocess.Popen(
            ["dask-worker", "--scheduler-file", self.file, "--nthreads", "1", "--no-nanny",
             "--host", "127.0.0.1", "--local-directory", os.path.join(folder, f"worker{i}"),
             "--name", f"worker{i}"] + common,
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for i in range(workers)]
        import distributed
        self.client = distributed.Client(scheduler_file=self.file, timeout="60s")
        self.client.wait_for_workers(workers, timeout=60)
        self._signal = signal

    def close(self):
        if getattr(self, "client", None) is not None:
            self.client.close()
        for p in getattr(self, "workers", []) + [self.scheduler]:
            if p.poll() is None:
                p.terminate()
        for p in getattr(self, "workers", []) + [self.scheduler]:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
