#!/usr/bin/python3
"""Float32 median filters of other libraries on the benchmark photograph.

The photograph (bench/bench_frames.cpp's recipe: its centre cropped to
16:9, scaled bilinearly, each sample held as a 16-bit file holds it and read
as float, v / 65535) is filtered at 3840 x 2160 by OpenCV's medianBlur on
float32 (it serves 3 x 3 and 5 x 5 only; one thread) and by libvips' rank
filter at the median rank on a float image (VIPS_CONCURRENCY=1, wall time
less a vips copy of the same file). Prints one line a case, in
milliseconds; compare with velliq_bench's MedianFloatRGB cases.

    bench/peers_float.py [--radii 1 2 3 5 10] [--repeat 3] [--photo PATH]
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np


def photo_float(path, width, height):
    import cv2
    bgr = cv2.imread(path, cv2.IMREAD_COLOR)
    rgb = bgr[:, :, ::-1].astype(np.float64)
    sh, sw = rgb.shape[:2]
    crop_w, crop_h = sw, sw * height // width
    if crop_h > sh:
        crop_h, crop_w = sh, sh * width // height
    x0, y0 = (sw - crop_w) // 2, (sh - crop_h) // 2
    crop = rgb[y0:y0 + crop_h, x0:x0 + crop_w]
    scaled = cv2.resize(crop, (width, height), interpolation=cv2.INTER_LINEAR)
    return (np.floor(scaled * (65535.0 / 255.0) + 0.5) / 65535.0).astype(np.float32)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--radii", type=int, nargs="+", default=[1, 2, 3, 5, 10])
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--photo", default=os.path.join(here, "..", "..", "shared", "samples",
                                                   "astronaut.png"))
    args = p.parse_args()
    frame = photo_float(args.photo, 3840, 2160)
    try:
        import cv2
        cv2.setNumThreads(1)
        for r in [r for r in args.radii if r <= 2]:
            t = best(lambda: cv2.medianBlur(frame, 2 * r + 1), args.repeat)
            print(f"OpenCV medianBlur float32 r{r}: {t * 1e3:.1f} ms")
    except ImportError:
        print("OpenCV (python3-opencv) missing")
    vips = shutil.which("vips")
    if vips is None:
        print("libvips (libvips-tools) missing")
        return
    env = dict(os.environ, VIPS_CONCURRENCY="1")
    with tempfile.TemporaryDirectory() as work:
        raw = os.path.join(work, "in.raw")
        frame.tofile(raw)
        src = os.path.join(work, "in.v")
        subprocess.run([vips, "rawload", raw, src, "3840", "2160", "3", "--format", "float",
                        "--interpretation", "scrgb"], check=True, env=env)
        out = os.path.join(work, "out.v")

        def wall(cmd):
            return best(lambda: subprocess.run(cmd, check=True, env=env), args.repeat)

        base = wall([vips, "copy", src, out])
        for r in args.radii:
            k = 2 * r + 1
            t = wall([vips, "rank", src, out, str(k), str(k), str(k * k // 2)]) - base
            print(f"libvips rank float r{r}: {t * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
