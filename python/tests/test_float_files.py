"""Float and full 16-bit data through velliq.dask and velliq-farm: float32,
float16 and uint16 Dask arrays equal the whole-image render for every
chunking; the farm renders an OpenEXR sequence into OpenEXR files."""
import os
import subprocess

import numpy as np
import pytest

da = pytest.importorskip("dask.array")


def _plate(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    if dtype == np.uint16:
        return rng.integers(0, 65536, shape, dtype=np.uint16)
    a = rng.normal(0.5, 0.6, shape).astype(np.float32)
    flat = a.reshape(-1)
    flat[::37] = np.nan
    flat[5::53] = np.inf
    flat[11::59] = -np.inf
    flat[17::61] = -0.0
    return a.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.uint16])
@pytest.mark.parametrize("chunks", [(7, 9, 4), (16, 5, 4), (40, 40, 4)])
def test_dask_renders_full_precision_as_the_whole_image(velliq, dtype, chunks):
    import velliq.dask
    image = _plate((33, 29, 4), dtype, seed=3)
    whole = velliq.render(image, radius=3, threshold=0.05, alpha=True)
    got = velliq.dask.render(da.from_array(image, chunks=chunks), radius=3, threshold=0.05,
                             alpha=True).compute()
    assert got.dtype == dtype
    assert np.array_equal(got.view(np.uint8), whole.view(np.uint8))


def test_uint16_defaults_to_full_and_host_keeps_the_deep_world(velliq):
    import velliq.dask
    image = _plate((24, 20, 3), np.uint16, seed=5)
    full = velliq.render(image, radius=1)
    assert np.array_equal(full, velliq.render(image, radius=1, precision="full"))
    host = velliq.render(image, radius=1, precision="host")
    assert not np.array_equal(full, host)
    chunked = velliq.dask.render(da.from_array(image, chunks=(9, 9, 3)), radius=1,
                                 precision="host").compute()
    assert np.array_equal(chunked, host)
    # At full precision every replaced sample is one of its clipped window.
    padded = np.pad(image.astype(np.int64), ((1, 1), (1, 1), (0, 0)), constant_values=-1)
    for y in range(image.shape[0]):
        for x in range(image.shape[1]):
            for c in range(3):
                window = padded[y:y + 3, x:x + 3, c].ravel()
                window = np.sort(window[window >= 0])
                assert full[y, x, c] == window[len(window) // 2]
    with pytest.raises(ValueError, match="render at full precision"):
        velliq.dask.render(da.from_array(image.astype(np.float32)), precision="host")


def test_farm_renders_an_exr_sequence(velliq, tmp_path):
    build = os.environ.get("VELLIQ_BUILD")
    if not build or not os.path.exists(os.path.join(build, "velliq-render")):
        pytest.skip("no velliq-render build")
    render = os.path.join(build, "velliq-render")
    farm = os.path.join(build, "velliq-farm")
    # Plates made by the tool from PFM frames (the PFM writer is a few lines).
    for n in (1, 2, 3):
        plate = _plate((10, 12, 3), np.float32, seed=n)
        with open(tmp_path / f"p.{n}.pfm", "wb") as f:
            f.write(b"PF\n12 10\n-1.0\n")
            f.write(np.ascontiguousarray(plate[::-1]).astype("<f4").tobytes())
        subprocess.run([render, "-q", "-r", "0", str(tmp_path / f"p.{n}.pfm"),
                        str(tmp_path / f"in.{n}.exr")], check=True)
    done = subprocess.run([farm, str(tmp_path / "in.%d.exr"), str(tmp_path / "out.%d.exr"),
                           "--frames", "1-3", "-r", "2", "--workers", "1"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    for n in (1, 2, 3):
        subprocess.run([render, "-q", "-r", "2", str(tmp_path / f"in.{n}.exr"),
                        str(tmp_path / f"ref.{n}.exr")], check=True)
        subprocess.run([render, "-q", "-r", "0", str(tmp_path / f"out.{n}.exr"),
                        str(tmp_path / f"out.{n}.pfm")], check=True)
        subprocess.run([render, "-q", "-r", "0", str(tmp_path / f"ref.{n}.exr"),
                        str(tmp_path / f"ref.{n}.pfm")], check=True)
        with open(tmp_path / f"out.{n}.exr", "rb") as f:
            assert f.read(4) == b"\x76\x2f\x31\x01"
        out = (tmp_path / f"out.{n}.pfm").read_bytes()
        ref = (tmp_path / f"ref.{n}.pfm").read_bytes()
        assert out == ref


def test_render_frames_and_farm_take_precision(velliq, tmp_path):
    """render_frames(precision=) and velliq-farm --precision give what
    velliq-render gives with the same --precision; full and host differ on
    16-bit frames. render_frames starts its own cluster of worker processes,
    so the settings travel pickled."""
    import velliq.dask
    from conftest import PACKAGE_DIR, MODULE, VELLIQ_FARM, VELLIQ_RENDER, read_pam, write_pam
    if not os.path.exists(VELLIQ_RENDER):
        pytest.skip("no velliq-render build")
    (tmp_path / "in").mkdir()
    inputs = []
    for n in (1, 2):
        inputs.append(str(tmp_path / "in" / f"p.{n}.pam"))
        write_pam(inputs[-1], _plate((14, 17, 3), np.uint16, seed=20 + n))
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, VELLIQ_MODULE=MODULE)
    got = {}
    for precision in ("full", "host"):
        flag = ["--precision", precision]
        for tool in ("render", "frames", "farm"):
            folder = tmp_path / f"{tool}-{precision}"
            folder.mkdir()
            outputs = [str(folder / f"o.{n}.pam") for n in (1, 2)]
            if tool == "frames":
                results = velliq.dask.render_frames(inputs, outputs, workers=1, radius=2,
                                                    threads=1, precision=precision)
                assert [r.status for r in results] == ["done"] * 2, [r.error for r in results]
            else:
                exe = VELLIQ_RENDER if tool == "render" else VELLIQ_FARM
                done = subprocess.run([exe, str(tmp_path / "in" / "p.%d.pam"),
                                       str(folder / "o.%d.pam"), "--frames", "1-2", "-r", "2",
                                       "-q", "--threads", "1", "-j", "1"] + flag,
                                      env=env, capture_output=True, text=True)
                assert done.returncode == 0, done.stderr
            got[tool, precision] = [read_pam(o) for o in outputs]
    for precision in ("full", "host"):
        for tool in ("frames", "farm"):
            for a, b in zip(got[tool, precision], got["render", precision]):
                assert np.array_equal(a, b), (tool, precision)
    assert not np.array_equal(got["render", "full"][0], got["render", "host"][0])
    with pytest.raises(ValueError, match="precision: expected 'full' or 'host'"):
        velliq.dask.render_frames(inputs, [str(tmp_path / "x.pam"), str(tmp_path / "y.pam")],
                                  precision="half")
    bad = subprocess.run([VELLIQ_FARM, str(tmp_path / "in" / "p.%d.pam"), str(tmp_path / "o.%d.pam"),
                          "--frames", "1-2", "--precision", "half"], env=env,
                         capture_output=True, text=True)
    assert bad.returncode == 2 and "--precision" in bad.stderr
