#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus into fuzz/corpus/: one small input per
render path, layout, permission and fault worth starting from. The byte layout
is described at the top of fuzz/effect_fuzz.cpp. Deterministic: running it
again rewrites the same files."""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

PERMISSION = {"yes": 0, "no": 1, "fail": 2, "processor": 3, "nobasic": 4, "nocpu": 5}


def seed(name, w, h, deep=False, alpha=False, in_up=False, out_up=False, perm="no",
         wild=False, in_pad=0, out_pad=0, radius=2, threshold=0, dsx=(1, 1), dsy=(1, 1),
         fault=0, levels=0, pixels=64, rng_seed=1):
    flags = (deep | alpha << 1 | in_up << 2 | out_up << 3 | PERMISSION[perm] << 4 | wild << 7)
    header = bytes([
        w, h, flags, in_pad | out_pad << 4, radius,
        threshold & 255, (threshold >> 8) & 255, (threshold >> 16) & 1,
        (dsx[0] - 1) | (dsx[1] - 1) << 4, (dsy[0] - 1) | (dsy[1] - 1) << 4,
        fault, levels,
    ])
    rng = random.Random(rng_seed)
    body = bytes(rng.randrange(256) for _ in range(pixels))
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(header + body)


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        os.remove(os.path.join(OUT, old))
    # Every kernel, with and without vector permission.
    for perm in ("yes", "no"):
        seed(f"rgb_r2_{perm}", 9, 7, perm=perm, radius=2)
        seed(f"rgb_r3_threshold_{perm}", 13, 6, perm=perm, radius=3, threshold=3000)
        seed(f"radius_one_{perm}", 8, 8, perm=perm, radius=1, threshold=200)
        seed(f"rgba_r1_{perm}", 7, 5, perm=perm, alpha=True, radius=1)
        seed(f"rgba_r4_levels_{perm}", 11, 9, perm=perm, alpha=True, radius=4, levels=3,
             threshold=9000)
        seed(f"deep_rgb_{perm}", 6, 5, deep=True, perm=perm, radius=2, pixels=200)
        seed(f"deep_rgba_{perm}", 5, 6, deep=True, alpha=True, perm=perm, radius=1,
             threshold=129, pixels=200)
    seed("copy_8bit", 5, 4, radius=0, out_pad=3)
    seed("copy_deep_alpha", 4, 3, deep=True, alpha=True, radius=0, in_up=True)
    # Layouts: padding and bottom-up on either side.
    seed("padded_bottom_up", 10, 6, in_pad=5, out_pad=7, in_up=True, out_up=True, radius=2,
         perm="yes")
    seed("deep_padded_bottom_up", 7, 4, deep=True, in_pad=3, out_pad=2, out_up=True, radius=3)
    # Thin and empty frames.
    seed("one_wide", 1, 9, radius=2, perm="yes")
    seed("one_high", 12, 1, alpha=True, radius=3, perm="yes")
    seed("one_pixel_radius_one", 1, 1, radius=1)
    seed("zero_wide", 0, 4, radius=2)
    seed("zero_high", 6, 0, alpha=True, radius=2, perm="yes")
    seed("tall_vector", 3, 17, radius=2, perm="yes", threshold=65536)
    # Radius covering the whole frame, and downsampled radii.
    seed("whole_frame_window", 9, 8, radius=255, perm="yes")
    seed("downsample_half", 10, 10, radius=3, dsx=(1, 2), dsy=(1, 2))
    seed("downsample_quarter_zero", 8, 8, alpha=True, radius=1, dsx=(1, 4), dsy=(1, 4), perm="yes")
    seed("downsample_mixed", 8, 7, deep=True, radius=2, dsx=(3, 8), dsy=(7, 5), pixels=120)
    seed("upsample", 9, 9, radius=1, alpha=True, dsx=(8, 1), dsy=(2, 1))
    # Permission answers beyond yes and no.
    seed("cpu_fail", 8, 6, radius=2, perm="fail")
    seed("no_basic_suite", 8, 6, radius=2, alpha=True, perm="nobasic")
    seed("no_cpu_suite", 6, 6, radius=0, perm="nocpu")
    seed("processor", 8, 6, radius=5, perm="processor")
    # Faults: refused handles and stops.
    seed("refuse_first", 6, 5, radius=2, fault=5)         # handle 1
    seed("refuse_third_later", 6, 5, radius=1, fault=10)  # handle 1 + (10 % 5) .. and later
    seed("refuse_vector_copy", 6, 5, radius=2, perm="yes", fault=2)
    seed("stop_row_2", 7, 6, radius=2, fault=130)
    seed("stop_row_0_deep", 5, 4, deep=True, alpha=True, radius=1, fault=128)
    # The 8-bit column histograms (radius 7 and up): their memory, requested
    # after the kernel's own handles, refused (the kernel's own method then
    # renders), and a stop.
    seed("columns_refused", 12, 9, radius=7, fault=2, levels=3, pixels=432)  # handle 3
    seed("columns_refused_vector_alpha", 12, 9, alpha=True, radius=7, perm="yes", fault=13,
         pixels=432)  # handle 4 and later
    seed("columns_stop_row_3", 12, 9, alpha=True, radius=8, fault=131, pixels=432)
    seed("columns_vector", 20, 9, radius=9, perm="yes", threshold=20000, pixels=720)
    # Thresholds at the edges, and 16-bit values beyond the range.
    seed("threshold_one", 6, 6, alpha=True, radius=2, threshold=65536)
    seed("threshold_128", 6, 6, radius=2, threshold=128, levels=2)
    seed("deep_wild_values", 6, 5, deep=True, alpha=True, radius=2, wild=True, pixels=300)


if __name__ == "__main__":
    main()
