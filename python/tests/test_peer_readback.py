"""velliq-render's outputs read back by other decoders: libvips (`vips`),
OpenImageIO (`oiiotool`) and Pillow, each skipped where it is not installed.
A frame made here, of a width and height that cut the coders' pieces, strips
and bands unevenly, is written at --radius 0 (which keeps the samples) on
several threads as PNG and TIFF (LZW, Deflate) at 8 and 16 bits, and as
JPEG; every lossless output must decode to the frame's samples exactly in
every reader, and a JPEG output to the same samples in every reader (they
all decode through libjpeg) close to the frame's.
"""

import os
import shutil
import subprocess

import numpy as np
import pytest

from conftest import VELLIQ_RENDER, write_pam

WIDTH, HEIGHT = 1001, 373


def picture(channels, dtype):
    """Smooth ramps with some noise, so that every row filter and codec path
    is taken and a JPEG stays close."""
    rng = np.random.default_rng(channels)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    top = 255 if dtype == np.uint8 else 65535
    planes = [((x * (c + 3) + y * (2 * c + 1)) % 512) / 511.0 * top * 0.8 for c in range(channels)]
    a = np.stack(planes, axis=2) + rng.integers(0, top // 64 + 1, (HEIGHT, WIDTH, channels))
    return np.clip(a, 0, top).astype(dtype)


def read_pnm(path):
    """A binary PGM/PPM (P5/P6), 8- or 16-bit, as an (H, W, C) array."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    magic, w, h, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    c = 3 if magic == b"P6" else 1
    dtype = np.dtype(">u2") if maxval > 255 else np.dtype("u1")
    return np.frombuffer(data, dtype, w * h * c, pos).reshape(h, w, c).astype(
        np.uint16 if maxval > 255 else np.uint8)


def read_plain_tiff(path):
    """The samples of an uncompressed, contiguous TIFF's first page."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    e = "<" if data[:2] == b"II" else ">"
    (ifd,) = struct.unpack(e + "I", data[4:8])
    (count,) = struct.unpack(e + "H", data[ifd:ifd + 2])
    tags = {}
    sizes = {3: ("H", 2), 4: ("I", 4)}
    for i in range(count):
        tag, kind, n, value = struct.unpack(e + "HHI4s", data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        if kind not in sizes:
            continue
        code, size = sizes[kind]
        raw = value if n * size <= 4 else data[struct.unpack(e + "I", value)[0]:][:n * size]
        tags[tag] = struct.unpack(e + code * n, raw[:n * size])
    assert tags.get(259, (1,))[0] == 1 and tags.get(284, (1,))[0] == 1
    w, h, c, bits = tags[256][0], tags[257][0], tags.get(277, (1,))[0], tags[258][0]
    body = b"".join(data[o:o + n] for o, n in zip(tags[273], tags[279]))
    dtype = np.dtype(e + "u2") if bits == 16 else np.dtype("u1")
    return np.frombuffer(body, dtype, w * h * c).reshape(h, w, c).astype(
        np.uint16 if bits == 16 else np.uint8)


def via_vips(path, tmp_path, bits):
    out = str(tmp_path / "vips.pnm")
    subprocess.run(["vips", "copy", path, out], check=True, capture_output=True)
    return read_pnm(out)


def via_oiiotool(path, tmp_path, bits):
    out = str(tmp_path / "oiio.tif")
    subprocess.run(["oiiotool", path, "-d", f"uint{bits}", "--compression", "none", "-o", out],
                   check=True, capture_output=True)
    return read_plain_tiff(out)


def via_pillow(path, tmp_path, bits):
    from PIL import Image
    with Image.open(path) as im:
        a = np.asarray(im)
    if bits == 16 and a.dtype == np.int32:  # Pillow's mode I holds a 16-bit gray PNG
        assert a.min() >= 0 and a.max() <= 65535
        a = a.astype(np.uint16)
    return a if a.ndim == 3 else a[:, :, None]


READERS = [pytest.param(via_vips, id="libvips",
                        marks=pytest.mark.skipif(shutil.which("vips") is None,
                                                 reason="libvips (vips) not installed")),
           pytest.param(via_oiiotool, id="oiiotool",
                        marks=pytest.mark.skipif(shutil.which("oiiotool") is None,
                                                 reason="oiiotool not installed"))]
try:
    import PIL  # noqa: F401
    READERS.append(pytest.param(via_pillow, id="Pillow"))
except ImportError:
    READERS.append(pytest.param(via_pillow, id="Pillow",
                                marks=pytest.mark.skip(reason="Pillow not installed")))


def write(tmp_path, image, name, compression=None):
    src = str(tmp_path / "in.pam")
    write_pam(src, image)
    out = str(tmp_path / name)
    cmd = [VELLIQ_RENDER, "-q", "-r", "0", "--threads", "3", src, out]
    subprocess.run(cmd, check=True)
    if compression:
        # The compression is the input's: write the TIFF again from one that has it.
        tiffcp = shutil.which("tiffcp")
        if tiffcp is None:
            pytest.skip("tiffcp not installed")
        staged = str(tmp_path / ("staged_" + name))
        subprocess.run([tiffcp, "-c", compression, out, staged], check=True)
        subprocess.run([VELLIQ_RENDER, "-q", "-r", "0", "--threads", "3", staged, out],
                       check=True)
    return out


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name,compression", [("o.png", None), ("lzw.tif", "lzw"),
                                              ("zip.tif", "zip")])
@pytest.mark.parametrize("bits", [8, 16])
def test_lossless_outputs_decode_to_the_same_samples(tmp_path, reader, name, compression, bits):
    if reader is via_pillow and bits == 16:
        channels = 1  # Pillow holds 16-bit gray, not 16-bit colour
    else:
        channels = 3
    image = picture(channels, np.uint8 if bits == 8 else np.uint16)
    out = write(tmp_path, image, name, compression)
    got = reader(out, tmp_path, bits)
    assert got.shape == image.shape
    assert got.dtype == image.dtype
    assert np.array_equal(got, image)


@pytest.mark.parametrize("reader", READERS)
def test_jpeg_output_decodes_alike_in_every_reader(tmp_path, reader):
    image = picture(3, np.uint8)
    out = write(tmp_path, image, "o.jpg")
    Image = pytest.importorskip("PIL.Image")
    with Image.open(out) as im:
        reference = np.asarray(im)
    got = reader(out, tmp_path, 8)
    assert got.shape == image.shape
    assert np.array_equal(got, reference)
    assert np.abs(got.astype(int) - image.astype(int)).mean() < 4
