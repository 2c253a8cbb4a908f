"""velliq-farm: a frame sequence rendered on a Dask cluster.

The command line of velliq-render's sequences (frame patterns, the frame
list, the effect parameters, --skip-existing, --jobs, the exit status), with
the frames spread over the workers of a dask.distributed scheduler instead
of local processes. Each frame is rendered by velliq-render itself, in its
worker mode, on the Dask worker: the same reading, refusals, resume checks
and writing as velliq-render (the output written in place, never renamed
over), so the two tools cannot disagree.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import uuid
from fractions import Fraction
from typing import Dict, List, Optional, Sequence, Tuple

from . import _build, _native

TOOL = "velliq-farm"
EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130


class UsageError(Exception):
    pass


def parse_frames(text: str) -> List[int]:
    """ "1001-1100", "1001-1100x2", "1,5,9-12": frame numbers in order, repeats
    dropped; velliq-render's own parser."""
    try:
        return _native.parse_frames(text)
    except ValueError as e:
        raise UsageError(str(e)) from None


def parse_pattern(text: str) -> Tuple[str, str, int]:
    """A file name with one frame number, %d, %0Nd or ####; %% is a '%'.
    Returns (prefix, suffix, digits); velliq-render's own parser."""
    try:
        return _native.parse_pattern(text)
    except ValueError as e:
        raise UsageError(str(e)) from None


def expand(pattern: Tuple[str, str, int], frame: int) -> str:
    return _native.expand_pattern(*pattern, frame)


