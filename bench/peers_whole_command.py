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
       [--cases "8-bit TIFF LZW,16-bit PNG"] [--against OTHER_BUILD] [--no-peers]
bench/peers --whole-command runs it too, and bench/peers's full run adds its
table at radius 2.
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
    """Wall seconds, peak MiB and stderr of one command; None when it failed.
    The peak is taken by /usr/bin/time around the command: a child forked
    from this process would count this process's memory too."""
    timer = shutil.which("time", path="/usr/bin")
    full = [timer, "-f", "PEAK_KIB %M"] + cmd if timer else cmd
    start = os.times().elapsed
    proc = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err = proc.communicate()
    wall = os.times().elapsed - start
    if proc.returncode != 0:
        return None
    text = err.decode(errors="replace")
    peak = [line for line in text.splitlines() if line.startswith("PEAK_KIB")]
    return wall, (int(peak[-1].split()[1]) / 1024.0 if peak else float("nan")), text


def file_times(stderr):
    """velliq-render --timings's read and write milliseconds, or None."""
    for line in stderr.splitlines():
        if line.startswith("files read "):
            words = line.replace(",", "").split()
            return float(words[2]), float(words[5])
    return None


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
    for name in ("velliq-render", "velliq-render (other build)"):
        if name in tools:
            out[name] = [tools[name], src, os.path.join(folder, "o_velliq" + ext),
                         "-r", str(radius), "-q", "--timings"]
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


PEERS = ["libvips", "oiiotool", "ImageMagick", "ffmpeg"]


def find_tools(build, against=None, peers=True):
    tools = {"velliq-render": os.path.join(build, "velliq-render")}
    if against:
        tools["velliq-render (other build)"] = os.path.join(against, "velliq-render")
    if peers:
        for name, exe in (("vips", "vips"), ("oiiotool", "oiiotool"), ("ffmpeg", "ffmpeg")):
            if shutil.which(exe):
                tools[name] = shutil.which(exe)
        magick = next((shutil.which(n) for n in ("magick", "convert-im6.q16") if shutil.which(n)),
                      None)
        if magick:
            tools["magick"] = magick
    return tools


def measure(build, radii, repeat, cases=None, against=None, peers=True):
    """Runs every case (or those named in `cases`) at every radius, the
    tools alternating, best of `repeat` each; returns a dict for table()
    (and for a JSON file): when, where, and per case and radius each tool's
    best wall seconds and peak MiB, with velliq-render's read and write
    milliseconds of that run."""
    tools = find_tools(build, against, peers)
    missing = ([n for n in ("vips", "oiiotool", "magick", "ffmpeg") if n not in tools]
               if peers else [])
    out = {"date": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
           "machine": platform.node(), "cpus": os.cpu_count(),
           "load": round(os.getloadavg()[0], 1), "repeat": repeat, "missing": missing,
           "peers": peers, "against": against, "rows": []}
    with tempfile.TemporaryDirectory() as folder:
        inputs = make_inputs(folder, tools["velliq-render"])
        for case, src in inputs.items():
            if cases and case not in cases:
                continue
            for radius in radii:
                cmds = commands(case, src, folder, radius, tools)
                best = {}
                for _ in range(repeat):
                    for name, cmd in cmds.items():
                        r = run(cmd)
                        if r is not None and (name not in best or r[0] < best[name]["wall"]):
                            best[name] = {"wall": r[0], "peak": r[1], "files": file_times(r[2])}
                out["rows"].append({"case": case, "radius": radius, "best": best})
    return out


def table(m):
    """The Markdown lines of a measure() result."""
    velliqs = ["velliq-render"] + (["velliq-render (other build)"] if m.get("against") else [])
    peers = PEERS if m.get("peers", True) else []
    lines = [f"Whole command, {m['date']}, {m['machine']}, {m['cpus']} CPUs, load {m['load']}; "
             f"best of {m['repeat']}, runs alternating; seconds and peak MiB; velliq-render's "
             f"file read / write ms (--timings) of that run"]
    if m.get("against"):
        lines.append(f"other build: {m['against']}")
    if m.get("missing"):
        lines.append("not installed: " + ", ".join(m["missing"]))
    lines.append("")
    head = "| case | radius | " + " | ".join(velliqs) + " | read / write ms |"
    if m.get("against"):
        head += " other build's |"
    if peers:
        head += " " + " | ".join(peers) + " | Velliq / fastest peer |"
    lines.append(head)
    lines.append("|" + "---|" * 2 + "---:|" * (head.count("|") - 3))
    for row in m["rows"]:
        best = row["best"]
        cell = lambda n: (f"{best[n]['wall']:.2f} s, {best[n]['peak']:.0f} MiB" if n in best
                          else "–")
        files = lambda n: ("{:.0f} / {:.0f}".format(*best[n]["files"])
                           if n in best and best[n].get("files") else "–")
        line = f"| {row['case']} | {row['radius']} | " + " | ".join(cell(n) for n in velliqs)
        line += f" | {files('velliq-render')} |"
        if m.get("against"):
            line += f" {files('velliq-render (other build)')} |"
        if peers:
            fastest = min((best[n]["wall"] for n in peers if n in best), default=None)
            ratio = (f"{best['velliq-render']['wall'] / fastest:.2f}"
                     if fastest and "velliq-render" in best else "–")
            line += " " + " | ".join(cell(n) for n in peers) + f" | {ratio} |"
        lines.append(line)
    return lines


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(REPO, "build", "linux"))
    p.add_argument("--radii", default="2,10")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--cases", help="comma-separated cases to run, by their names in the table "
                   "(\"8-bit TIFF, LZW\" is written 8-bit TIFF LZW); all by default")
    p.add_argument("--against", help="a second build folder whose velliq-render runs beside, "
                   "alternating (a before / after comparison)")
    p.add_argument("--no-peers", action="store_true", help="velliq-render only")
    p.add_argument("--json", help="also write the measurements to this JSON file")
    args = p.parse_args()
    cases = None
    if args.cases:
        cases = {c.strip().replace("TIFF ", "TIFF, ") for c in args.cases.split(",")}
    m = measure(args.build, [int(r) for r in args.radii.split(",")], args.repeat, cases,
                args.against, not args.no_peers)
    if args.json:
        import json
        with open(args.json, "w") as f:
            json.dump(m, f, indent=1)
    print("\n".join(table(m)))


if __name__ == "__main__":
    main()
