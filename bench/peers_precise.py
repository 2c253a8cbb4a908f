"""The full-precision section of bench/peers: float32 and full 16-bit frames.

Two float frames of the photograph (bench/bench_frames.cpp's recipe: its
centre cropped, scaled bilinearly, RGBA with alpha 1):
- photo: each sample as a 16-bit file holds it, read as float (v / 65535),
  so each channel holds at most 65,536 values;
- grain: the same with uniform noise of +-1/1024 added to each colour
  sample, so that each channel holds millions of distinct values, as a
  render's floats do (velliq_bench's GrainWorldFloat; numpy's noise here is
  not bit for bit the same, the same kind).
The peers: OpenCV's medianBlur on float32 (3 x 3 and 5 x 5 only; one thread,
in process) and libvips' rank filter at the median rank on a float image
(VIPS_CONCURRENCY=1, wall time less a vips copy of the same .v file; above
radius 10 it takes minutes a frame, and those radii are skipped). Velliq's
rows come from velliq_bench (MedianFloatRGB, MedianFull16RGB and
MedianDeepRGB on a host that permits vector code, alpha off, steady state).

Run as part of bench/peers (the default run ends with it), or alone:
    bench/peers --float [--size 2160p] [--radii 1,2,3,5,10,25,50]
"""
import json
import os
import shutil
import subprocess
import tempfile

import numpy as np

# Above this radius libvips' float rank takes minutes a frame.
VIPS_MAX_RADIUS = 10
GRAIN = 1.0 / 1024.0


