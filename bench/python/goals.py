#!/usr/bin/python3
"""The Python package's speed goals, measured.

1. velliq.render of a 512 x 512 frame in this process against the route
   without the package: write the frame to a file, run velliq-render on it,
   read the result back.
2. velliq.render of a 3840 x 2160 frame against the same render in C++
   (velliq-render --timings: the render command alone, no file I/O).
3. A 24-frame sequence on a local cluster of one scheduler and two workers
   (velliq.dask.render_frames) against velliq-render --jobs 2.

Each figure is the best of several runs. Usage:
  bench/python/goals.py [BUILD_DIR]     (default build/linux)
"""

import os
import re
import subprocess
import sys
import tempfile
import time

source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, "build", "linux"))
sys.path.insert(0, os.path.join(build, "python"))
sys.path.insert(0, os.path.join(source, "python", "tests"))

import cv2  # noqa: E402  (python3-opencv: PNG files for the subprocess route)
import numpy as np  # noqa: E402

import velliq  # noqa: E402
import velliq.dask  # noqa: E402
from conftest import LocalDaskCluster  # noqa: E402

RENDER = os.path.join(build, "velliq-render")
photo = cv2.cvtColor(cv2.imread(os.path.join(source, "samples", "coffee.png")), cv2.COLOR_BGR2RGB)


def best(fn, runs=7):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times) * 1000


def frame(h, w):
    reps = (-(-h // photo.shape[0]), -(-w // photo.shape[1]), 1)
    return np.ascontiguousarray(np.tile(photo, reps)[:h, :w])


def goal_512(tmp):
    image = frame(512, 512)
    src, dst = os.path.join(tmp, "in.png"), os.path.join(tmp, "out.png")

    def subprocess_route():
        cv2.imwrite(src, image[:, :, ::-1])
        subprocess.run([RENDER, src, dst, "-r", "1", "-q"], check=True)
        return cv2.imread(dst)[:, :, ::-1]

    route = best(subprocess_route)
    assert np.array_equal(subprocess_route(), velliq.render(image, radius=1))
    for threads in (None, 1):
        inproc = best(lambda: velliq.render(image, radius=1, threads=threads))
        print(f"512x512 RGB r1: subprocess route {route:.1f} ms, velliq.render threads "
              f"{threads or velliq.usable_cpus()} {inproc:.2f} ms: {route / inproc:.1f} x faster")


def cpp_render_ms(path, args):
    best_ms = None
    for _ in range(5):
        err = subprocess.run([RENDER, path, os.devnull + ".png", "--timings", "-q"] + args,
                             capture_output=True, text=True).stderr
        m = re.search(r"render \S+ \S+ ([0-9.]+) ms", err)
        if not m:
            raise RuntimeError(err)
        ms = float(m.group(1))
        best_ms = ms if best_ms is None else min(best_ms, ms)
    return best_ms


def goal_2160(tmp):
    # 8 and 16 bits; velliq.render returning a new array, and into a kept
    # `out` (what the conversions cost without numpy's fresh pages).
    cases = ((3, 1, 1), (3, 2, 1), (3, 5, 1), (4, 5, 1), (3, 1, None), (3, 2, None), (3, 5, None))
    for deep in (False, True):
        for channels, radius, threads in cases:
            image = frame(2160, 3840)
            if channels == 4:
                image = np.dstack([image, np.full(image.shape[:2], 255, np.uint8)])
            if deep:
                image = image.astype(np.uint16) * 257
            path = os.path.join(tmp, f"uhd{channels}.png")
            cv2.imwrite(path, cv2.cvtColor(image, cv2.COLOR_RGB2BGR if channels == 3 else cv2.COLOR_RGBA2BGRA))
            args = ["-r", str(radius)] + (["--threads", str(threads)] if threads else [])
            cpp = cpp_render_ms(path, args)
            py = best(lambda: velliq.render(image, radius=radius, threads=threads), runs=5)
            out = np.empty_like(image)
            kept = best(lambda: velliq.render(image, radius=radius, threads=threads, out=out), runs=5)
            print(f"3840x2160 {'RGBA' if channels == 4 else 'RGB'} {16 if deep else 8}-bit r{radius} "
                  f"threads {threads or velliq.usable_cpus()}: C++ render {cpp:.1f} ms, velliq.render "
                  f"{py:.1f} ms: {py / cpp:.2f} x, into out {kept:.1f} ms: {kept / cpp:.2f} x")


def goal_sequence(tmp):
    frames = os.path.join(tmp, "frames")
    os.makedirs(frames)
    image = frame(1080, 1920)
    for f in range(1, 25):
        cv2.imwrite(os.path.join(frames, f"in.{f:04d}.png"), np.roll(image, f * 7, axis=1)[:, :, ::-1])
    inputs = [os.path.join(frames, f"in.{f:04d}.png") for f in range(1, 25)]
    cluster = LocalDaskCluster(os.path.join(tmp, "cluster"), workers=2)
    try:
        def farm(n=[0]):
            n[0] += 1
            outs = [os.path.join(frames, f"farm{n[0]}.{f:04d}.png") for f in range(1, 25)]
            results = velliq.dask.render_frames(inputs, outs, client=cluster.client, radius=3)
            assert all(r.status == "done" for r in results)
        farm()  # the workers load the module
        farm_ms = best(farm, runs=3)
    finally:
        cluster.close()
    tool_ms = best(lambda: subprocess.run(
        [RENDER, os.path.join(frames, "in.%04d.png"), os.path.join(frames, "tool.%04d.png"),
         "--frames", "1-24", "-j", "2", "-r", "3", "-q"], check=True), runs=3)
    print(f"24 frames 1920x1080 r3: velliq-render --jobs 2 {tool_ms:.0f} ms, two-worker "
          f"cluster {farm_ms:.0f} ms: {farm_ms / tool_ms:.2f} x")


if __name__ == "__main__":
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    with tempfile.TemporaryDirectory() as tmp:
        goal_512(tmp)
        goal_2160(tmp)
        goal_sequence(tmp)
