"""The multi-threaded section of bench/peers (bench/peers --threaded).

Renders the same frame as the single-threaded section (the photograph
scaled to 3840 x 2160, RGBA, 8 and 16 bits) through each peer at one thread
and at several thread counts up to every usable CPU, and through Velliq at
one thread and on every usable CPU (velliq_bench's threads:N cases: the band
renderer, one render command per band). Every peer's best count is kept with
its speed-up over its own single thread. Prints one table, the goals, and
draws Mpix/s against radius into docs/peers_threads.png.

Peers and how each is told its threads:
  OpenCV medianBlur        cv2.setNumThreads(n), in process
  libvips rank (median)    VIPS_CONCURRENCY=n; wall time minus a vips copy
  ImageMagick -statistic   -limit thread n; wall time minus a plain copy
  G'MIC median             OMP_NUM_THREADS=n; its own tic/toc around the filter
  oiiotool --median        --threads n; wall time minus a plain copy
  ffmpeg median filter     -filter_threads n; wall time minus the same
                           conversion without the filter
"""

import datetime
import json
import os
import re
import shutil
import subprocess
import sys

try:
    import numpy as np
except ImportError:  # the --tool rows need none of it
    np = None


def note(text):
    print(text, file=sys.stderr, flush=True)


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def thread_counts(cpus):
    return sorted({t for t in (1, 4, 8, cpus) if t <= cpus})


