"""Velliq on Dask: images larger than memory, and sequences on a cluster.

render(array, ...) renders a Dask array chunk by chunk; median_filter(array,
...) is velliq.median_filter for Dask arrays. Both take an xarray DataArray
over a Dask array too, and give one back with its dims and coords. Each chunk is
rendered with as many neighbouring rows and columns around it as the
effect's windows reach (map_overlap with a depth of the effective radius and
no added boundary), so every pixel sees its true neighbours, the frame's
edges stay the frame's own, and the result equals velliq.render of the whole
image bit for bit, whatever the chunks.

render_frames(inputs, outputs, ...) renders image files on the workers of a
dask.distributed cluster; the velliq-farm command drives it.
"""

from __future__ import annotations

import dataclasses
import functools
import math
import os
import shutil
import tempfile
import uuid
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

import dask.array as da
import numpy as np

import velliq
from velliq import Factor, Settings, _native

__all__ = ["render", "median_filter", "render_frames", "FrameResult"]


def _render_block(block: np.ndarray, **params) -> np.ndarray:
    return velliq.render(block, **params)


def _check_array(array) -> None:
    if not isinstance(array, da.Array):
        raise TypeError(f"array: expected a dask array, got {type(array).__name__}")
    if any(isinstance(c, float) and math.isnan(c) for axis in array.chunks for c in axis):
        raise ValueError(f"array: its chunk sizes are unknown (shape {array.shape}), as after "
                         "indexing with a boolean mask; call array.compute_chunk_sizes() first")
    # float32 and float16 arrays render as velliq.render renders them.
    if array.dtype not in (np.uint8, np.uint16, np.float32, np.float16):
        raise TypeError(f"array: expected dtype uint8, uint16, float32 or float16, "
                        f"got {array.dtype}")
    velliq._check_shape(np.uint16 if array.dtype != np.uint8 else array.dtype, array.shape,
                        "array")


def _rewrapped(array, fn):
    """fn(the Dask array), given back as a DataArray when `array` is one."""
    if velliq._is_data_array(array):
        if array.ndim not in (2, 3):
            raise ValueError(f"array: expected dims (y, x) or (y, x, channel), got {array.dims}")
        return array.copy(deep=False, data=fn(array.data))
    return fn(array)


def render(array: da.Array, radius: int = 1, threshold: float = 0.0, alpha: bool = False,
           downsample: Union[Factor, Tuple[Factor, Factor]] = (1, 1), vector: bool = True,
           threads: Optional[int] = None, precision: Optional[str] = None) -> da.Array:
    """Renders a Dask array through the Velliq effect, chunk by chunk.

    The array is an image as velliq.render takes it: shape (H, W) or
    (H, W, C) with C from 1 to 4, dtype uint8, uint16, float32 or float16
    (uint16 at full precision unless precision="host"); or an xarray
    DataArray over such a Dask array, whose dims, coords, name and attrs the
    result keeps. The parameters are velliq.render's. Returns a lazy Dask
    array of the same shape and dtype; compute() it, or store() it chunk by
    chunk for images larger than memory.

    Each chunk is rendered with a margin of the effective radius (the radius
    scaled by the downsample factors; at least 1 for the 3 x 3 kernel of
    radius 1), taken from its neighbouring chunks, and the margin is cut off
    again; at the image's edges nothing is added. So the result is the
    whole-image render exactly, for every chunking. Chunks smaller than the
    margin are merged with their neighbours first (Dask does this), and the
    channel axis is always one chunk. Each chunk's render uses `threads`
    threads (default: every usable CPU); chunks that Dask's threads compute
    at once render at once.

    Raises TypeError or ValueError, naming the argument, before anything is
    computed: ValueError too for an array whose chunk sizes are unknown
    (after a boolean mask; compute_chunk_sizes() finds them).
    """
    return _rewrapped(array, lambda a: _render(a, radius, threshold, alpha, downsample, vector,
                                               threads, precision))