def _effect_option(name: str):
    """velliq-render's own parser of one effect parameter's text (its ranges
    the effect's parameter rows), as an argparse type."""
    def parse(text: str):
        try:
            return _native.parse_parameter(name, text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    parse.__name__ = name  # what argparse names in its messages
    return parse


def _downsample(text: str) -> Tuple[Fraction, Fraction]:
    (xn, xd), (yn, yd) = _effect_option("downsample")(text)
    return Fraction(xn, xd), Fraction(yn, yd)


_PARAMETERS = {row["name"]: row for row in _native.parameter_options()}


def _count(low: int, high: int, what: str):
    def parse(text: str) -> int:
        if not re.fullmatch(r"[0-9]{1,5}", text) or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError(f"expected {what} from {low} to {high}, got '{text}'")
        return int(text)
    return parse


def _max_pixels(text: str) -> int:
    _, most = _native.max_pixels()
    if not re.fullmatch(r"[0-9]{1,19}", text) or not 1 <= int(text) <= most:
        raise argparse.ArgumentTypeError(
            f"expected a number of pixels from 1 to {most}, got '{text}'")
    return int(text)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(EXIT_USAGE, f"{TOOL}: {message} (see {TOOL} --help)\n")


def _parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog=TOOL, add_help=False, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage=f"{TOOL} [options] IN.%%04d.png OUT.%%04d.png --frames LIST [--scheduler ADDRESS]",
        description="""\
Renders a frame sequence through the Velliq effect (a thresholded median
filter) on the workers of a Dask cluster: each worker process loads the
effect module once and renders frames exactly as velliq-render does, through
its own code: every page of a multi-page TIFF (into a TIFF output), a lossy
TIFF written losslessly with a note, --max-pixels for large frames. Without
--scheduler the frames render on a local cluster of --workers processes that
this command starts and stops itself (no scheduler to run).

Every frame is rendered by velliq-render (found beside this command, else on
PATH) on the worker, which writes the output as velliq-render does: complete
or not at all, symbolic links followed, a FIFO or device written in place, a
missing folder refused. A worker lost in the middle of a frame leaves no
partial file; Dask renders that frame again on another worker. Relative
paths are taken from the folder this command starts in, whatever folder the
workers run in. The run ends with the list of frames that failed and why.""",
        epilog="""\
Exit status:
  0    success
  1    a module that does not load, no scheduler at ADDRESS, or one or more
       failed frames: "N of M frames failed"
  2    a usage error: unknown option, malformed or out-of-range value
  2    also an OUTPUT that is a frame's own INPUT (without --overwrite-input),
       another frame's input, or a file the INPUT pattern names
  128+N  stopped by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP): frames in
       flight are stopped, nothing partial is left

Cluster set-up (see the README's Python section):
  on one machine:   dask-scheduler --port 8786
  on each node:     dask-worker tcp://SCHEDULER:8786 --nthreads 1 --nworkers N
  then anywhere:    velliq-farm --scheduler tcp://SCHEDULER:8786 \\
                        /shared/plate.%04d.png /shared/clean.%04d.png --frames 1001-1100
Every node needs the velliq package and the same paths to the frames.

Examples:
  velliq-farm plate.%04d.png clean.%04d.png --frames 1001-1100 -r 2
  velliq-farm --scheduler tcp://10.0.0.5:8786 in.####.tif out.####.tif --frames 1,5,9-12
  velliq-farm plate.%04d.png clean.%04d.png --frames 1-240 --skip-existing --workers 4""")
    p.add_argument("input", metavar="INPUT", help="the input frames' file-name pattern")
    p.add_argument("output", metavar="OUTPUT", nargs="?",
                   help="the output frames' file-name pattern (or --output)")
    e = p.add_argument_group("Effect parameters")
    radius, threshold = _PARAMETERS["radius"], _PARAMETERS["threshold"]
    e.add_argument("-r", "--radius", type=_effect_option("radius"), default=radius["default"],
                   metavar="N",
                   help=f"neighbourhood radius, an integer from {radius['min']} to "
                        f"{radius['max']} (default {radius['default']}); 0 copies")
    e.add_argument("-t", "--threshold", type=_effect_option("threshold"),
                   default=threshold["default"], metavar="X",
                   help=f"a fraction from {_native.threshold_text(threshold['min'])} to "
                        f"{_native.threshold_text(threshold['max'])} (default "
                        f"{_native.threshold_text(threshold['default'])}): a pixel is replaced "
                        "only where it differs from the median by more than X of the full "
                        "channel range")
    e.add_argument("-a", "--alpha", action="store_true",
                   help="Operate on Alpha channel: filter alpha by its own test")
    e.add_argument("--downsample", type=_downsample, default=(1, 1), metavar="XN/XD[,YN/YD]",
                   help="the host's downsample factors (default 1/1); one factor sets both")
    e.add_argument("--no-vector", action="store_true",
                   help="the host forbids the vectorised (SSE2) kernels")
    e.add_argument("--precision", choices=["full", "host"], default="full", metavar="full|host",
                   help="how 16-bit files are filtered: full (default) at their own 16 bits, "
                        "0..65535, so a replaced sample is a sample of its window; host through "
                        "a compositing host's deep world, 0..32768, as the effect renders in a "
                        "host. Float files (OpenEXR, PFM, float TIFF) always render as 32-bit "
                        "float; 8-bit files are the same either way")
    s = p.add_argument_group("Sequence and cluster")
    s.add_argument("--frames", required=True, metavar="LIST",
                   help="the frames: 1001-1100, 1001-1100x2 (a step) or 1,5,9-12; INPUT and "
                        "OUTPUT each hold one frame number, %%d, %%0Nd or #### (%%%% is a '%%')")
    s.add_argument("--scheduler", metavar="ADDRESS",
                   help="the Dask scheduler, e.g. tcp://HOST:8786 (default: a local cluster)")
    s.add_argument("-j", "--jobs", "--workers", dest="workers",
                   type=_count(1, 256, "a number of processes"), metavar="N",
                   help="worker processes of the local cluster (default: one per CPU, no more "
                        "than the frames); with --scheduler the cluster's own workers render, "
                        "and a note says so")
    s.add_argument("--threads", type=_effect_option("threads"), metavar="N",
                   help="threads of each render (default: each worker's share of its CPUs)")
    s.add_argument("--skip-existing", action="store_true",
                   help="resume a batch: skip a frame whose output is a regular file in the "
                        "format asked for, reads completely, says it was made from the same "
                        "input with the same settings and holds the samples it recorded; "
                        "render the others again, saying why")
    s.add_argument("--max-pixels", type=_max_pixels, metavar="N",
                   help="refuse an input of more than N pixels (all pages); default "
                        f"{_native.max_pixels()[0]}, as velliq-render's")
    f = p.add_argument_group("Files")
    f.add_argument("-o", "--output", dest="output_option", metavar="OUTPUT",
                   help="the output pattern (instead of the second argument)")
    f.add_argument("--format", choices=["png", "pam", "tif", "tiff", "ppm", "pgm", "exr", "pfm"],
                   type=str.lower, metavar="png|pam|tif|ppm|pgm|exr|pfm",
                   help="the outputs' format, whatever OUTPUT's extension")
    f.add_argument("--overwrite-input", action="store_true",
                   help="allow a frame's OUTPUT to be its own INPUT (refused otherwise)")
    f.add_argument("--module", metavar="PATH",
                   help="the effect module the workers load (default: velliq-render's own "
                        "choice on each worker: $VELLIQ_MODULE, beside it, installed)")
    o = p.add_argument_group("Other options")
    o.add_argument("-q", "--quiet", action="store_true", help="no line per frame, only failures")
    o.add_argument("-v", "--verbose", action="store_true",
                   help="a line per finished frame (the default unless --quiet)")
    o.add_argument("--timings", action="store_true",
                   help="after each frame, its render and file times, as velliq-render prints them")
    o.add_argument("-h", "--help", action="help", help="print this help and exit")
    o.add_argument("--version", action="version", help="print the version and exit",
                   version=f"{TOOL} {_build.VERSION}\n" + _build.COPYRIGHT)
    return p



