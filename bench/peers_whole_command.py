#!/usr/bin/python3
"""The whole command, file to file: velliq-render next to other tools that
read a photograph, take its median and write the same format with the same
kind of compression, on a 3840 x 2160 photograph (samples/coffee.png scaled
up), 8- and 16-bit, PNG and TIFF (LZW, Deflate), and JPEG (quality 90 out).
Wall time and peak memory (the child's maximum resident set) of each command
and the size of its output, runs alternating between the tools (the order
reversed every other round), best of --repeat. Prints one Markdown table.

--precision host renders velliq-render's 16-bit cases through the host's
deep world (0..32768) as the peers' do not; --precision both times that and
the default full 16 bits side by side (the ratio is the host figure's).

Peers, where installed (scripts/setup.sh --peers): libvips (vips rank at the
median rank, its threads), oiiotool (--median, its threads), ImageMagick
(-statistic Median) and ffmpeg (the median filter, PNG only). Borders and
rounding differ between the tools: this compares time and memory only.

Usage: bench/peers_whole_command.py [--build DIR] [--radii 2,10] [--repeat 3]
       [--cases "8-bit TIFF LZW,16-bit PNG,JPEG"] [--against OTHER_BUILD] [--no-peers]
       [--precision full|host|both]
bench/peers --whole-command runs it too, and bench/peers's full run adds its
table at radius 2.
"""

import argparse
import datetime
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, timeout=None):
    """Wall seconds, peak MiB and stderr of one command; None when it failed,
    "timeout" when it outlasted `timeout` seconds (it is stopped then).
    The peak is taken by /usr/bin/time around the command: a child forked
    from this process would count this process's memory too."""
    timer = shutil.which("time", path="/usr/bin")
    full = [timer, "-f", "PEAK_KIB %M"] + cmd if timer else cmd
    start = os.times().elapsed
    proc = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # The tool under /usr/bin/time too: the whole session it leads.
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return "timeout"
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
    big8.save(os.path.join(folder, "in8.jpg"), quality=90)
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
    inputs["JPEG"] = os.path.join(folder, "in8.jpg")
    return inputs