def _render(array, radius, threshold, alpha, downsample, vector, threads,
            precision=None) -> da.Array:
    _check_array(array)
    settings = Settings(radius, threshold, alpha, downsample, vector, threads)
    if precision not in (None, "host", "full"):
        raise ValueError(f"precision: expected 'host', 'full' or None, got {precision!r}")
    if array.dtype in (np.float32, np.float16) and precision == "host":
        raise ValueError(f"precision: {array.dtype} images render at full precision; "
                         f"expected None or 'full', got {precision!r}")
    if array.dtype == np.uint8 and precision is not None:
        raise ValueError(f"precision: only uint16 and float images take it, got "
                         f"{precision!r} for uint8")
    params = dict(radius=radius, threshold=threshold, alpha=alpha, downsample=downsample,
                  vector=vector, threads=threads)
    if precision is not None:
        params["precision"] = precision
    if array.ndim == 3 and len(array.chunks[2]) > 1:
        array = array.rechunk({2: -1})
    halo = settings.halo
    depth = {}
    for axis in range(array.ndim):
        size = array.shape[axis]
        if axis == 2 or halo == 0 or len(array.chunks[axis]) == 1:
            depth[axis] = 0
        elif halo >= size:
            # Every window spans the whole axis: one chunk along it.
            array = array.rechunk({axis: -1})
            depth[axis] = 0
        else:
            depth[axis] = halo
    block = functools.partial(_render_block, **params)
    meta = np.empty((0,) * array.ndim, array.dtype)
    if not any(depth.values()):
        return array.map_blocks(block, dtype=array.dtype, meta=meta)
    return da.map_overlap(block, array, depth=depth, boundary="none", trim=True,
                          dtype=array.dtype, meta=meta)


def median_filter(array, size=None, radius: Optional[int] = None, threshold: float = 0, *,
                  threshold_fraction: Optional[float] = None, alpha: bool = False,
                  threads: Optional[int] = None):
    """velliq.median_filter for a Dask array (or a DataArray over one).

    The same window (size or radius), threshold on the array's own scale
    (or threshold_fraction) and alpha rule as velliq.median_filter, rendered
    chunk by chunk as render() renders: the result is the whole-image
    filter exactly, for every chunking. Returns a lazy Dask array (or
    DataArray, dims and coords kept).
    """
    loaded = velliq._effect()

    def filtered(a):
        _check_array(a)
        r = velliq._window_radius(size, radius, loaded)
        # uint16 and float at full precision, as velliq.median_filter takes them.
        if a.dtype in velliq._FULL_DTYPES:
            fraction = velliq._full_fraction_of(threshold, threshold_fraction, a.dtype, loaded)
        else:
            fraction = velliq._fraction_of(threshold, threshold_fraction, a.dtype, loaded)
        return _render(a, r, fraction, alpha, (1, 1), True, threads)

    return _rewrapped(array, filtered)


# ---- Sequences on a dask.distributed cluster ------------------------------

@dataclasses.dataclass
class FrameResult:
    """What became of one frame of render_frames."""

    input: str
    output: str
    status: str = "failed"  #: "done", "skipped" or "failed"
    error: str = ""         #: why it failed
    note: str = ""          #: why an existing output was rendered again
    warning: str = ""       #: a message the effect left for the user
    worker: str = ""        #: the address of the worker that rendered it
    ms: float = 0.0         #: the render command alone
    width: int = 0
    height: int = 0
    pages: int = 0          #: of a multi-page input (TIFF), each rendered in turn

    @property
    def ok(self) -> bool:
        return self.status != "failed"


def _frame_size(path: str, max_pixels: int) -> Tuple[str, int, int, bool]:
    """On a worker: ("", width, height, deep) of an image file's first page,
    read as velliq-render reads a sequence's first frame, or why it cannot be
    read."""
    if not os.path.isfile(path):
        return f"missing input file {path}", 0, 0, False
    return tuple(_native.image_size(path, max_pixels))