class Threaded:
    def __init__(self, args, helpers, frames, pngs, work, mpix, cpus):
        self.args, self.h = args, helpers
        self.frames, self.pngs, self.work, self.mpix = frames, pngs, work, mpix
        self.cpus = cpus
        self.counts = thread_counts(cpus)
        self.results = []   # dicts: peer, depth, radius, threads, mpix_s
        self.skipped = []   # (peer, radius, depth, threads, why)
        self.missing = []
        self.hows = {}
        self.copies = {}

    def add(self, peer, depth, radius, threads, seconds):
        self.results.append({"peer": peer, "depth": depth, "radius": radius,
                             "threads": threads, "mpix_s": self.mpix / seconds})

    def sweep(self, peer, how, depths, radii_for, exponent, measure):
        """measure(depth, radius, threads) -> seconds, over the radii and the
        thread counts (most threads first), skipping a case whose predicted
        time exceeds the limit."""
        self.hows[peer] = how
        for depth in depths:
            history = {t: {} for t in self.counts}
            for radius in radii_for(depth):
                for threads in reversed(self.counts):
                    guess = self.h.predicted(history[threads], radius, exponent(depth))
                    if guess > self.args.limit:
                        self.skipped.append((peer, radius, depth, threads,
                                             f"would take ~{guess:.0f} s"))
                        continue
                    note(f"  {peer} r{radius} {depth}-bit {threads} thread(s) ...")
                    try:
                        seconds = measure(depth, radius, threads)
                    except subprocess.TimeoutExpired:
                        self.skipped.append((peer, radius, depth, threads,
                                             f"took over {2 * self.args.limit:.0f} s"))
                        history[threads][radius] = float("inf")
                        continue
                    except subprocess.CalledProcessError as e:
                        self.skipped.append((peer, radius, depth, threads,
                                             "failed: " + (e.stderr or b"").decode(errors="replace")[-120:]))
                        continue
                    history[threads][radius] = seconds
                    self.add(peer, depth, radius, threads, seconds)

    def best_wall(self, cmd, env=None):
        return self.h.best_wall(cmd, self.args.repeat, env, timeout=2 * self.args.limit)

    def inputs(self, make, suffix):
        """The frame of each depth in the peer's own file format: make(png, path)."""
        files = {}
        for depth in self.frames:
            files[depth] = os.path.join(self.work, f"t_in{depth}{suffix}")
            subprocess.run(make(self.pngs[depth], files[depth]), check=True)
        return files

    def minus_copy(self, key, copy, cmd, env=None):
        """Wall time of `cmd` minus that of `copy`, the same command without
        the filter (timed once per key: depth and thread count)."""
        if key not in self.copies:
            self.copies[key] = self.h.best_wall(copy, max(self.args.repeat, 5), env)
        return max(self.best_wall(cmd, env) - self.copies[key], 1e-6)

    def tool(self, names, package):
        """The first of `names` on the path; None, with `package` noted as
        missing, when there is none."""
        for name in names:
            path = shutil.which(name)
            if path is not None:
                return path
        self.missing.append(package)
        return None

    # ---- The peers ---------------------------------------------------------

    def opencv(self):
        try:
            import cv2
        except ImportError:
            self.missing.append("OpenCV (python3-opencv)")
            return

        def measure(depth, radius, threads):
            cv2.setNumThreads(threads)
            frame = self.frames[depth]
            return self.h.best_time(lambda: cv2.medianBlur(frame, 2 * radius + 1), self.args.repeat)

        self.sweep("OpenCV", "cv2.medianBlur in process, cv2.setNumThreads(n)", self.frames,
                   lambda d: [r for r in self.args.radii if d == 8 or r <= 2],
                   lambda d: 0 if d == 8 else 2, measure)
        cv2.setNumThreads(self.cpus)

    def vips(self):
        vips = self.tool(["vips"], "libvips (libvips-tools)")
        if vips is None:
            return
        files = self.inputs(lambda png, path: [vips, "copy", png, path], ".v")
        out = os.path.join(self.work, "t_out.v")

        def measure(depth, radius, threads):
            env = dict(os.environ, VIPS_CONCURRENCY=str(threads))
            k = 2 * radius + 1
            return self.minus_copy(("vips", depth, threads), [vips, "copy", files[depth], out],
                                   [vips, "rank", files[depth], out, str(k), str(k),
                                    str(k * k // 2)], env)

        self.sweep("libvips", "vips rank k k k*k/2, VIPS_CONCURRENCY=n; wall time minus a vips "
                   "copy of the same .v file", self.frames, lambda d: self.args.radii,
                   lambda d: 1 if d == 8 else 2, measure)

    def imagemagick(self):
        magick = self.tool(["convert-im6.q16", "magick", "convert"], "ImageMagick (imagemagick)")
        if magick is None:
            return
        files = self.inputs(lambda png, path: [magick, png, path], ".mpc")
        out = os.path.join(self.work, "t_out.mpc")

        def measure(depth, radius, threads):
            cmd = [magick, "-limit", "thread", str(threads), files[depth]]
            k = 2 * radius + 1
            return self.minus_copy(("magick", depth, threads), cmd + [out],
                                   cmd + ["-statistic", "Median", f"{k}x{k}", out])

        self.sweep("ImageMagick", "-limit thread n -statistic Median kxk, .mpc in and out; wall "
                   "time minus a plain copy", self.frames, lambda d: self.args.radii,
                   lambda d: 2, measure)

    def gmic(self):
        gmic = self.tool(["gmic"], "G'MIC (gmic)")
        if gmic is None:
            return
        elapsed = re.compile(r"Elapsed time: ([\d.]+) s")

        def measure(depth, radius, threads):
            env = dict(os.environ, OMP_NUM_THREADS=str(threads))
            best = None
            for _ in range(self.args.repeat):
                run = subprocess.run([gmic, "-input", self.pngs[depth], "tic", "median",
                                      str(2 * radius + 1), "toc"], env=env, check=True,
                                     capture_output=True, timeout=2 * self.args.limit)
                times = elapsed.findall(run.stdout.decode() + run.stderr.decode())
                t = float(times[-1])
                best = t if best is None else min(best, t)
                if t > 5:
                    break
            return max(best, 1e-3)

        self.sweep("G'MIC", "gmic median k between tic and toc (its own timer), "
                   "OMP_NUM_THREADS=n", self.frames, lambda d: self.args.radii,
                   lambda d: 2, measure)

    def oiiotool(self):
        oiio = self.tool(["oiiotool"], "OpenImageIO (openimageio-tools)")
        if oiio is None:
            return
        plain = ["--attrib", "compression", "none", "-o"]
        files = self.inputs(lambda png, path: [oiio, png] + plain + [path], ".tif")
        out = os.path.join(self.work, "t_out.tif")

        def measure(depth, radius, threads):
            cmd = [oiio, "--threads", str(threads), files[depth]]
            k = 2 * radius + 1
            return self.minus_copy(("oiio", depth, threads), cmd + plain + [out],
                                   cmd + ["--median", f"{k}x{k}"] + plain + [out])

        self.sweep("oiiotool", "oiiotool --threads n --median kxk, uncompressed TIFF in and out; "
                   "wall time minus a plain copy", self.frames, lambda d: self.args.radii,
                   lambda d: 2, measure)

    def ffmpeg(self):
        ffmpeg = self.tool(["ffmpeg"], "ffmpeg (ffmpeg)")
        if ffmpeg is None:
            return

        def measure(depth, radius, threads):
            fmt = "format=gbrap" if depth == 8 else "format=gbrap16le"
            cmd = [ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", "1", "-i",
                   self.pngs[depth], "-filter_threads", str(threads), "-vf"]
            return self.minus_copy(("ffmpeg", depth, threads), cmd + [fmt, "-f", "null", "-"],
                                   cmd + [f"{fmt},median=radius={radius}", "-f", "null", "-"])

        self.sweep("ffmpeg", "ffmpeg -vf median=radius=r on planar RGBA, -filter_threads n; wall "
                   "time minus the same conversion without the filter", self.frames,
                   lambda d: [r for r in self.args.radii if r <= 127], lambda d: 1, measure)

    def velliq(self):
        bench = os.path.join(self.args.build, "velliq_bench")
        if not os.path.exists(bench):
            note(f"  no {bench}: build the tree first (cmake --build {self.args.build})")
            return
        size = self.args.size
        radii = "|".join(str(r) for r in self.args.radii)
        # The radius-one and 16-bit kernels' cases name the host's permission
        # ("/vector") when it is given, as it is here.
        patterns = [f"^MedianRGBVector/{size}/photo/r({radii})(/threads:{self.cpus})?$",
                    f"^(MedianRadiusOne|MedianDeepRGB)/{size}/photo/r({radii})/vector"
                    f"(/threads:{self.cpus})?$",
                    f"^MemoryCopy/{size}/(8bit|16bit)/threads:",
                    "^ComputeCeiling/threads:"]
        self.hows["Velliq"] = ("velliq_bench through EffectMain on our host, steady state: "
                               "one render command (1 thread) or the band renderer, one command "
                               "per band on its own thread; the kernel a host that permits "
                               "vector code runs with alpha off")
        self.hows["memory copy"] = "a plain copy of the frame's rows on n threads (velliq_bench)"
        self.hows["compute ceiling"] = ("byte-wise min/max on registers only, the same loop on "
                                        "each of n threads, each thread's rate summed "
                                        "(velliq_bench ComputeCeiling): about what "
                                        "compute-bound code can gain from n threads here")
        for pattern in patterns:
            note(f"  velliq_bench --benchmark_filter='{pattern}' ...")
            run = subprocess.run([bench, "--benchmark_filter=" + pattern,
                                  "--benchmark_format=json"], capture_output=True, text=True)
            if run.returncode != 0:
                note("  velliq_bench failed: " + run.stderr.strip()[-300:])
                return
            for b in json.loads(run.stdout)["benchmarks"]:
                if b.get("error_occurred"):
                    note(f"  {b['name']}: {b.get('error_message')}")
                    continue
                parts = b["name"].split("/")
                threads = int(parts[-1].split(":")[1]) if parts[-1].startswith("threads:") else 1
                if parts[0] == "ComputeCeiling":
                    self.results.append({"peer": "compute ceiling", "depth": 0, "radius": 0,
                                         "threads": threads, "gop_s": b["Gop/s"]})
                    continue
                if parts[0] == "MemoryCopy":
                    depth = 8 if parts[2] == "8bit" else 16
                    if depth not in self.frames:
                        continue
                    self.results.append({"peer": "memory copy", "depth": depth, "radius": 0,
                                         "threads": threads, "mpix_s": b["Mpix/s"]})
                    continue
                kernel, radius = parts[0], int(parts[3][1:])
                depth = 16 if "Deep" in kernel else 8
                if depth not in self.frames:
                    continue
                self.results.append({"peer": "Velliq", "depth": depth, "radius": radius,
                                     "threads": threads, "mpix_s": b["Mpix/s"],
                                     "kernel": kernel})


# ---- Report -------------------------------------------------------------------

def one(results, peer, depth, radius, threads):
    for r in results:
        if (r["peer"], r["depth"], r["radius"], r["threads"]) == (peer, depth, radius, threads):
            return r["mpix_s"]
    return None


def best(results, peer, depth, radius):
    rows = [r for r in results if (r["peer"], r["depth"], r["radius"]) == (peer, depth, radius)]
    return max(rows, key=lambda r: r["mpix_s"]) if rows else None


def fmt(v):
    if v is None:
        return "-"
    return f"{v:.3g}" if v < 100 else f"{v:.0f}"


PEERS = ["Velliq", "OpenCV", "libvips", "ImageMagick", "G'MIC", "oiiotool", "ffmpeg"]


def report(run, plot_path):
    results, cpus = run["results"], run["cpus"]
    print(f"## Velliq next to its peers on every CPU: {run['width']} x {run['height']} "
          f"photograph, RGBA\n")
    print(f"Machine: {run['machine']}, {cpus} usable CPUs; {run['date']}; {run['load']}. "
          f"Each peer ran at 1 thread and at {', '.join(str(t) for t in run['counts'][1:])} "
          f"threads; its best is shown with its speed-up over its own single thread. "
          f"Velliq ran at 1 thread and on all {cpus} CPUs.\n")
    print("How each is timed:")
    for peer, how in run["hows"].items():
        print(f"- {peer}: {how}")
    for depth in (8, 16):
        radii = sorted({r["radius"] for r in results if r["depth"] == depth and r["radius"]})
        if not radii:
            continue
        print(f"\n### {depth}-bit, Mpix/s\n")
        print("| radius | peer | 1 thread | best | threads | speed-up | Velliq (all CPUs) / best |")
        print("|---:|---|---:|---:|---:|---:|---:|")
        for radius in radii:
            velliq = one(results, "Velliq", depth, radius, cpus)
            for peer in PEERS:
                b = best(results, peer, depth, radius)
                single = one(results, peer, depth, radius, 1)
                if peer == "Velliq":
                    b = {"mpix_s": velliq, "threads": cpus} if velliq else None
                if b is None and single is None:
                    continue
                top = b["mpix_s"] if b else None
                speedup = top / single if top and single else None
                ratio = velliq / top if velliq and top and peer != "Velliq" else None
                print(f"| {radius} | {peer} | {fmt(single)} | {fmt(top)} | "
                      f"{b['threads'] if b else '-'} | {fmt(speedup)} | {fmt(ratio)} |")
        copy1, copyn = (one(results, "memory copy", depth, 0, 1),
                        one(results, "memory copy", depth, 0, cpus))
        print(f"\nMemory copy of the frame, {depth}-bit: {fmt(copy1)} Mpix/s on 1 thread, "
              f"{fmt(copyn)} on {cpus}.")

    ceiling = [next((r["gop_s"] for r in results
                     if r["peer"] == "compute ceiling" and r["threads"] == t), None)
               for t in (1, cpus)]
    if all(ceiling):
        print(f"\nCompute ceiling: register-only min/max work runs {ceiling[0]:.2f} Gop/s on one "
              f"thread and {ceiling[1]:.1f} on {cpus}: {ceiling[1] / ceiling[0]:.1f} x, about what "
              f"a compute-bound render can gain from {cpus} threads on this machine.")

    print("\n### Goals\n")
    print("| goal | figure | reached |")
    print("|---|---:|---|")
    target = 0.6 * cpus
    for depth in (8, 16):
        for radius in sorted({r["radius"] for r in results
                              if r["peer"] == "Velliq" and r["depth"] == depth}):
            single, many = (one(results, "Velliq", depth, radius, 1),
                            one(results, "Velliq", depth, radius, cpus))
            if not single or not many:
                continue
            if radius == 1:
                copy = one(results, "memory copy", depth, 0, cpus)
                if copy and depth == 8:
                    print(f"| r1 8-bit on {cpus} CPUs: fraction of a {cpus}-thread copy "
                          f"(report) | {many / copy:.2f} | - |")
                print(f"| r1 {depth}-bit speed-up (report) | {many / single:.1f} x | - |")
                continue
            print(f"| r{radius} {depth}-bit speed-up >= {target:.1f} x | {many / single:.1f} x | "
                  f"{'yes' if many / single >= target else 'no'} |")
        for radius in sorted({r["radius"] for r in results if r["depth"] == depth and r["radius"]}):
            velliq = one(results, "Velliq", depth, radius, cpus)
            rivals = [(best(results, p, depth, radius), p) for p in PEERS[1:]]
            rivals = [(b["mpix_s"], p) for b, p in rivals if b]
            if not velliq or not rivals:
                continue
            top, who = max(rivals)
            print(f"| r{radius} {depth}-bit ahead of every peer's best (best: {who} {fmt(top)}) | "
                  f"{velliq / top:.2f} x | {'yes' if velliq > top else 'no'} |")
    if run["skipped"]:
        print("\nSkipped:")
        for peer, radius, depth, threads, why in run["skipped"]:
            print(f"- {peer}, radius {radius}, {depth}-bit, {threads} thread(s): {why}")
    for m in run["missing"]:
        print(f"\nMissing: {m}; install the peers with: scripts/setup.sh --peers")
    plot(run, plot_path)


def plot(run, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        note("no matplotlib (python3-matplotlib): no plot")
        return
    results, cpus = run["results"], run["cpus"]
    fig, ax = plt.subplots(figsize=(10, 5.5), dpi=110)
    colours = plt.get_cmap("tab10")
    for i, peer in enumerate(PEERS):
        for depth, style in ((8, "-"), (16, "--")):
            radii = sorted({r["radius"] for r in results
                            if r["peer"] == peer and r["depth"] == depth and r["radius"]})
            if peer == "Velliq":
                pts = [(x, one(results, peer, depth, x, cpus)) for x in radii]
            else:
                pts = [(x, best(results, peer, depth, x)["mpix_s"]) for x in radii]
            pts = [p for p in pts if p[1]]
            if not pts:
                continue
            v = peer == "Velliq"
            label = f"{peer} on {cpus} CPUs" if v else f"{peer}, best thread count"
            ax.plot([p[0] for p in pts], [p[1] for p in pts], style, color=colours(i),
                    marker="o" if v else "s", markersize=4 if v else 3,
                    linewidth=2.2 if v else 1.2, label=f"{label}, {depth}-bit")
            if v:
                ones = [(x, one(results, peer, depth, x, 1)) for x in radii]
                ones = [p for p in ones if p[1]]
                ax.plot([p[0] for p in ones], [p[1] for p in ones], ":", color=colours(i),
                        linewidth=1.2, label=f"Velliq on 1 thread, {depth}-bit")
    ax.set_xscale("log")
    ax.set_yscale("log")
    radii = sorted({r["radius"] for r in results if r["radius"]})
    ax.set_xticks(radii)
    ax.set_xticklabels([str(r) for r in radii])
    ax.set_xlabel("radius (window 2r + 1)")
    ax.set_ylabel("Mpix/s")
    ax.set_title(f"{run['width']}x{run['height']} photograph, RGBA, multi-threaded; "
                 f"{run['machine']}, {run['date']}", fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="center left", bbox_to_anchor=(1.01, 0.5))
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path)
    note(f"plot written to {path}")


def main(args, helpers):
    """bench/peers --threaded: `helpers` is bench/peers itself (frames, timing)."""
    plot_path = os.path.join(helpers.REPO, "docs", "peers_threads.png")
    if args.replot:
        with open(args.replot) as f:
            report(json.load(f), plot_path)
        return
    width, height = helpers.SIZES[args.size]
    depths = [8, 16] if args.depth == "both" else [int(args.depth)]
    photo = helpers.read_png_rgb(os.path.join(helpers.REPO, "samples", "astronaut.png"))
    frames = {d: helpers.photo_frame(photo, width, height, d == 16) for d in depths}
    cpus = usable_cpus()
    import tempfile
    with tempfile.TemporaryDirectory(prefix="velliq-peers-threads-") as work:
        pngs = {}
        for d, f in frames.items():
            pngs[d] = os.path.join(work, f"in{d}.png")
            if d == 16:
                f = (f.astype(np.uint32) * 65535 + 16384) // 32768
            helpers.write_png_rgba(pngs[d], f.astype(np.uint16 if d == 16 else np.uint8))
        t = Threaded(args, helpers, frames, pngs, work, width * height / 1e6, cpus)
        load = os.getloadavg()
        note(f"frame: photograph, {width}x{height} RGBA, depths {depths}; {cpus} usable CPUs; "
             f"thread counts {t.counts}; load {load[0]:.1f}")
        model, _ = helpers.machine()

        def record():
            end_load = os.getloadavg()
            run = {"size": args.size, "width": width, "height": height, "cpus": cpus,
                   "counts": t.counts, "machine": model, "date": datetime.date.today().isoformat(),
                   "load": f"load average {load[0]:.1f} at the start, {end_load[0]:.1f} at "
                           f"the end", "hows": t.hows, "results": t.results,
                   "skipped": t.skipped, "missing": t.missing}
            # Written after every peer, so that a run cut short can still be replotted.
            if args.json:
                with open(args.json, "w") as f:
                    json.dump(run, f, indent=1)
            return run

        if not args.no_velliq:
            t.velliq()
            record()
        chosen = args.peers.split(",") if args.peers else []
        for name in ("opencv", "vips", "imagemagick", "gmic", "oiiotool", "ffmpeg"):
            if name in chosen:
                getattr(t, name)()
                run = record()
        run = record()
    report(run, plot_path)


# ---- The tool's own thread goals (bench/peers_threads.py --tool) -----------

TOOL_RADII = (1, 2, 3, 5, 10)


def tool_render_ms(render, src, radius, threads, repeat):
    """velliq-render's own --timings render milliseconds, best of `repeat`."""
    best = None
    out = os.path.join(os.path.dirname(src), "tool_out.pam")
    for _ in range(repeat):
        run = subprocess.run([render, src, out, "-r", str(radius), "--threads", str(threads),
                              "-q", "--timings"], capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError(run.stderr.strip())
        m = re.search(r"^render .*? \d+x\d+ ([\d.]+) ms", run.stderr, re.M)
        if m and (best is None or float(m.group(1)) < best):
            best = float(m.group(1))
    return best


def tool_goals(build, repeat=5, cpus=None):
    """The thread goals measured in one run: the register-only loop's and
    the all-CPU copy's figures (velliq_bench ComputeCeiling, MemoryCopy),
    then velliq-render's own --timings at radii 1, 2, 3, 5 and 10 on one
    thread and on every CPU, 8- and 16-bit, on the 3840 x 2160 photograph.
    From radius 3 the goal is a speed-up of at least 0.75 x the register
    loop's; at radius 1 and 2, an all-CPU render at least half the speed of
    an all-CPU copy of the frame. Returns the Markdown lines."""
    import tempfile
    cpus = cpus or usable_cpus()
    bench = os.path.join(build, "velliq_bench")
    render = os.path.join(build, "velliq-render")
    run = subprocess.run([bench, "--benchmark_filter=^(ComputeCeiling/threads:|MemoryCopy/2160p/)",
                          "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, check=True)
    ceiling, copy = {}, {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("aggregate_name") not in (None, "median"):
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        threads = int(name.split("threads:")[1].split("/")[0])
        if name.startswith("ComputeCeiling"):
            ceiling[threads] = b["Gop/s"]
        else:
            copy[(16 if "/16bit/" in name else 8, threads)] = b["Mpix/s"]
    ceiling_gain = ceiling[cpus] / ceiling[1]
    lines = [f"Thread goals, {datetime.datetime.now():%Y-%m-%d %H:%M}, {cpus} CPUs, "
             f"load {os.getloadavg()[0]:.1f}; velliq-render --timings, best of {repeat}",
             "",
             f"register-only loop: {ceiling[1]:.2f} Gop/s on 1 thread, {ceiling[cpus]:.1f} on "
             f"{cpus}: {ceiling_gain:.1f} x; frame copy on {cpus} threads: "
             f"{copy[(8, cpus)]:.0f} Mpix/s 8-bit, {copy[(16, cpus)]:.0f} 16-bit",
             "",
             "| depth | radius | 1 thread Mpix/s | all Mpix/s | speed-up | goal | ratio | reached |",
             "|---|---:|---:|---:|---:|---|---:|---|"]
    with tempfile.TemporaryDirectory(prefix="velliq-tool-threads-") as work:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import peers_whole_command
        inputs = peers_whole_command.make_inputs(work, render)
        for depth, key in ((8, "8-bit PNG"), (16, "16-bit PNG")):
            src = os.path.join(work, f"tool{depth}.pam")
            subprocess.run([render, "-q", "-r", "0", inputs[key], src], check=True)
            for radius in TOOL_RADII:
                one = tool_render_ms(render, src, radius, 1, repeat)
                many = tool_render_ms(render, src, radius, cpus, repeat)
                mpix1, mpixn = 3840 * 2160 / 1e3 / one, 3840 * 2160 / 1e3 / many
                if radius >= 3:
                    goal, ratio = "0.75 x the loop's speed-up", (one / many) / ceiling_gain
                    reached = ratio >= 0.75
                else:
                    goal, ratio = "half the copy's speed", mpixn / copy[(depth, cpus)]
                    reached = ratio >= 0.5
                lines.append(f"| {depth} | {radius} | {mpix1:.0f} | {mpixn:.0f} | "
                             f"{one / many:.1f} x | {goal} | {ratio:.2f} | "
                             f"{'yes' if reached else 'no'} |")
    return lines


if __name__ == "__main__":
    import argparse
    p = argparse.ArgumentParser(description="The tool's own thread goals (the rest of this "
                                "section runs through bench/peers --threaded).")
    p.add_argument("--tool", action="store_true", help="print the tool's thread goal rows")
    p.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build", "linux"))
    p.add_argument("--repeat", type=int, default=5)
    a = p.parse_args()
    if not a.tool:
        p.error("run the peers' section through bench/peers --threaded; --tool prints the "
                "tool's goal rows")
    print("\n".join(tool_goals(a.build, a.repeat)))
