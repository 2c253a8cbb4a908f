"""velliq-farm: a frame sequence rendered on a Dask cluster.

The command line of velliq-render's sequences (frame patterns, the frame
list, the effect parameters, --skip-existing, the exit status), with the
frames spread over the workers of a dask.distributed scheduler instead of
local processes: velliq.dask.render_frames does the work.
"""

from __future__ import annotations

import argparse
import re
import sys
from fractions import Fraction
from typing import List, Optional, Sequence, Tuple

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


def _radius(text: str) -> int:
    if not re.fullmatch(r"[0-9]{1,3}", text) or int(text) > 255:
        raise argparse.ArgumentTypeError(f"expected an integer from 0 to 255, got '{text}'")
    return int(text)


def _threshold(text: str) -> float:
    try:
        x = float(text) if re.fullmatch(r"[0-9.eE+-]+", text) else None
    except ValueError:
        x = None
    if x is None or not 0 <= x <= 1:
        raise argparse.ArgumentTypeError(f"expected a fraction from 0 to 1, got '{text}'")
    return x


def _downsample(text: str) -> Tuple[Fraction, Fraction]:
    def factor(t):
        m = re.fullmatch(r"([0-9]{1,18})/([0-9]{1,18})", t)
        if not m or int(m.group(2)) == 0 or int(m.group(1)) > int(m.group(2)) \
                or int(m.group(2)) >= 2**32:
            raise argparse.ArgumentTypeError(
                "expected XN/XD[,YN/YD], each factor N/D with D > 0 and 0 <= N <= D "
                f"(from 0 to 1), got '{text}'")
        return Fraction(int(m.group(1)), int(m.group(2)))
    x, _, y = text.partition(",")
    return (factor(x), factor(y)) if y else (factor(x), factor(x))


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

Each output is written complete under a scratch folder beside it and renamed
into place, so a worker lost in the middle of a frame leaves no partial file;
Dask renders that frame again on another worker. The run ends with the list
of frames that failed and why.""",
        epilog="""\
Exit status:
  0    success
  1    a module that does not load, no scheduler at ADDRESS, or one or more
       failed frames: "N of M frames failed"
  2    a usage error: unknown option, malformed or out-of-range value
  130  interrupted (Ctrl-C): frames in flight are cancelled, nothing partial
       is left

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
    p.add_argument("output", metavar="OUTPUT", help="the output frames' file-name pattern")
    e = p.add_argument_group("Effect parameters")
    e.add_argument("-r", "--radius", type=_radius, default=1, metavar="N",
                   help="neighbourhood radius, an integer from 0 to 255 (default 1); 0 copies")
    e.add_argument("-t", "--threshold", type=_threshold, default=0.0, metavar="X",
                   help="a fraction from 0 to 1 (default 0): a pixel is replaced only where it "
                        "differs from the median by more than X of the full channel range")
    e.add_argument("-a", "--alpha", action="store_true",
                   help="Operate on Alpha channel: filter alpha by its own test")
    e.add_argument("--downsample", type=_downsample, default=(1, 1), metavar="XN/XD[,YN/YD]",
                   help="the host's downsample factors (default 1/1); one factor sets both")
    e.add_argument("--no-vector", action="store_true",
                   help="the host forbids the vectorised (SSE2) kernels")
    s = p.add_argument_group("Sequence and cluster")
    s.add_argument("--frames", required=True, metavar="LIST",
                   help="the frames: 1001-1100, 1001-1100x2 (a step) or 1,5,9-12; INPUT and "
                        "OUTPUT each hold one frame number, %%d, %%0Nd or #### (%%%% is a '%%')")
    s.add_argument("--scheduler", metavar="ADDRESS",
                   help="the Dask scheduler, e.g. tcp://HOST:8786 (default: a local cluster)")
    s.add_argument("-j", "--workers", type=_count(1, 256, "a number of processes"), metavar="N",
                   help="worker processes of the local cluster (default: one per CPU)")
    s.add_argument("--threads", type=_count(1, 1024, "a number of threads"), metavar="N",
                   help="threads of each render (default: each worker's share of its CPUs)")
    s.add_argument("--skip-existing", action="store_true",
                   help="skip frames whose output says it was made from the same input with "
                        "the same settings (resume a batch); render the others again")
    s.add_argument("--max-pixels", type=_max_pixels, metavar="N",
                   help="refuse an input of more than N pixels (all pages); default "
                        f"{_native.max_pixels()[0]}, as velliq-render's")
    o = p.add_argument_group("Other options")
    o.add_argument("-q", "--quiet", action="store_true", help="no line per frame, only failures")
    o.add_argument("-h", "--help", action="help", help="print this help and exit")
    o.add_argument("--version", action="version", help="print the version and exit",
                   version=f"{TOOL} {_build.VERSION}\n" + _build.COPYRIGHT)
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    say = lambda text: print(f"{TOOL}: {text}", file=sys.stderr, flush=True)  # noqa: E731
    try:
        frames = parse_frames(args.frames)
        patterns = []
        for name, text in (("INPUT", args.input), ("OUTPUT", args.output)):
            try:
                patterns.append(parse_pattern(text))
            except UsageError as e:
                raise UsageError(f"{name} '{text}': {e}") from None
        if args.workers is not None and args.scheduler:
            raise UsageError("--workers: only for the local cluster (without --scheduler)")
    except UsageError as e:
        say(f"{e} (see {TOOL} --help)")
        return EXIT_USAGE

    import velliq.dask  # Dask loads only once the command line is sound

    inputs = [expand(patterns[0], f) for f in frames]
    outputs = [expand(patterns[1], f) for f in frames]
    number = dict(zip(inputs, frames))

    def on_frame(r):
        frame = f"frame {number[r.input]}"
        if r.status == "failed":
            say(f"{frame}: {r.error}")
            return
        if args.quiet:
            return
        for text in (r.note, r.warning and f"warning: {r.warning}"):
            if text:
                say(f"{frame}: {text}")
        if r.status == "skipped":
            say(f"{frame}: {r.output} is up to date")
        else:
            say(f"{frame}: {r.output} ({r.ms:.0f} ms on {r.worker})")

    client = None
    try:
        if args.scheduler:
            import distributed
            try:
                client = distributed.Client(args.scheduler, timeout="10s")
            except OSError as e:
                say(f"no scheduler at {args.scheduler}: {e}")
                return EXIT_FAILURE
        results = velliq.dask.render_frames(
            inputs, outputs, client=client, skip_existing=args.skip_existing,
            radius=args.radius, threshold=args.threshold, alpha=args.alpha,
            downsample=args.downsample, vector=not args.no_vector, threads=args.threads,
            workers=args.workers, max_pixels=args.max_pixels, on_frame=on_frame,
            on_note=None if args.quiet else say)
    except KeyboardInterrupt:
        say("interrupted: frames in flight cancelled, nothing partial written")
        return EXIT_INTERRUPTED
    except (RuntimeError, ValueError) as e:
        say(str(e))
        return EXIT_FAILURE
    finally:
        if client is not None:
            client.close()
    failed = [r for r in results if r.status == "failed"]
    if failed:
        say(f"{len(failed)} of {len(results)} frames failed:")
        for r in failed:
            print(f"  frame {number[r.input]}: {r.error}", file=sys.stderr)
        return EXIT_FAILURE
    return 0