def _render_frame(source: str, target: str, scratch: str, skip_existing: bool,
                  size: Tuple[int, int], max_pixels: int, settings: Settings,
                  threads_by_host: Dict[str, int]) -> dict:
    """On a worker: reads, renders and writes one frame through velliq-render's
    own file rendering (every page of a multi-page TIFF, its refusals and
    notes), or says why not.

    The file is written into a folder of its own under `scratch` and moved
    onto `target` only when it is complete, so a worker lost at any moment
    leaves at most a file in the scratch folder, which render_frames removes.
    """
    import distributed

    try:
        worker = distributed.get_worker().address
    except ValueError:
        worker = ""
    result = dict(worker=worker, ok=False, skipped=False, error="", note="", warning="", ms=0.0,
                  width=0, height=0, pages=0)
    if not os.path.isfile(source):
        result["error"] = f"missing input file {source}"
        return result
    try:
        module, _ = velliq._module_file()
        if settings.threads == 0:
            host = worker.rsplit(":", 1)[0].split("://")[-1]
            settings = settings.replace(
                threads=max(1, velliq.usable_cpus() // threads_by_host.get(host, 1)))
        os.makedirs(scratch, exist_ok=True)
        attempt = tempfile.mkdtemp(prefix="frame-", dir=scratch)
        try:
            written = os.path.join(attempt, os.path.basename(target))
            done = _native.render_file(module, source, written, target, skip_existing, size[0],
                                       size[1], max_pixels, settings)
            if done["ok"] and not done["skipped"]:
                os.replace(written, target)
        finally:
            shutil.rmtree(attempt, ignore_errors=True)
        result.update(done)
    except Exception as e:  # reported with the frame, not retried: it would fail again
        result["error"] = f"{type(e).__name__}: {e}"
    return result


def _remove_scratch(folders: Sequence[str]) -> None:
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)


def _local_client(workers: Optional[int], frames: int):
    import distributed

    n = workers or max(1, min(velliq.usable_cpus(), frames))
    cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    return distributed.Client(cluster), cluster


def render_frames(inputs: Sequence[str], outputs: Sequence[str], client=None,
                  skip_existing: bool = False, *, radius: int = 1, threshold: float = 0.0,
                  alpha: bool = False, downsample: Union[Factor, Tuple[Factor, Factor]] = (1, 1),
                  vector: bool = True, threads: Optional[int] = None,
                  workers: Optional[int] = None, max_pixels: Optional[int] = None,
                  on_frame: Optional[Callable[[FrameResult], object]] = None,
                  on_note: Optional[Callable[[str], object]] = None,
                  precision: str = "full") -> List[FrameResult]:
    """Renders image files on the workers of a dask.distributed cluster.

    inputs[i] is rendered into outputs[i], each frame as velliq-render
    renders it, through the same code: PNG, PAM, TIFF, PPM, PGM, JPEG or
    WebP, 8 or 16 bits, and OpenEXR, PFM or float TIFF, the output's format
    from its extension (.png, .pam, .tif, .tiff, .ppm, .pgm, .jpg, .jpeg,
    .webp, .exr, .pfm), the input's channels, depth and metadata kept, and every
    16-bit sample the effect left alone written exactly as it was read.
    Every page of a multi-page TIFF is rendered into a TIFF of as many
    pages; into any other format such a frame fails. A lossy (JPEG) TIFF is
    written losslessly, which the frame's `note` says. The effect parameters
    are velliq.render's; `threads` is the threads of each render (default: a
    worker's share of its machine's CPUs).

    precision: how 16-bit files are filtered, as velliq-render's
    --precision: "full" (the default) at their own 16 bits, 0..65535, so a
    replaced sample is a sample of its window; "host" through a compositing
    host's deep world, 0..32768, as the effect renders in a host. Float
    files (OpenEXR, PFM, float TIFF) always render as 32-bit float, 8-bit
    files the same either way.

    max_pixels: the most pixels (all pages) a frame may have, as
    velliq-render's --max-pixels (default: the readers' own limit); a larger
    frame fails, saying so.

    client: a distributed.Client; None takes the current default client, or,
    when there is none, starts a local cluster of `workers` processes
    (default: one per usable CPU, at most one per frame) for this call.

    Every worker process loads the module once. An output is written into a
    scratch folder beside it and renamed onto its name only when complete,
    so no partial output ever appears; when a worker is lost, Dask renders
    its frames again on another worker; the scratch folders are removed at
    the end. A frame whose input is missing, unreadable or of a size other
    than the first readable frame's fails; the others go on.

    skip_existing: a frame whose output exists and says it was made from the
    same input with the same settings is skipped (resume a run); any other
    existing output is rendered again, with the reason in `note`.
    on_frame(result) is called on this side as each frame ends, and
    on_note(text) with velliq-render's note on the run's settings (radius 1's
    border on 8-bit frames) once the first frame has been read.

    Returns one FrameResult per frame, in the order given: status "done",
    "skipped" or "failed" (with the reason in `error`).
    """
    import distributed

    inputs, outputs = [os.fspath(p) for p in inputs], [os.fspath(p) for p in outputs]
    if len(inputs) != len(outputs):
        raise ValueError(f"outputs: expected one per input ({len(inputs)}), got {len(outputs)}")
    if len(set(outputs)) != len(outputs):
        raise ValueError("outputs: the same output twice")
    for o in outputs:
        error = _native.output_error(o)
        if error:
            raise ValueError(f"outputs: {error}")
    if precision not in ("full", "host"):
        raise ValueError(f"precision: expected 'full' or 'host', got {precision!r}")
    # The parameters as the binding's render_file takes them, with whether
    # 16-bit files go through the host's deep world.
    settings = Settings(radius, threshold, alpha, downsample, vector, threads).replace(
        host_precision=precision == "host")
    default_pixels, most_pixels = _native.max_pixels()
    if max_pixels is None:
        max_pixels = default_pixels
    elif (isinstance(max_pixels, bool) or not isinstance(max_pixels, int)
          or not 1 <= max_pixels <= most_pixels):
        raise ValueError(f"max_pixels: expected a number of pixels from 1 to {most_pixels}, "
                         f"got {max_pixels!r}")
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)
                                or workers < 1):
        raise ValueError(f"workers: expected a number of processes from 1, got {workers!r}")

    results = [FrameResult(i, o) for i, o in zip(inputs, outputs)]
    todo = list(range(len(results)))

    cluster = None
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:
            client, cluster = _local_client(workers, len(todo))
    run = uuid.uuid4().hex[:12]
    scratch = {}
    for k in todo:
        folder = os.path.dirname(os.path.abspath(results[k].output))
        scratch.setdefault(folder, os.path.join(folder, f".velliq-farm-{run}"))
    futures = {}
    try:
        hosts: Dict[str, int] = {}
        for w in client.scheduler_info()["workers"].values():
            hosts[w["host"]] = hosts.get(w["host"], 0) + w["nthreads"]

        def finish(k, outcome):
            r = results[k]
            r.worker = outcome.get("worker", "")
            r.warning = outcome.get("warning", "")
            r.ms, r.width, r.height = outcome.get("ms", 0.0), outcome.get("width", 0), outcome.get("height", 0)
            r.pages = outcome.get("pages", 0)
            r.status = ("failed" if not outcome.get("ok") else
                        "skipped" if outcome.get("skipped") else "done")
            r.error = outcome.get("error", "")
            r.note = outcome.get("note", "")
            if on_frame:
                on_frame(r)

        # The first frame that reads sets the size every frame must have.
        size = None
        while todo and size is None:
            k = todo[0]
            error, w, h, deep = client.submit(_frame_size, results[k].input, max_pixels,
                                              pure=False).result()
            if error:
                todo.pop(0)
                finish(k, dict(error=error))
            else:
                size = (w, h)
                note = _native.radius_one_note(settings.radius, settings.alpha, deep)
                if note and on_note:
                    on_note(note)
        for k in todo:
            r = results[k]
            folder = scratch[os.path.dirname(os.path.abspath(r.output))]
            futures[client.submit(_render_frame, r.input, os.path.abspath(r.output), folder,
                                  skip_existing, size, max_pixels, settings, hosts, pure=False,
                                  key=f"velliq-frame-{run}-{k}")] = k
        for future in distributed.as_completed(list(futures)):
            k = futures[future]
            try:
                outcome = future.result()
            except Exception as e:  # the worker was lost too often (KilledWorker), ...
                outcome = dict(error=f"{type(e).__name__}: {e}")
            finish(k, outcome)
    except BaseException:
        client.cancel(list(futures))
        raise
    finally:
        try:
            client.submit(_remove_scratch, list(scratch.values()), pure=False).result(timeout=60)
        except Exception:
            pass
        _remove_scratch(scratch.values())
        if cluster is not None:
            client.close()
            cluster.close()
    return results
