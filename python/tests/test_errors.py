"""Bad input: each a clear Python exception naming the argument, no crash."""

import os
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

from conftest import PACKAGE_DIR, noise

GOOD = np.zeros((8, 9, 3), np.uint8)

BAD_ARGUMENTS = [
    # keyword arguments, exception, words the message must hold
    (dict(image=GOOD.astype(np.float64)), TypeError, "image: expected dtype uint8 or uint16, got float64"),
    (dict(image=GOOD.astype(np.int16)), TypeError, "got int16"),
    (dict(image=GOOD.astype(bool)), TypeError, "got bool"),
    (dict(image=GOOD.astype(">u2")), TypeError, "got >u2"),
    (dict(image=GOOD.tolist()), TypeError, "image: expected a numpy array, got list"),
    (dict(image=np.zeros(5, np.uint8)), ValueError, "image: expected shape (H, W) or (H, W, C)"),
    (dict(image=np.zeros((4, 4, 5), np.uint8)), ValueError, "C from 1 to 4, got (4, 4, 5)"),
    (dict(image=np.zeros((2, 4, 4, 3), np.uint8)), ValueError, "got (2, 4, 4, 3)"),
    (dict(image=np.zeros((0, 5), np.uint8)), ValueError, "image: the image is empty"),
    (dict(image=np.zeros((5, 0, 3), np.uint16)), ValueError, "empty (shape (5, 0, 3))"),
    (dict(radius=-1), ValueError, "radius: expected an integer from 0 to 255, got -1"),
    (dict(radius=256), ValueError, "from 0 to 255, got 256"),
    (dict(radius=1.5), TypeError, "radius: expected an integer"),
    (dict(radius="2"), TypeError, "radius: expected an integer"),
    (dict(radius=True), TypeError, "radius: expected an integer"),
    (dict(threshold=float("nan")), ValueError, "threshold: expected a number from 0 to 1, got nan"),
    (dict(threshold=float("inf")), ValueError, "threshold: expected a number from 0 to 1"),
    (dict(threshold=-0.01), ValueError, "threshold: expected a number from 0 to 1, got -0.01"),
    (dict(threshold=1.5), ValueError, "got 1.5"),
    (dict(threshold="0.1"), TypeError, "threshold: expected a number"),
    (dict(alpha="yes"), TypeError, "alpha: expected True or False"),
    (dict(vector=1), TypeError, "vector: expected True or False"),
    (dict(downsample=(1,)), TypeError, "downsample: expected (x, y) factors"),
    (dict(downsample="1/2"), TypeError, "downsample: expected (x, y) factors"),
    (dict(downsample=(2, 1)), ValueError, "downsample[0]: expected a factor from 0 to 1"),
    (dict(downsample=(1, Fraction(-1, 2))), ValueError, "downsample[1]: expected a factor"),
    (dict(downsample=float("nan")), ValueError, "downsample: expected a factor"),
    (dict(downsample=1 / 3), ValueError, "needs a denominator below 2**32"),
    (dict(threads=0), ValueError, "threads: expected None or an integer from 1 to 1024, got 0"),
    (dict(threads=2.5), TypeError, "threads: expected None or an integer"),
    (dict(progress=3), TypeError, "progress: expected a callable"),
    (dict(out=np.zeros((8, 9, 4), np.uint8)), ValueError, "out: expected shape (8, 9, 3) and dtype uint8"),
    (dict(out=np.zeros((8, 9, 3), np.uint16)), ValueError, "and dtype uint8, got (8, 9, 3) and uint16"),
    (dict(out=np.zeros((8, 9, 3), np.float64)), TypeError, "out: expected dtype uint8 or uint16"),
]


@pytest.mark.parametrize("kwargs, error, words", BAD_ARGUMENTS,
                         ids=[f"{next(iter(k))}-{i}" for i, (k, _, _) in enumerate(BAD_ARGUMENTS)])
