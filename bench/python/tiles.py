#!/usr/bin/python3
"""Calls from many threads, and the cost of one call, against OpenCV.

1. 4,000 tiles of 256 x 256 RGB uint8 at radius 2 (a 5 x 5 window) from a
   pool of 8 threads: velliq.render and velliq.median_filter against
   cv2.medianBlur(tile, 5) on the same tiles and threads, each result kept
   (as a data loader keeps them) and each dropped as it comes.
2. One call on a 64 x 64 array (gray and RGB uint8, radius 1 and 0) on one
   thread: the per-call cost, against cv2.medianBlur(array, 3).

The runs alternate between velliq and OpenCV and each figure is the best of
several, so that a busy machine weighs on both alike. Usage:
  bench/python/tiles.py [BUILD_DIR]     (default build/linux; needs python3-opencv,
                                        which scripts/setup.sh --peers installs)
"""

import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, "build", "linux"))
sys.path.insert(0, os.path.join(build, "python"))

import cv2  # noqa: E402  (python3-opencv)
import numpy as np  # noqa: E402

import velliq  # noqa: E402

TILES, SIDE, THREADS, RUNS = 4000, 256, 8, 5


def tiles_run(pool, fn, tiles, keep):
    start = time.perf_counter()
    if keep:
        results = list(pool.map(fn, tiles))
    else:
        for results in pool.map(fn, tiles):
            pass
    elapsed = time.perf_counter() - start
    del results
    return elapsed * 1000


def goal_tiles():
    rng = np.random.default_rng(1)
    tiles = [rng.integers(0, 256, (SIDE, SIDE, 3), dtype=np.uint8) for _ in range(TILES)]
    # Where they must agree: away from the border (OpenCV reflects the
    # image there, the effect clips its windows to the image).
    inner = (slice(2, -2), slice(2, -2))
    assert np.array_equal(velliq.render(tiles[0], radius=2)[inner],
                          cv2.medianBlur(tiles[0], 5)[inner])
    calls = {
        "velliq.render": lambda t: velliq.render(t, radius=2, threads=1),
        "velliq.median_filter": lambda t: velliq.median_filter(t, size=5, threads=1),
        "cv2.medianBlur": lambda t: cv2.medianBlur(t, 5),
    }
    print(f"cv2 uses {cv2.getNumThreads()} threads of its own a call")
    for threads in (THREADS, 1):
        with ThreadPoolExecutor(threads) as pool:
            for fn in calls.values():  # warm: sessions, pool threads, pages
                list(pool.map(fn, tiles[:200]))
            for keep in (True, False):
                best = {name: float("inf") for name in calls}
                for _ in range(RUNS if threads > 1 else 2):
                    for name, fn in calls.items():
                        best[name] = min(best[name], tiles_run(pool, fn, tiles, keep))
                cv = best["cv2.medianBlur"]
                print(f"{TILES} tiles {SIDE}x{SIDE} RGB r2, {threads} thread{'s' if threads > 1 else ''}, "
                      f"results {'kept' if keep else 'dropped'}: " +
                      ", ".join(f"{name} {ms:.0f} ms ({ms / cv:.2f} x)" for name, ms in best.items()))


def per_call_us(fn, calls=5000, runs=7):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, time.perf_counter() - start)
    return best / calls * 1e6


def goal_overhead():
    rng = np.random.default_rng(2)
    for shape in ((64, 64), (64, 64, 3)):
        a = rng.integers(0, 256, shape, dtype=np.uint8)
        out = np.empty_like(a)
        rows = {
            "velliq.render r1": lambda: velliq.render(a, radius=1, threads=1),
            "velliq.render r1 out=": lambda: velliq.render(a, radius=1, threads=1, out=out),
            "velliq.render r1 threads=None": lambda: velliq.render(a, radius=1),
            "velliq.render r0": lambda: velliq.render(a, radius=0, threads=1),
            "velliq.median_filter size 3": lambda: velliq.median_filter(a, size=3, threads=1),
            "cv2.medianBlur 3": lambda: cv2.medianBlur(a, 3),
        }
        print(f"one call on {'x'.join(map(str, shape))} uint8: " +
              ", ".join(f"{name} {per_call_us(fn):.1f} us" for name, fn in rows.items()))


if __name__ == "__main__":
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    goal_overhead()
    goal_tiles()
