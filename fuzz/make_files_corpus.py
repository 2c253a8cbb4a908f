#!/usr/bin/python3
"""Writes the image readers' fuzz seed corpus into fuzz/files_corpus/: small
PAM, PPM and PGM files at 8 and 16 bits with 1 to 4 channels, and their PNG
and TIFF twins made by velliq-render at radius 0 (so they carry the tools'
metadata too), and JPEG and WebP ones (lossless, and lossy with --quality). The refused files of tests/data/bad are seeds as well; the
fuzz script adds them.
Usage: fuzz/make_files_corpus.py PATH/TO/velliq-render
"""
import os
import random
import struct
import subprocess
import sys

render = sys.argv[1]
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files_corpus")
os.makedirs(out, exist_ok=True)
random.seed(3)


def pam(name, w, h, depth, maxval, tupltype):
    n = w * h * depth
    if maxval < 256:
        body = bytes(random.randrange(maxval + 1) for _ in range(n))
    else:
        body = b"".join(struct.pack(">H", random.randrange(maxval + 1)) for _ in range(n))
    header = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (
        w, h, depth, maxval, tupltype)
    with open(os.path.join(out, name), "wb") as f:
        f.write(header.encode() + body)


pam("rgba8.pam", 5, 3, 4, 255, "RGB_ALPHA")
pam("rgba16.pam", 4, 3, 4, 65535, "RGB_ALPHA")
pam("gray8.pam", 6, 2, 1, 255, "GRAYSCALE")
pam("graya16.pam", 3, 3, 2, 65535, "GRAYSCALE_ALPHA")
pam("rgb_odd.pam", 3, 2, 3, 1000, "RGB")


def smooth_pam(name, w, h, depth, maxval):
    """Gradients in tiles: PNGs of a few KiB whose image data is
    large enough (64 KiB and more) for the in-memory PNG reader."""
    vals = [(x * 5 + y * 3 * (c + 1) + (x // 16) * (y // 16)) % (maxval + 1)
            for y in range(h) for x in range(w) for c in range(depth)]
    body = bytes(vals) if maxval < 256 else b"".join(struct.pack(">H", v) for v in vals)
    header = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nENDHDR\n" % (w, h, depth, maxval)
    with open(os.path.join(out, name), "wb") as f:
        f.write(header.encode() + body)


smooth_pam("big_rgba8.pam", 160, 110, 4, 255)
smooth_pam("big_rgb16.pam", 100, 120, 3, 65535)
with open(os.path.join(out, "rgb.ppm"), "wb") as f:
    f.write(b"P6\n# c\n3 2\n255\n" + bytes(range(18)))
with open(os.path.join(out, "gray.pgm"), "wb") as f:
    f.write(b"P5 4 2 65535\n" + bytes(range(16)))
for stem in ("big_rgba8", "big_rgb16"):
    subprocess.run([render, "-q", "-r", "0", os.path.join(out, stem + ".pam"),
                    os.path.join(out, stem + ".png")], check=True)
    os.remove(os.path.join(out, stem + ".pam"))
for stem in ("rgba8", "rgba16", "gray8", "graya16"):
    for ext in ("png", "tif"):
        subprocess.run([render, "-q", "-r", "0", os.path.join(out, stem + ".pam"),
                        os.path.join(out, stem + "." + ext)], check=True)
for stem in ("rgba8", "gray8"):
    for ext, extra in (("jpg", []), ("webp", []), ("lossy.webp", ["--quality", "80"])):
        subprocess.run([render, "-q", "-r", "0", os.path.join(out, stem + ".pam"),
                        os.path.join(out, stem + "." + ext)] + extra, check=True)
# Float files: PFM written here, OpenEXR (several compressions, half and
# float) and float TIFF made from it by the tool.
for name, magic, channels, endian in (("rgb.pfm", b"PF", 3, "<"), ("gray_be.pfm", b"Pf", 1, ">")):
    w, h = 5, 4
    vals = [random.choice([0.0, -0.0, 1.5, -2.0, float("inf"), float("nan"), 1e-40,
                           random.random()]) for _ in range(w * h * channels)]
    scale = b"-1.0" if endian == "<" else b"1.0"
    with open(os.path.join(out, name), "wb") as f:
        f.write(magic + b"\n%d %d\n" % (w, h) + scale + b"\n" +
                struct.pack(endian + "%df" % len(vals), *vals))
subprocess.run([render, "-q", "-r", "0", os.path.join(out, "rgb.pfm"),
                os.path.join(out, "rgb_float.tif")], check=True)
subprocess.run([render, "-q", "-r", "0", os.path.join(out, "rgb.pfm"),
                os.path.join(out, "rgb_float.exr")], check=True)
subprocess.run([render, "-q", "-r", "0", os.path.join(out, "rgba8.pam"),
                os.path.join(out, "rgba_half.exr")], check=True)