def test_bad_argument(velliq, kwargs, error, words):
    kwargs = dict(kwargs)
    image = kwargs.pop("image", GOOD)
    with pytest.raises(error) as caught:
        velliq.render(image, **kwargs)
    assert words in str(caught.value)


def test_read_only_out(velliq):
    out = np.zeros_like(GOOD)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="out: the array is read-only"):
        velliq.render(GOOD, out=out)


@pytest.mark.parametrize("dtype, radius, alpha, threads", [
    (np.uint8, 1, False, 1), (np.uint8, 5, True, 4), (np.uint16, 3, False, None)])
def test_refused_memory_is_a_memory_error(velliq, dtype, radius, alpha, threads):
    image = np.zeros((300, 200, 4), dtype)
    host = {"precision": "host"} if dtype == np.uint16 else {}  # the host's own worlds
    out = np.full_like(image, 9)
    velliq._native.refuse_memory(True)
    try:
        with pytest.raises(MemoryError, match="refused"):
            velliq.render(image, radius=radius, alpha=alpha, threads=threads, out=out, **host)
    finally:
        velliq._native.refuse_memory(False)
    assert np.all(out == 9), "out was written"
    assert velliq._native.leaked_handles() == 0
    assert not velliq.render(image, radius=radius, alpha=alpha, threads=threads).any()


# Radius 1 renders band by band, converting each band as it goes (without
# `out`, radius 2 and 3 too, and up to 5 at 16 bits); a band refused its
# memory after others have finished must still leave `out` as it was. 600
# rows of 4096 pixels make several bands; the first bands' requests are
# granted.
@pytest.mark.parametrize("dtype, radius, alpha, threads", [
    (np.uint8, 1, False, 1), (np.uint8, 1, True, 1), (np.uint16, 1, False, 1),
    (np.uint16, 1, True, 3), (np.uint8, 1, False, 4)])
@pytest.mark.parametrize("in_place", [False, True])
def test_a_band_refused_late_leaves_out_as_it_was(velliq, dtype, radius, alpha, threads, in_place):
    image = noise((600, 4096, 4), dtype, seed=12)
    # The host's band-by-band road: uint16 takes it with precision="host".
    host = {"precision": "host"} if dtype == np.uint16 else {}
    expected = velliq.render(image, radius=radius, alpha=alpha, threads=threads, **host)
    out = image if in_place else np.full_like(image, 9)
    before = out.copy()
    velliq._native.refuse_memory(True, 12)
    try:
        with pytest.raises(MemoryError, match="refused"):
            velliq.render(image, radius=radius, alpha=alpha, threads=threads, out=out, **host)
        done, total = velliq._native.last_rows()
        assert done < total
        # On one thread the refused request comes after the first bands have
        # finished; on several, all bands start at once, so whether one has
        # finished by then depends on how the threads were scheduled.
        if threads == 1:
            assert done > 0, "no band finished before the refusal"
        for fresh_radius in (radius, 2):
            with pytest.raises(MemoryError, match="refused"):
                velliq.render(image, radius=fresh_radius, alpha=alpha, threads=threads, **host)
    finally:
        velliq._native.refuse_memory(False)
    assert np.array_equal(out, before), "out was written"
    assert velliq._native.leaked_handles() == 0
    assert np.array_equal(velliq.render(image, radius=radius, alpha=alpha, threads=threads, **host),
                          expected)


def run_python(code, module):
    env = dict(os.environ, VELLIQ_MODULE=module, PYTHONPATH=PACKAGE_DIR)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


@pytest.mark.parametrize("module", ["missing", "not a library"])
def test_a_module_that_does_not_load(tmp_path, module):
    path = tmp_path / "Velliq.vxx"
    if module == "not a library":
        path.write_text("not a shared object\n")
    code = ("import numpy, velliq\n"
            "try:\n"
            "    velliq.render(numpy.zeros((4, 4), numpy.uint8))\n"
            "except RuntimeError as e:\n"
            "    print('RuntimeError:', e)\n")
    done = run_python(code, str(path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("RuntimeError: velliq:")
    assert str(path) in done.stdout
