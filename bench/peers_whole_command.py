#!/usr/bin/python3
"""The whole command, file to file: velliq-render next to other tools that
read a photograph, take its median and write the same format with the same
kind of compression, on a 3840 x 2160 photograph (samples/coffee.png scaled
up), 8- and 16-bit, PNG and TIFF (LZW, Deflate). Wall time and peak memory
(the child's maximum resident set) of each command, runs alternating between
the tools, best of --repeat. Prints one Markdown table.

Peers, where installed (scripts/setup.sh --peers): libvips (vips rank at the
median rank, its threads), oiiotool (--median, its threads), ImageMagick
(-statistic Median) and ffmpeg (the median filter, PNG only). Borders and
rounding differ between the tools: this compares time and memory only.

Usage: bench/peers_whole_command.py [--build DIR] [--radii 2,10] [--repeat 3]
"""

import argparse
import datetime
import os
import platform
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd):
    """Wall seconds and peak MiB of one command; None when it failed. The
    peak is taken by /usr/bin/time around the command: a child forked from
    this process would count this process's memory too."""
    timer = shutil.which("time", path="/usr/bin")
    full = [timer, "-f", "PEAK_KIB %M"] + cmd if timer else cmd
    start = os.times().elapsed
    proc = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err = proc.communicate()
    wall = os.times().elapsed - start
    if proc.returncode != 0:
        return None
    peak = [line for line in err.decode(errors="replace").splitlines() if line.startswith("PEAK_KIB")]
    return wall, (int(peak[-1].split()[1]) / 1024.0 if peak else float("nan"))


def make_inputs(folder, render):
    import numpy as np
    from PIL import Image
    photo = Image.open(os.path.join(REPO, "samples", "coffee.png")).convert("RGB")
    w, h = photo.size
    top = (h - w * 9 // 16) // 2
    photo = photo.crop((0, top, w, top + w * 9 // 16))
    big8 = photo.resize((3840, 2160), Image.BILINEAR)
    channels = [np.asarray(Image.fromarray(np.asarray(photo)[:, :, c].astype(np.float32) * 257.0,
                                           "F").resize((3840, 2160), Image.BILINEAR))
                for c in range(3)]
    big16 = np.clip(np.stack(channels, axis=2) + 0.5, 0, 65535).astype(">u2")
    pam16 = os.path.join(folder, "in16.pam")
    with open(pam16, "wb") as f:
        f.write(b"P7\nWIDTH 3840\nHEIGHT 2160\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n")
        f.write(big16.tobytes())
    big8.save(os.path.join(folder, "in8.png"))
    subprocess.run([render, "-q", "-r", "0", pam16, os.path.join(folder, "in16.png")], check=True)
    tiffcp = shutil.which("tiffcp")
    inputs = {"8-bit PNG": os.path.join(folder, "in8.png"),
              "16-bit PNG": os.path.join(folder, "in16.png")}
    for depth, src in (("8", os.path.join(folder, "in8.png")), ("16", pam16)):
        plain = os.path.join(folder, f"plain{depth}.tif")
        subprocess.run([render, "-q", "-r", "0", src, plain], check=True)
        if tiffcp is None:
            continue
        for name, arg in (("LZW", "lzw"), ("Deflate", "zip")):
            out = os.path.join(folder, f"in{depth}_{arg}.tif")
            subprocess.run([tiffcp, "-c", arg, plain, out], check=True)
            inputs[f"{depth}-bit TIFF, {name}"] = out
    return inputs


def commands(case, src, folder, radius, tools):
    """Each tool's command for one case: the same format and compression out."""
    k = 2 * radius + 1
    tiff = src.endswith(".tif")
    lzw = "LZW" in case
    ext = ".tif" if tiff else ".png"
    out = {}
    out["velliq-render"] = [tools["velliq-render"], src, os.path.join(folder, "o_velliq" + ext),
                            "-r", str(radius), "-q"]
    if "vips" in tools:
        target = os.path.join(folder, "o_vips" + ext)
        if tiff:
            target += "[compression=%s]" % ("lzw" if lzw else "deflate")
        out["libvips"] = [tools["vips"], "rank", src, target, str(k), str(k), str(k * k // 2)]
    if "oiiotool" in tools:
        args = [tools["oiiotool"], src, "--median", f"{k}x{k}"]
        if tiff:
            args += ["--compression", "lzw" if lzw else "zip"]
        out["oiiotool"] = args + ["-o", os.path.join(folder, "o_oiio" + ext)]
    if "magick" in tools:
        args = [tools["magick"], src, "-statistic", "Median", f"{k}x{k}"]
        if tiff:
            args += ["-compress", "LZW" if lzw else "Zip"]
        out["ImageMagick"] = args + [os.path.join(folder, "o_magick" + ext)]
    if "ffmpeg" in tools and not tiff:
        out["ffmpeg"] = [tools["ffmpeg"], "-y", "-loglevel", "error", "-i", src, "-vf",
                         f"median=radius={radius}", os.path.join(folder, "o_ffmpeg.png")]
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(REPO, "build", "linux"))
    p.add_argument("--radii", default="2,10")
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    tools = {"velliq-render": os.path.join(args.build, "velliq-render")}
    for name, exe in (("vips", "vips"), ("oiiotool", "oiiotool"), ("ffmpeg", "ffmpeg")):
        if shutil.which(exe):
            tools[name] = shutil.which(exe)
    magick = next((shutil.which(n) for n in ("magick", "convert-im6.q16") if shutil.which(n)), None)
    if magick:
        tools["magick"] = magick
    missing = [n for n in ("vips", "oiiotool", "magick", "ffmpeg") if n not in tools]
    radii = [int(r) for r in args.radii.split(",")]
    with tempfile.TemporaryDirectory() as folder:
        inputs = make_inputs(folder, tools["velliq-render"])
        peers = ["libvips", "oiiotool", "ImageMagick", "ffmpeg"]
        print(f"Whole command, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, "
              f"{platform.node()}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; "
              f"best of {args.repeat}, runs alternating; seconds and peak MiB")
        if missing:
            print("not installed: " + ", ".join(missing))
        print()
        print("| case | radius | velliq-render | " + " | ".join(peers) + " | Velliq / fastest peer |")
        print("|---|---:|---:|" + "---:|" * len(peers) + "---:|")
        for case, src in inputs.items():
            for radius in radii:
                cmds = commands(case, src, folder, radius, tools)
                best = {}
                for _ in range(args.repeat):
                    for name, cmd in cmds.items():
                        r = run(cmd)
                        if r is not None and (name not in best or r[0] < best[name][0]):
                            best[name] = r
                cell = lambda n: (f"{best[n][0]:.2f} s, {best[n][1]:.0f} MiB" if n in best
                                  else "–")
                fastest = min((best[n][0] for n in peers if n in best), default=None)
                ratio = (f"{best['velliq-render'][0] / fastest:.2f}"
                         if fastest and "velliq-render" in best else "–")
                print(f"| {case} | {radius} | {cell('velliq-render')} | " +
                      " | ".join(cell(n) for n in peers) + f" | {ratio} |")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