# ---- Paths and the files a run may write ----------------------------------

def absolute(path: str, start: str) -> str:
    """`path` taken from the folder `start` when it is relative, otherwise as
    it is. Not normalised: "a/../b" means what the file system says."""
    return path if os.path.isabs(path) else os.path.join(start, path)


def _file_key(path: str):
    """What tells one file from another however it is named: its device and
    inode where it exists, else its path with every existing link resolved."""
    try:
        st = os.stat(path)
        return ("i", st.st_dev, st.st_ino)
    except OSError:
        return ("n", os.path.realpath(path))


def _named_by(pattern: Tuple[str, str, int], path: str) -> Optional[int]:
    """The frame number for which `pattern` names `path` (the same folder by
    identity, the name in the pattern's form), or None."""
    prefix, suffix, digits = pattern
    in_folder, start = os.path.split(prefix + "0")
    start = start[:-1]
    if "/" in suffix:  # a frame number in a folder's name: the whole path as written
        in_folder, start, path = "", os.path.normpath(prefix + "0")[:-1], os.path.normpath(path)
        name = path
    else:
        out_folder, name = os.path.split(path)
    if not (name.startswith(start) and name.endswith(suffix)) or len(name) <= len(start) + len(suffix):
        return None
    number = name[len(start):len(name) - len(suffix)]
    if not re.fullmatch(r"[0-9]{1,18}", number) or expand(("", "", digits), int(number)) != number:
        return None
    if "/" not in suffix and _file_key(out_folder or ".") != _file_key(in_folder or "."):
        return None
    return int(number)


def refuse_overwriting_inputs(in_text: str, patterns, frames: Sequence[int],
                              overwrite_input: bool) -> str:
    """velliq-render's refusal for a sequence: "" or why OUTPUT would write
    over an input of the run (a frame's own without --overwrite-input,
    another frame's always) or over an existing file the INPUT pattern
    names."""
    advice = ": the render would replace its own input; give --overwrite-input to allow it"
    inputs: Dict[tuple, List[int]] = {}
    for f in frames:
        inputs.setdefault(_file_key(expand(patterns[0], f)), []).append(f)
    for f in frames:
        source, target = expand(patterns[0], f), expand(patterns[1], f)
        owners = inputs.get(_file_key(target), [])
        for other in owners:
            if other != f:
                return (f"frame {f}: OUTPUT '{target}' is the input of frame {other} "
                        f"('{expand(patterns[0], other)}'): a sequence never writes over another "
                        "frame's input")
        if not owners and os.path.lexists(target):
            named = _named_by(patterns[0], target)
            if named is not None:
                return (f"frame {f}: OUTPUT '{target}' is frame {named} of INPUT '{in_text}': a "
                        "sequence never writes over a file its INPUT pattern names")
        if not overwrite_input and (owners or source == target):
            return f"frame {f}: OUTPUT '{target}' is the same file as INPUT{advice}"
    return ""