def photo_float(peers, photo, width, height):
    """RGBA float32, top row first: the photograph as a 16-bit file's samples / 65535."""
    sh, sw = photo.shape[:2]
    crop_w, crop_h = sw, sw * height // width
    if crop_h > sh:
        crop_h, crop_w = sh, sh * width // height
    xa, xb, wx = peers.taps(width, crop_w, (sw - crop_w) // 2)
    ya, yb, wy = peers.taps(height, crop_h, (sh - crop_h) // 2)
    p = photo.astype(np.float64)
    wx = wx[None, :, None]
    wy = wy[:, None, None]
    upper = (1 - wx) * p[ya][:, xa] + wx * p[ya][:, xb]
    lower = (1 - wx) * p[yb][:, xa] + wx * p[yb][:, xb]
    levels = np.floor(((1 - wy) * upper + wy * lower) * (65535.0 / 255.0) + 0.5)
    frame = np.ones((height, width, 4), np.float32)
    frame[:, :, :3] = (levels / 65535.0).astype(np.float32)
    return frame


def grain_float(frame, seed=20240601):
    rng = np.random.default_rng(seed)
    out = frame.copy()
    out[:, :, :3] += rng.uniform(-GRAIN, GRAIN, out[:, :, :3].shape).astype(np.float32)
    return out


def measure(args, peers, frames, mpix):
    """Rows (peer, frame, radius, Mpix/s, how) and skipped (peer, frame, radius, why)."""
    rows, skipped, missing = [], [], []
    chosen = args.peers.split(",") if args.peers else []
    if "opencv" in chosen:
        try:
            import cv2
            cv2.setNumThreads(1)
            for name, frame in frames.items():
                for r in args.radii:
                    if r > 2:
                        continue
                    peers.note(f"  OpenCV float32 r{r} {name} ...")
                    t = peers.best_time(lambda: cv2.medianBlur(frame, 2 * r + 1), args.repeat)
                    rows.append(("OpenCV", name, r, mpix / t,
                                 "cv2.medianBlur on float32 RGBA in process, 1 thread"))
        except ImportError:
            missing.append("OpenCV (python3-opencv)")
    vips = shutil.which("vips")
    if "vips" in chosen and vips is None:
        missing.append("libvips (libvips-tools)")
    elif "vips" in chosen:
        env = dict(os.environ, VIPS_CONCURRENCY="1")
        with tempfile.TemporaryDirectory(prefix="velliq-peers-float-") as work:
            out = os.path.join(work, "out.v")
            for name, frame in frames.items():
                raw = os.path.join(work, f"{name}.raw")
                src = os.path.join(work, f"{name}.v")
                frame.tofile(raw)
                h, w = frame.shape[:2]
                subprocess.run([vips, "rawload", raw, src, str(w), str(h), "4", "--format",
                                "float", "--interpretation", "scrgb"], check=True, env=env)
                base = peers.best_wall([vips, "copy", src, out], max(args.repeat, 5), env)
                for r in args.radii:
                    if r > VIPS_MAX_RADIUS:
                        skipped.append(("libvips", name, r,
                                        f"libvips' float rank takes minutes a frame above "
                                        f"radius {VIPS_MAX_RADIUS}"))
                        continue
                    peers.note(f"  libvips float r{r} {name} ...")
                    k = 2 * r + 1
                    t = peers.best_wall([vips, "rank", src, out, str(k), str(k), str(k * k // 2)],
                                        args.repeat, env, timeout=2 * args.limit)
                    rows.append(("libvips", name, r, mpix / max(t - base, 1e-6),
                                 "vips rank k k k*k/2 on a 4-band float .v file, "
                                 "VIPS_CONCURRENCY=1; wall time minus a vips copy"))
    if not args.no_velliq:
        rows += velliq_rows(args, peers)
    return rows, skipped, missing


def velliq_rows(args, peers):
    bench = os.path.join(args.build, "velliq_bench")
    if not os.path.exists(bench):
        peers.note(f"  no {bench}: build the tree first (cmake --build {args.build})")
        return []
    radii = "|".join(str(r) for r in args.radii)
    pattern = (f"^(MedianFloatRGB/{args.size}/(photo|grain)|"
               f"(MedianFull16RGB|MedianDeepRGB)/{args.size}/photo)/r({radii})/vector$")
    peers.note(f"  velliq_bench --benchmark_filter='{pattern}' ...")
    run = subprocess.run([bench, "--benchmark_filter=" + pattern, "--benchmark_format=json"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        peers.note("  velliq_bench failed: " + run.stderr.strip()[-300:])
        return []
    rows = []
    how = "velliq_bench through EffectMain on our host, vector code permitted, steady state"
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            peers.note(f"  {b['name']}: {b.get('error_message')}")
            continue
        kernel, _, frame, r = b["name"].split("/")[:4]
        rows.append((f"Velliq {kernel}", frame, int(r[1:]), b["Mpix/s"], how))
    return rows


def lookup(rows, peer, frame, radius):
    for p, f, r, v, _ in rows:
        if p == peer and f == frame and r == radius:
            return v
    return None


def goal_rows(rows, skipped, radii, frames):
    """(name, value, goal text, met or None); value None with a reason in goal text."""
    out = []
    fl, f16, deep = "Velliq MedianFloatRGB", "Velliq MedianFull16RGB", "Velliq MedianDeepRGB"

    def speed(a, fa, b, fb, r):  # a's Mpix/s over b's: how many times faster a is
        x, y = lookup(rows, a, fa, r), lookup(rows, b, fb, r)
        return x / y if x and y else None

    def add(name, value, op, goal, why=None):
        met = None if value is None else (value >= goal if op == ">=" else value <= goal)
        out.append((name, value, f"{op} {goal:g}" if why is None else why, met))

    for frame in frames:
        for r in radii:
            if r <= 2:
                add(f"float r{r} {frame}: Velliq / OpenCV medianBlur float32 (speed)",
                    speed(fl, frame, "OpenCV", frame, r), ">=", 1.0)
    for frame in frames:
        for r in radii:
            why = next((w for p, f, rr, w in skipped if p == "libvips" and f == frame and rr == r),
                       None)
            add(f"float r{r} {frame}: Velliq / libvips rank float (speed)",
                None if why else speed(fl, frame, "libvips", frame, r), ">=", 10.0,
                f"skipped: {why}" if why else None)
    for r in radii:
        # Times: deep over full 16 Mpix/s is full 16's time over deep's.
        add(f"full 16 r{r}: time / deep (host 16-bit) time", speed(deep, "photo", f16, "photo", r),
            "<=", 1.5)
    for frame in frames:
        for r in radii:
            add(f"float r{r} {frame}: time / full 16 time (photo)",
                speed(f16, "photo", fl, frame, r), "<=", 2.0)
    return out


def print_section(rows, skipped, missing, radii, frames, size):
    print(f"\n## Full precision: {size} float32 and full 16-bit frames, alpha off, one thread\n")
    print("Frames: photo (the photograph as a 16-bit file's samples, read as float: 65,536 "
          "levels a channel) and grain (the same plus uniform noise of +-1/1024 on each "
          "colour sample: millions of distinct values a channel). Full 16 and the deep "
          "(host 16-bit) kernels run on the photograph.\n")
    hows = {}
    for p, _, _, _, how in rows:
        hows.setdefault(p.split(" ")[0], how)
    for p, how in hows.items():
        print(f"- {p}: {how}")
    print("\n### Mpix/s\n")
    print("| peer | frame | radius | Mpix/s |")
    print("|---|---|---:|---:|")
    for p, f, r, v, _ in sorted(rows, key=lambda x: (x[1], x[2], x[0])):
        print(f"| {p} | {f} | {r} | {v:.3g} |" if v < 100 else f"| {p} | {f} | {r} | {v:.0f} |")
    print("\n### Full-precision goals\n")
    print("| ratio | value | goal | |")
    print("|---|---:|---|---|")
    for name, value, goal, met in goal_rows(rows, skipped, radii, frames):
        shown = "-" if value is None else f"{value:.2f}"
        verdict = "" if met is None else ("met" if met else "missed")
        print(f"| {name} | {shown} | {goal} | {verdict} |")
    if skipped:
        print("\nSkipped:")
        for p, f, r, why in skipped:
            print(f"- {p}, {f}, radius {r}: {why}")
    for m in missing:
        print(f"\nMissing: {m}")


def main(args, peers):
    """Measures and prints the section; returns its rows for bench/peers' JSON."""
    width, height = peers.SIZES[args.size]
    photo = peers.read_png_rgb(os.path.join(peers.REPO, "samples", "astronaut.png"))
    base = photo_float(peers, photo, width, height)
    frames = {"photo": base, "grain": grain_float(base)}
    peers.note(f"full precision: photograph {width}x{height}, float frames {list(frames)}")
    rows, skipped, missing = measure(args, peers, frames, width * height / 1e6)
    print_section(rows, skipped, missing, args.radii, list(frames), args.size)
    return {"rows": rows, "skipped": skipped, "missing": missing}