def commands(case, src, folder, radius, tools, precision="full"):
    """Each tool's command for one case: the same format and compression out
    (JPEG at quality 90). Returns {tool: (command, output path)}."""
    k = 2 * radius + 1
    tiff = src.endswith(".tif")
    jpeg = src.endswith(".jpg")
    lzw = "LZW" in case
    ext = ".tif" if tiff else ".jpg" if jpeg else ".png"
    deep = case.startswith("16-bit")
    out = {}
    runs = [("velliq-render", "velliq-render", precision if precision != "both" else "host")]
    if "velliq-render (other build)" in tools:
        runs.append(("velliq-render (other build)", "velliq-render (other build)", runs[0][2]))
    if precision == "both" and deep:
        runs.append(("velliq-render, full", "velliq-render", "full"))
    for name, exe, prec in runs:
        path = os.path.join(folder, "o_" + name.replace(" ", "_").replace(",", "") + ext)
        cmd = [tools[exe], src, path, "-r", str(radius), "-q", "--timings"]
        if deep:
            cmd += ["--precision", prec]
        out[name] = (cmd, path)
    if "vips" in tools:
        path = os.path.join(folder, "o_vips" + ext)
        target = path
        if tiff:
            target += "[compression=%s]" % ("lzw" if lzw else "deflate")
        if jpeg:
            target += "[Q=90]"
        out["libvips"] = ([tools["vips"], "rank", src, target, str(k), str(k), str(k * k // 2)],
                          path)
    if "oiiotool" in tools:
        args = [tools["oiiotool"], src, "--median", f"{k}x{k}"]
        if tiff:
            args += ["--compression", "lzw" if lzw else "zip"]
        if jpeg:
            args += ["--compression", "jpeg:90"]
        path = os.path.join(folder, "o_oiio" + ext)
        out["oiiotool"] = (args + ["-o", path], path)
    if "magick" in tools:
        args = [tools["magick"], src, "-statistic", "Median", f"{k}x{k}"]
        if tiff:
            args += ["-compress", "LZW" if lzw else "Zip"]
        if jpeg:
            args += ["-quality", "90"]
        path = os.path.join(folder, "o_magick" + ext)
        out["ImageMagick"] = (args + [path], path)
    if "ffmpeg" in tools and not tiff:
        path = os.path.join(folder, "o_ffmpeg" + ext)
        args = [tools["ffmpeg"], "-y", "-loglevel", "error", "-i", src, "-vf",
                f"median=radius={radius}"]
        if jpeg:
            args += ["-q:v", "3"]
        out["ffmpeg"] = (args + [path], path)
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


def measure(build, radii, repeat, cases=None, against=None, peers=True, precision="full",
            timeout=None):
    """Runs every case (or those named in `cases`) at every radius, the
    tools alternating (in reverse order every other round), best of
    `repeat` each; returns a dict for table() (and for a JSON file): when,
    where, and per case and radius each tool's best wall seconds, peak MiB
    and output bytes, with velliq-render's read and write milliseconds of
    that run. A tool that outlasts `timeout` seconds is not run again in
    that case and radius, and is recorded as slower than the timeout."""
    tools = find_tools(build, against, peers)
    missing = ([n for n in ("vips", "oiiotool", "magick", "ffmpeg") if n not in tools]
               if peers else [])
    out = {"date": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
           "machine": platform.node(), "cpus": os.cpu_count(),
           "load": round(os.getloadavg()[0], 1), "repeat": repeat, "missing": missing,
           "peers": peers, "against": against, "precision": precision, "timeout": timeout,
           "rows": []}
    with tempfile.TemporaryDirectory() as folder:
        inputs = make_inputs(folder, tools["velliq-render"])
        for case, src in inputs.items():
            if cases and case not in cases:
                continue
            for radius in radii:
                cmds = commands(case, src, folder, radius, tools, precision)
                best = {}
                order = list(cmds.items())
                for round_ in range(repeat):
                    for name, (cmd, path) in (order if round_ % 2 == 0 else order[::-1]):
                        if best.get(name, {}).get("timeout"):
                            continue
                        r = run(cmd, timeout)
                        if r == "timeout":
                            best[name] = {"timeout": True}
                        elif r is not None and (name not in best or r[0] < best[name]["wall"]):
                            best[name] = {"wall": r[0], "peak": r[1], "files": file_times(r[2]),
                                          "bytes": os.path.getsize(path)}
                out["rows"].append({"case": case, "radius": radius, "best": best})
    out["load_end"] = round(os.getloadavg()[0], 1)
    return out


def table(m):
    """The Markdown lines of a measure() result."""
    velliqs = ["velliq-render"] + (["velliq-render (other build)"] if m.get("against") else [])
    both = m.get("precision") == "both"
    if both:
        velliqs.append("velliq-render, full")
    peers = PEERS if m.get("peers", True) else []
    load = f"load {m['load']}" + (f" to {m['load_end']}" if "load_end" in m else "")
    lines = [f"Whole command, {m['date']}, {m['machine']}, {m['cpus']} CPUs, {load}; "
             f"best of {m['repeat']}, runs alternating; seconds and peak MiB; velliq-render's "
             f"file read / write ms (--timings) of that run; its output's size over libvips's"]
    if m.get("precision", "full") != "full":
        lines.append("velliq-render's 16-bit cases at --precision host"
                     + ("; 'full' at the default full 16 bits" if both else ""))
    if m.get("against"):
        lines.append(f"other build: {m['against']}")
    if m.get("missing"):
        lines.append("not installed: " + ", ".join(m["missing"]))
    lines.append("")
    head = "| case | radius | " + " | ".join(velliqs) + " | read / write ms | size / libvips |"
    if m.get("against"):
        head += " other build's |"
    if peers:
        head += " " + " | ".join(peers) + " | Velliq / fastest peer |"
    lines.append(head)
    lines.append("|" + "---|" * 2 + "---:|" * (head.count("|") - 3))
    for row in m["rows"]:
        best = row["best"]
        cell = lambda n: ("–" if n not in best
                          else f"> {m['timeout']:g} s" if best[n].get("timeout")
                          else f"{best[n]['wall']:.2f} s, {best[n]['peak']:.0f} MiB")
        files = lambda n: ("{:.0f} / {:.0f}".format(*best[n]["files"])
                           if n in best and best[n].get("files") else "–")
        line = f"| {row['case']} | {row['radius']} | " + " | ".join(cell(n) for n in velliqs)
        size = (f"{best['velliq-render']['bytes'] / best['libvips']['bytes']:.2f}"
                 if "velliq-render" in best and "libvips" in best
                 and best["libvips"].get("bytes") and best["velliq-render"].get("bytes")
                 else "–")
        line += f" | {files('velliq-render')} | {size} |"
        if m.get("against"):
            line += f" {files('velliq-render (other build)')} |"
        if peers:
            fastest = min((best[n]["wall"] for n in peers if "wall" in best.get(n, {})),
                          default=None)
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
    p.add_argument("--precision", choices=("full", "host", "both"), default="full",
                   help="velliq-render's --precision for the 16-bit cases; both: host and "
                   "full side by side, the ratio from host")
    p.add_argument("--timeout", type=float, help="seconds after which a command is stopped "
                   "and shown as slower than that (not run again in that case and radius)")
    p.add_argument("--json", help="also write the measurements to this JSON file")
    args = p.parse_args()
    cases = None
    if args.cases:
        cases = {c.strip().replace("TIFF ", "TIFF, ") for c in args.cases.split(",")}
    m = measure(args.build, [int(r) for r in args.radii.split(",")], args.repeat, cases,
                args.against, not args.no_peers, args.precision,
                args.timeout)
    if args.json:
        import json
        with open(args.json, "w") as f:
            json.dump(m, f, indent=1)
    print("\n".join(table(m)))


if __name__ == "__main__":
    main()
