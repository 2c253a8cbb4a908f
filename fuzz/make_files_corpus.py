#!/usr/bin/python3
"""Writes the image readers' fuzz seed corpus into fuzz/files_corpus/: small
PAM, PPM and PGM files at 8 and 16 bits with 1 to 4 channels, and their PNG
and TIFF twins made by velliq-render at radius 0 (so they carry the tools'
metadata too). The refused files of tests/data/bad are seeds as well; the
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
with open(os.path.join(out, "rgb.ppm"), "wb") as f:
    f.write(b"P6\n# c\n3 2\n255\n" + bytes(range(18)))
with open(os.path.join(out, "gray.pgm"), "wb") as f:
    f.write(b"P5 4 2 65535\n" + bytes(range(16)))
for stem in ("rgba8", "rgba16", "gray8", "graya16"):
    for ext in ("png", "tif"):
        subprocess.run([render, "-q", "-r", "0", os.path.join(out, stem + ".pam"),
                        os.path.join(out, stem + "." + ext)], check=True)