def render_tool() -> str:
    """velliq-render inside the package (a wheel carries it beside the effect
    module), else beside this command (a build tree, an install), else the
    one on PATH."""
    for folder in (os.path.dirname(os.path.abspath(__file__)),
                   os.path.dirname(os.path.realpath(sys.argv[0] or __file__))):
        candidate = os.path.join(folder, "velliq-render")
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return shutil.which("velliq-render") or "velliq-render"


# ---- On a worker -----------------------------------------------------------

# The velliq-render processes this worker process runs, by run: a stop
# request ends them (see _stop_run).
_children: Dict[str, set] = {}
_children_lock = threading.Lock()


def _usable_cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _worker_address() -> str:
    try:
        import distributed
        return distributed.get_worker().address
    except (ImportError, ValueError):
        return ""


def _frame_size(path: str, max_pixels: int):
    """On a worker: ("", width, height, deep) of an image file's first page,
    read as velliq-render reads a sequence's first frame, or why not."""
    if not os.path.isfile(path):
        return f"missing input file {path}", 0, 0, False
    return tuple(_native.image_size(path, max_pixels))


def _render_frame(run: str, tool: str, args: List[str], frame: int, size: Tuple[int, int],
                  threads_by_host: Dict[str, int]) -> dict:
    """On a worker: renders one frame through velliq-render's worker mode,
    which reads, checks, renders and writes it exactly as velliq-render's own
    sequences do. Returns what its report lines said."""
    worker = _worker_address()
    result = dict(frame=frame, worker=worker, status="failed", error="", note="", warning="",
                  skipped="", timing=None)
    if not os.path.isfile(tool):
        tool = shutil.which("velliq-render") or tool
    args = list(args)
    if "--threads" not in args:
        host = worker.rsplit(":", 1)[0].split("://")[-1]
        args[:0] = ["--threads", str(max(1, _usable_cpus() // threads_by_host.get(host, 1)))]
    command = [tool, "--worker", "--worker-parent", str(os.getpid())] + args
    try:
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    except OSError as e:
        result["error"] = f"cannot start {tool} on {worker or 'the worker'}: {e.strerror}"
        return result
    with _children_lock:
        _children.setdefault(run, set()).add(child)
    try:
        out, err = child.communicate(f"{frame} {size[0]} {size[1]}\n")
    finally:
        with _children_lock:
            _children.get(run, set()).discard(child)
    for line in out.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "E":
            result.update(status="fatal", error=rest)
            continue
        _, _, tail = rest.partition(" ")
        if kind == "W":
            result["warning"] = tail
        elif kind == "N":
            result["note"] = tail
        elif kind == "S":
            result.update(status="skipped", skipped=tail)
        elif kind == "D":
            result.update(status="done", timing=tail.split())
        elif kind == "F":
            result.update(status="failed", error=tail)
        elif kind == "I":
            result.update(status="stopped", error="stopped")
    if result["status"] == "failed" and not result["error"]:
        how = (f"killed by signal {-child.returncode}" if child.returncode < 0
               else f"exit status {child.returncode}")
        last = err.strip().splitlines()[-1:] or [""]
        result["error"] = f"velliq-render stopped unexpectedly ({how}) {last[0]}".strip()
    return result


def _stop_run(run: str, signum: int) -> int:
    """On a worker: passes a stop on to this run's velliq-render processes,
    which then write nothing for the frame in flight."""
    with _children_lock:
        children = list(_children.get(run, ()))
    for child in children:
        try:
            child.send_signal(signum)
        except OSError:
            pass
    return len(children)


# ---- The command -----------------------------------------------------------

class _Stop(Exception):
    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def _signal_name(signum: int) -> str:
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"signal {signum}"


def _worker_args(args, patterns_text: Tuple[str, str]) -> List[str]:
    """velliq-render's worker command line for this run's settings."""
    x, y = args.downsample
    x, y = Fraction(x), Fraction(y)
    out = ["--radius", str(args.radius), "--threshold", _native.threshold_text(args.threshold),
           "--downsample", f"{x.numerator}/{x.denominator},{y.numerator}/{y.denominator}"]
    if args.alpha:
        out.append("--alpha")
    if args.no_vector:
        out.append("--no-vector")
    if args.precision == "host":
        out += ["--precision", "host"]
    if args.threads:
        out += ["--threads", str(args.threads)]
    if args.format:
        out += ["--format", args.format]
    if args.max_pixels:
        out += ["--max-pixels", str(args.max_pixels)]
    if args.skip_existing:
        out.append("--skip-existing")
    if args.overwrite_input:
        out.append("--overwrite-input")
    if args.module:
        out += ["--module", args.module]
    return out + ["--", patterns_text[0], patterns_text[1]]


def _timing_lines(frame: int, timing: List[str]) -> List[str]:
    try:
        ms, kernel, w, h, bands, threads, read_ms, write_ms = timing[:8]
        mpix = int(w) * int(h) / 1e6
        rate = mpix / (float(ms) / 1000) if float(ms) > 0 else 0.0
        return [f"frame {frame}: render {kernel} {w}x{h} {float(ms):.1f} ms {rate:.1f} Mpix/s, "
                f"{bands} bands on {threads} threads",
                f"frame {frame}: files read {float(read_ms):.1f} ms, write {float(write_ms):.1f} ms"]
    except (ValueError, ZeroDivisionError):
        return []


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    say = lambda text: print(f"{TOOL}: {text}", file=sys.stderr, flush=True)  # noqa: E731
    start = os.getcwd()
    try:
        if args.output_option is not None:
            if args.output is not None and args.output != args.output_option:
                raise UsageError(f"OUTPUT given twice: '{args.output}' and --output "
                                 f"'{args.output_option}'")
            args.output = args.output_option
        if args.output is None:
            raise UsageError("expected INPUT and OUTPUT patterns")
        frames = parse_frames(args.frames)
        texts = (absolute(args.input, start), absolute(args.output, start))
        patterns, shown = [], []  # as the workers take them, as the user wrote them
        for name, text, full in (("INPUT", args.input, texts[0]), ("OUTPUT", args.output, texts[1])):
            try:
                shown.append(parse_pattern(text))
                patterns.append(parse_pattern(full))
            except UsageError as e:
                raise UsageError(f"{name} '{text}': {e}") from None
        if args.module:
            args.module = absolute(args.module, start)
        refusal = refuse_overwriting_inputs(args.input, shown, frames, args.overwrite_input)
        if refusal:
            raise UsageError(refusal)
    except UsageError as e:
        say(f"{e} (see {TOOL} --help)")
        return EXIT_USAGE

    # A stop signal ends the run as velliq-render's does: 128 + its number.
    def on_signal(signum, _frame):
        raise _Stop(signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    inputs = [expand(patterns[0], f) for f in frames]
    tool = render_tool()
    run = uuid.uuid4().hex[:12]
    worker_args = _worker_args(args, texts)
    done = failed = 0
    failures: List[Tuple[int, str]] = []
    client = cluster = None
    futures: Dict[object, int] = {}
    ended = set()

    def finish(f: int, r: dict):
        nonlocal done, failed
        ended.add(f)
        if r["status"] in ("failed", "fatal"):
            failed += 1
            failures.append((f, r["error"]))
            say(f"frame {f}: {r['error']}")
            return
        done += 1
        if args.quiet:
            return
        for text in (r.get("note"), r.get("warning") and f"warning: {r['warning']}"):
            if text:
                say(f"frame {f}: {text}")
        if r["status"] == "skipped":
            say(f"frame {f}: {r['skipped']}")
        else:
            timing = r.get("timing") or []
            ms = float(timing[0]) if timing else 0.0
            say(f"frame {f}: {expand(shown[1], f)} ({ms:.0f} ms on {r['worker']})")
            if args.timings:
                for line in _timing_lines(f, timing):
                    print(line, file=sys.stderr, flush=True)

    try:
        try:
            import distributed
        except ImportError:
            say("needs dask.distributed, which is not installed "
                "(Debian: apt install python3-distributed)")
            return EXIT_FAILURE
        if args.scheduler:
            try:
                client = distributed.Client(args.scheduler, timeout="10s")
            except OSError as e:
                say(f"no scheduler at {args.scheduler}: {e}")
                return EXIT_FAILURE
            if args.workers is not None:
                count = len(client.scheduler_info().get("workers", {}))
                say(f"note: --jobs {args.workers} sets the workers of a local cluster; with "
                    f"--scheduler the cluster's own {count} workers render")
        else:
            n = args.workers or max(1, min(_usable_cpus(), len(frames)))
            cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address=None)
            client = distributed.Client(cluster)
        hosts: Dict[str, int] = {}
        for w in client.scheduler_info()["workers"].values():
            hosts[w["host"]] = hosts.get(w["host"], 0) + w["nthreads"]

        # The first frame that reads sets the size every frame must have.
        todo = list(frames)
        size = None
        max_pixels = args.max_pixels or _native.max_pixels()[0]
        while todo and size is None:
            f = todo[0]
            error, w, h, deep = client.submit(_frame_size, inputs[frames.index(f)], max_pixels,
                                              pure=False).result()
            if error:
                todo.pop(0)
                finish(f, dict(status="failed", error=error))
            else:
                size = (w, h)
                note = _native.radius_one_note(args.radius, args.alpha, deep)
                if note and not args.quiet:
                    say(note)
        for f in todo:
            futures[client.submit(_render_frame, run, tool, worker_args, f, size, hosts,
                                  pure=False, key=f"velliq-frame-{run}-{f}")] = f
        for future in distributed.as_completed(list(futures)):
            f = futures[future]
            try:
                r = future.result()
            except Exception as e:  # noqa: BLE001 - said with the frame
                if _is_cancelled(e) or client.status not in ("running", "connecting"):
                    raise _LostScheduler() from None
                r = dict(status="failed", error=f"{type(e).__name__}: {e}")
            if r["status"] == "fatal":
                say(f"worker: {r['error']}")
                finish(f, r)
                raise _Fatal()
            finish(f, r)
    except _Stop as e:
        _cancel(client, futures, run, e.signum)
        say(f"interrupted ({_signal_name(e.signum)}): {done} of {len(frames)} frames done; "
            "frames in flight stopped, nothing partial written")
        _close(client, cluster)
        return 128 + e.signum
    except _LostScheduler:
        say(f"lost the scheduler at {args.scheduler or 'the local cluster'}: "
            f"{done} of {len(frames)} frames done, {len(frames) - done - failed} not rendered")
        # Said once, above: not again by Dask's own logs while it closes.
        import logging
        logging.disable(logging.CRITICAL)
        _close(client, cluster, quiet=True)
        return EXIT_FAILURE
    except _Fatal:
        _cancel(client, futures, run, signal.SIGTERM)
        _close(client, cluster)
        return EXIT_FAILURE
    except (RuntimeError, ValueError, OSError) as e:
        say(str(e))
        _close(client, cluster)
        return EXIT_FAILURE
    _close(client, cluster)
    if failures:
        say(f"{len(failures)} of {len(frames)} frames failed:")
        for f, error in failures:
            print(f"  frame {f}: {error}", file=sys.stderr)
        return EXIT_FAILURE
    return 0


class _LostScheduler(Exception):
    pass


class _Fatal(Exception):
    pass


def _is_cancelled(e: BaseException) -> bool:
    import concurrent.futures
    import asyncio
    return isinstance(e, (concurrent.futures.CancelledError, asyncio.CancelledError)) or \
        type(e).__name__ in ("CancelledError", "FutureCancelledError", "CommClosedError")


def _cancel(client, futures, run: str, signum: int) -> None:
    """Stops the run's frames: queued ones cancelled, running ones' velliq-render
    processes told to stop (they write nothing)."""
    if client is None:
        return
    with _ignoring_signals():
        try:
            client.cancel(list(futures))
        except Exception:  # noqa: BLE001 - a lost scheduler has nothing to cancel
            pass
        try:
            client.run(_stop_run, run, int(signum), wait=True)
        except Exception:  # noqa: BLE001
            pass


def _close(client, cluster, quiet: bool = False) -> None:
    with _ignoring_signals():
        for thing in (client, cluster):
            if thing is None:
                continue
            try:
                if quiet and thing is client:
                    thing.close(timeout=2)
                else:
                    thing.close()
            except Exception:  # noqa: BLE001 - closing what is gone
                pass


class _ignoring_signals:
    """Further stop signals wait while the run is being taken down."""

    def __enter__(self):
        self.old = {}
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            self.old[s] = signal.signal(s, signal.SIG_IGN)

    def __exit__(self, *exc):
        for s, handler in self.old.items():
            signal.signal(s, handler)
        return False
