"""PNG files between velliq-render and Pillow, an independent decoder and
encoder: the tool's outputs (image data deflated in pieces on many threads)
decode in Pillow to the samples given, and Pillow's files read in the tool
(in memory, through libdeflate) as Pillow reads them."""

import subprocess

import numpy as np
import pytest

from conftest import VELLIQ_RENDER, noise, read_pam, write_pam

Image = pytest.importorskip("PIL.Image")

_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


def _photo_like(h, w, c, dtype, seed):
    """Smooth bands (every row filter wins somewhere) between noisy ones."""
    top = 255 if dtype == np.uint8 else 65535
    y, x = np.mgrid[0:h, 0:w]
    smooth = np.stack([(x * (k + 3) + y * (5 - k)) % (top + 1) for k in range(c)], axis=2)
    rough = noise((h, w, c), dtype, seed)
    return np.where(((y // 16) % 3 == 2)[:, :, None], rough, smooth).astype(dtype)


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
@pytest.mark.parametrize("width,height,level,threads",
                         [(1001, 333, 2, 7), (97, 2049, 0, 3), (1500, 301, 9, 1), (5, 3, 2, 4)])
def test_pillow_decodes_the_tools_png(tmp_path, channels, width, height, level, threads):
    image = _photo_like(height, width, channels, np.uint8, channels + width)
    write_pam(tmp_path / "in.pam", image)
    subprocess.run([VELLIQ_RENDER, str(tmp_path / "in.pam"), str(tmp_path / "out.png"),
                    "--radius", "0", "--quiet", "--compression-level", str(level),
                    "--threads", str(threads)], check=True)
    with Image.open(tmp_path / "out.png") as im:
        assert im.mode == _MODES[channels]
        got = np.asarray(im)
    np.testing.assert_array_equal(got.reshape(image.shape), image)


def test_pillow_decodes_the_tools_16_bit_gray_png(tmp_path):
    image = _photo_like(257, 1003, 1, np.uint16, 5)
    write_pam(tmp_path / "in.pam", image)
    subprocess.run([VELLIQ_RENDER, str(tmp_path / "in.pam"), str(tmp_path / "out.png"),
                    "--radius", "0", "--quiet"], check=True)
    with Image.open(tmp_path / "out.png") as im:
        got = np.asarray(im.convert("I")).astype(np.uint16)
    np.testing.assert_array_equal(got, image[:, :, 0])


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
@pytest.mark.parametrize("optimize", [False, True])
def test_the_tool_reads_pillows_png(tmp_path, channels, optimize):
    image = _photo_like(301, 517, channels, np.uint8, 9)
    Image.fromarray(image if channels > 1 else image[:, :, 0], _MODES[channels]).save(
        tmp_path / "in.png", optimize=optimize)
    subprocess.run([VELLIQ_RENDER, str(tmp_path / "in.png"), str(tmp_path / "out.pam"),
                    "--radius", "0", "--quiet"], check=True)
    np.testing.assert_array_equal(read_pam(tmp_path / "out.pam").reshape(image.shape), image)
