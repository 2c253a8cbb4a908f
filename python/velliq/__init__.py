"""Velliq, the thresholded median filter, for numpy images and Dask.

Every render goes through the real effect module (Velliq.vxx), loaded once
into this process and played through Velliq's own host exactly as
velliq-render plays it, so an image renders here bit for bit as the same
image renders through velliq-render.

    import velliq
    clean = velliq.render(plate, radius=2, threshold=0.1)
    smooth = velliq.median_filter(plate, size=5, threshold=10)   # uint8: 10 of 255
    print(velliq.info())

velliq.median_filter takes what array libraries name such a filter (a
window size or a radius, the threshold on the array's own scale) and numpy
arrays, Dask arrays and xarray DataArrays. Calls from several threads render
at the same time.

velliq.dask renders Dask arrays chunk by chunk (images larger than memory)
and image sequences on a dask.distributed cluster (velliq.dask.render_frames,
and the velliq-farm command).

The module is the one named by the VELLIQ_MODULE environment variable, or
else the one installed with this package.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import operator
import os
import threading
from fractions import Fraction
from typing import Callable, Optional, Sequence, Tuple, Union

import numpy as np

from . import _build, _native

#: The release number, the tools' and the packages' own.
__version__: str = _build.VERSION

__all__ = ["render", "median_filter", "info", "module_path", "usable_cpus", "EffectInfo",
           "Parameter"]

#: A downsample factor: 1 at full resolution, Fraction(1, 2) at half.
Factor = Union[int, float, Fraction]

_open_lock = threading.Lock()
_origin = ""  # where the loaded module's path came from


def _chosen_module() -> Tuple[str, str]:
    """The module path to load and where the choice came from."""
    given = os.environ.get("VELLIQ_MODULE", "")
    if given:
        return given, "VELLIQ_MODULE"
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, _build.MODULE)), "with the velliq package"


def _module_file() -> Tuple[str, str]:
    """The module path to load and where the choice came from, once it is a file."""
    path, origin = _chosen_module()
    if not os.path.isfile(path):
        raise RuntimeError(f"velliq: no effect module at {path} ({origin}); "
                           "set VELLIQ_MODULE to the path of Velliq.vxx")
    return path, origin


class _Loaded:
    """What the loaded module registered, read once when it loads: every
    render checks its arguments against these rows without asking the
    module again."""

    def __init__(self) -> None:
        limits = _native.limits()
        self.fixed_one = limits["fixed_one"]
        self.max_threads = limits["threads"]
        self.factor_numerator = limits["factor_numerator"]
        self.factor_denominator = limits["factor_denominator"]
        rows = []
        for row in _native.parameters():
            kind = row["kind"]
            if kind == "fixed":
                lo, hi, default = (row[k] / self.fixed_one for k in ("min", "max", "default"))
                kind = "fraction"
            elif kind == "checkbox":
                lo, hi, default = False, True, bool(row["default"])
            else:
                lo, hi, default = row["min"], row["max"], row["default"]
            rows.append(Parameter(_KEYWORDS[row["kind"]], row["name"], kind, lo, hi, default))
        self.parameters = tuple(rows)
        by_keyword = {p.keyword: p for p in rows}
        self.radius = by_keyword["radius"]
        self.threshold = by_keyword["threshold"]
        # The threshold's raw 16.16 range, as the module registered it.
        self.raw_threshold = next((r["min"], r["max"]) for r in _native.parameters()
                                  if r["kind"] == "fixed")


_loaded: Optional[_Loaded] = None


def _effect() -> _Loaded:
    """Loads and sets up the effect module once per process; what it registered."""
    global _loaded, _origin
    loaded = _loaded
    if loaded is not None and _native.is_open():
        return loaded
    with _open_lock:
        if not _native.is_open():
            path, origin = _module_file()
            _native.open(path)
            _origin = origin
            _loaded = None
        if _loaded is None:
            _loaded = _Loaded()
        return _loaded


def module_path() -> str:
    """The path of the effect module this process renders with (loading it)."""
    _effect()
    return _native.module_path()


def usable_cpus() -> int:
    """The CPUs this process may run on: what threads=None renders with."""
    return _native.usable_cpus()


@dataclasses.dataclass(frozen=True)
class Parameter:
    """One of the effect's parameters, as the effect registers it."""

    keyword: str    #: the argument of render(): "radius", "threshold" or "alpha"
    name: str       #: what the host shows: "Radius", "Threshold", ...
    kind: str       #: "integer", "fraction" or "checkbox"
    minimum: Union[int, float, bool]
    maximum: Union[int, float, bool]
    default: Union[int, float, bool]


@dataclasses.dataclass(frozen=True)
class EffectInfo:
    """What velliq-info lists about the module, and its parameters."""

    name: str
    category: str
    version: str
    match_name: str
    module: str
    parameters: Tuple[Parameter, ...]
    listing: str    #: velliq-info's listing of the module's registration data

    def __str__(self) -> str:
        rows = [self.listing.rstrip("\n"), "Parameters:"]
        for p in self.parameters:
            rows.append(f"  {p.keyword:<10} {p.name!r}: {p.kind} from {p.minimum} to {p.maximum}, "
                        f"default {p.default}")
        return "\n".join(rows) + "\n"


_KEYWORDS = {"integer": "radius", "fixed": "threshold", "checkbox": "alpha"}


def _parameters() -> Tuple[Parameter, ...]:
    return _effect().parameters


def info() -> EffectInfo:
    """Name, category, version and parameters of the effect module.

    The same facts velliq-info lists (``listing`` holds its text), read from
    the module's registration data, and the parameters with their ranges and
    defaults as the effect registers them with its host.
    """
    path = module_path()
    d = _native.describe(path)
    # As velliq-info lists it: after "Module: PATH", where that path came from.
    first, rest = d["listing"].split("\n", 1)
    listing = f"{first}\nFound:  {_origin}\n{rest}"
    return EffectInfo(d["name"], d["category"], d["version"], d["match_name"], path,
                      _parameters(), listing)


def _check_bool(value, name: str) -> bool:
    if value is True or value is False:
        return value
    if not isinstance(value, np.bool_):
        raise TypeError(f"{name}: expected True or False, got {value!r}")
    return bool(value)


# The parameters' ranges as the effect's own rows give them (no module
# loaded); the native Settings refuses a value out of them, in the same words.
_OPTIONS = {row["name"]: row for row in _native.parameter_options()}
_LIMITS = _native.limits()
_RADIUS_RANGE = f"{_OPTIONS['radius']['min']} to {_OPTIONS['radius']['max']}"
_THRESHOLD_RANGE = (f"{_OPTIONS['threshold']['min'] / _LIMITS['fixed_one']:g} to "
                    f"{_OPTIONS['threshold']['max'] / _LIMITS['fixed_one']:g}")
_FACTOR_RANGE = (_OPTIONS["downsample"]["min"], _OPTIONS["downsample"]["max"])


def _integer(value, message: str) -> int:
    """value as a Python int, if Python takes it as an integer (not a bool)."""
    if type(value) is int:
        return value
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{message}, got {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{message}, got {value!r}") from None


def _check_radius(radius) -> int:
    """The radius as an int; its range is the native Settings' to check."""
    return _integer(radius, f"radius: expected an integer from {_RADIUS_RANGE}")


def _check_threshold(threshold):
    """The threshold, if it is a real number; its range is the native Settings'."""
    if type(threshold) is not float and type(threshold) is not int:
        if isinstance(threshold, (bool, np.bool_)) or not isinstance(threshold, numbers.Real):
            raise TypeError(f"threshold: expected a number from {_THRESHOLD_RANGE}, "
                            f"got {threshold!r}")
    return threshold


def _factor(value, name: str, loaded: _Loaded) -> Fraction:
    lo, hi = _FACTOR_RANGE
    allowed = f"{name}: expected a factor from {lo} to {hi} (1 full size, Fraction(1, 2) half)"
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{allowed}, got {value!r}")
    if isinstance(value, numbers.Rational):
        f = Fraction(int(value.numerator), int(value.denominator))
    else:
        x = float(value)
        if not math.isfinite(x):
            raise ValueError(f"{allowed}, got {value!r}")
        f = Fraction(repr(x))  # 0.1 means one tenth, as written
    if not lo <= f <= hi:
        raise ValueError(f"{allowed}, got {value!r}")
    # The host's factor is a 32-bit signed numerator over a 32-bit unsigned
    # denominator; a factor at most 1 has the smaller numerator.
    if f.denominator > loaded.factor_denominator or f.numerator > loaded.factor_numerator:
        raise ValueError(f"{name}: {value!r} needs a denominator below 2**32 and a numerator "
                         f"below 2**31; give it as a fractions.Fraction")
    return f


def _check_downsample(downsample, loaded: _Loaded) -> Tuple[Fraction, Fraction]:
    if isinstance(downsample, numbers.Real) and not isinstance(downsample, (bool, np.bool_)):
        f = _factor(downsample, "downsample", loaded)
        return f, f
    if not isinstance(downsample, Sequence) or isinstance(downsample, str) or len(downsample) != 2:
        raise TypeError(f"downsample: expected (x, y) factors or one factor, got {downsample!r}")
    return (_factor(downsample[0], "downsample[0]", loaded),
            _factor(downsample[1], "downsample[1]", loaded))


def _check_threads(threads, loaded: _Loaded) -> Optional[int]:
    """None for every usable CPU, else the count as an int; its range is the
    native Settings' to check."""
    if threads is None:
        return None
    return _integer(threads, f"threads: expected None or an integer from 1 to "
                             f"{loaded.max_threads}")


def _check_shape(dtype, shape, name: str) -> None:
    """An image's dtype and shape, numpy's or Dask's."""
    if dtype not in (np.uint8, np.uint16):
        raise TypeError(f"{name}: expected dtype uint8 or uint16, got {dtype}")
    if len(shape) not in (2, 3) or (len(shape) == 3 and not 1 <= shape[2] <= 4):
        raise ValueError(f"{name}: expected shape (H, W) or (H, W, C) with C from 1 to 4, "
                         f"got {shape}")
    if shape[0] == 0 or shape[1] == 0:
        raise ValueError(f"{name}: the image is empty (shape {shape})")


def _check_image(image, name: str = "image") -> None:
    if not isinstance(image, np.ndarray):
        raise TypeError(f"{name}: expected a numpy array, got {type(image).__name__}")
    _check_shape(image.dtype, image.shape, name)


_FULL_SIZE = ((1, 1), (1, 1))


class Settings(_native.Settings):
    """The checked render parameters, as the binding takes them: made once,
    refused at once (TypeError or ValueError naming the argument) when a
    value is not one the effect takes, and passed as one object to every
    render. Picklable, so Dask's workers receive them as they are.

    Python decides what counts as an integer, a number or a factor here; the
    ranges are the effect's parameter rows, checked by the native Settings.
    """

    def __init__(self, radius=1, threshold=0.0, alpha=False, downsample=(1, 1), vector=True,
                 threads=None):
        loaded = _effect()
        if (type(downsample) is tuple and len(downsample) == 2 and type(downsample[0]) is int
                and type(downsample[1]) is int and downsample[0] == 1 and downsample[1] == 1):
            factors = _FULL_SIZE  # full size, the usual case, without Fractions
        else:
            x, y = _check_downsample(downsample, loaded)
            factors = ((x.numerator, x.denominator), (y.numerator, y.denominator))
        radius = _check_radius(radius)
        threshold = _check_threshold(threshold)
        alpha = _check_bool(alpha, "alpha")
        vector = _check_bool(vector, "vector")
        super().__init__(radius=radius, threshold=threshold, alpha=alpha, downsample=factors,
                         vector=vector, threads=_check_threads(threads, loaded))


#: How often progress(done, total) is called at most while a render runs, in
#: seconds (besides the calls at its start and its end).
PROGRESS_INTERVAL = 0.25


def render(image: np.ndarray, radius: int = 1, threshold: float = 0.0, alpha: bool = False,
           downsample: Union[Factor, Tuple[Factor, Factor]] = (1, 1), vector: bool = True,
           threads: Optional[int] = None,
           progress: Optional[Callable[[int, int], object]] = None,
           out: Optional[np.ndarray] = None, precision: Optional[str] = None) -> np.ndarray:
    """Renders an image through the Velliq effect and returns the result.

    Each pixel whose colour differs from the per-channel median of its
    (2 radius + 1) square neighbourhood by more than the threshold is replaced
    by that median; the others are kept exactly.

    Parameters
    ----------
    image : numpy.ndarray
        Shape (H, W) gray, (H, W, 1) gray, (H, W, 2) gray + alpha, (H, W, 3)
        RGB or (H, W, 4) RGBA; dtype uint8 (0..255), uint16 (0..65535),
        float32 or float16 (1.0 the nominal white; any value, NaN and
        infinities included); any strides (views, slices, reversed axes).
        Not modified.
    radius : int
        The neighbourhood radius, 0 to 255 (default 1). 0 copies the image.
        Radius 1 without alpha on uint8 images takes the effect's 3 x 3
        kernel, which counts the pixels beyond the border as black and so
        darkens the one-pixel border; radius 1 with alpha=True, or radius
        2, avoids it.
    threshold : float
        0 to 1 (default 0), a fraction of the full channel range: a pixel
        is replaced only where it differs from the median by more than this.
        Rounded to the effect's 16.16 value, threshold * 65536.
    alpha : bool
        Operate on Alpha channel: filter alpha by its own test (default:
        alpha passes through unchanged).
    downsample : factor or (x, y) factors
        The host's downsample factors, 0 to 1 each (default (1, 1): full
        size; Fraction(1, 2) half). The radius is scaled by their mean.
        Floats are read as written: 0.1 is one tenth.
    vector : bool
        Whether the host permits the vectorised (SSE2) kernels (default
        True, where the processor has them). The output is the same.
    threads : int or None
        Render threads; None (default) uses every CPU this process may use.
    progress : callable(done, total) or None
        Called with rows done and rows in all, with the GIL held: once
        with (0, total) before the render starts, at most about four times
        a second while it runs, and once with (total, total) when it has
        ended, so that a progress bar starts and ends however fast the
        machine is. An exception it raises stops the render (from the
        first call, before any row) and is raised here.
    out : numpy.ndarray or None
        An array of the image's shape and dtype (any strides) to fill
        instead of returning a new one. It may be the image itself.
    precision : "host", "full" or None
        How uint16 images are filtered. "full" (None, the default): on
        all 65536 levels, so that every replaced sample is a sample of its
        window. "host": in the host's deep world, 0..32768, as a
        compositing host would render them. float32 and float16 images always
        render at full precision ("full" or None); uint8 images take None
        only.

    Returns
    -------
    numpy.ndarray
        ``out``, or a new C-contiguous array of the image's shape and dtype.

    uint16 images keep their full range: with precision "host" the effect
    works in its host's 0..32768, and a sample the effect leaves as it was
    comes back exactly; a replaced sample f is converted back as
    (f * 65535 + 16384) // 32768. With precision "full" the threshold is
    round(threshold * 65535) uint16 steps (exactly: the 16.16 value t
    gives (t * 65535 + 32768) >> 16).

    Float images: samples are ordered by value (-inf lowest, +inf highest,
    -0.0 equal to 0.0); NaN samples take no part in any median and are
    always replaced by the median of their window's other samples (a
    window of NaN only stays NaN); the threshold is on the float scale
    (0.1 means a difference of 0.1), as its 16.16 value t / 65536; windows
    are clipped at the image's edges at every radius, radius 1 included.
    float16 images render through float32 (exactly: a float16 converts to
    float32 and back unchanged). Every sample not replaced keeps its bits.
    At full precision each window is gathered and its median selected
    pixel by pixel: large radii on large images are slow.

    The GIL is released while rendering. Ctrl-C (KeyboardInterrupt) stops
    the render at the end of the row in progress; nothing is returned and
    ``out`` is left as it was.

    Raises
    ------
    TypeError
        An argument of the wrong type (the message names it).
    ValueError
        A value out of range, a bad shape or an empty image.
    MemoryError
        The host refused the memory the render needs.
    RuntimeError
        The effect module does not load (the message names its path), or
        the render failed.
    """
    if isinstance(image, np.ndarray) and image.dtype in (np.float32, np.float16):
        if precision not in (None, "full"):
            raise ValueError(f"precision: {image.dtype} images render at full precision; "
                             f"expected None or 'full', got {precision!r}")
        precision = "full"
    if precision not in (None, "host", "full"):
        raise ValueError(f"precision: expected 'host', 'full' or None, got {precision!r}")
    if precision is None and isinstance(image, np.ndarray) and image.dtype == np.uint16:
        precision = "full"
    if (precision is not None and isinstance(image, np.ndarray)
            and image.dtype not in _FULL_DTYPES):
        raise ValueError(f"precision: only uint16 and float images take it, got "
                         f"{precision!r} for {image.dtype}")
    if precision == "full":
        return _render_full(image, radius, threshold, alpha, downsample, threads, progress,
                            out)
    _check_image(image)
    settings = Settings(radius, threshold, alpha, downsample, vector, threads)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress: expected a callable(done, total) or None, got {progress!r}")
    fresh = out is None  # a new array: nobody sees it if the render fails
    if fresh:
        out = np.empty(image.shape, image.dtype)
    else:
        _check_image(out, "out")
        if out.shape != image.shape or out.dtype != image.dtype:
            raise ValueError(f"out: expected shape {image.shape} and dtype {image.dtype}, "
                             f"got {out.shape} and {out.dtype}")
        if not out.flags.writeable:
            raise ValueError("out: the array is read-only")
        same_view = (out.__array_interface__["data"][0] == image.__array_interface__["data"][0]
                     and out.strides == image.strides)
        if not same_view and np.may_share_memory(out, image):
            image = image.copy()  # overlapping differently: read the original first
    _native.render(image, out, settings, progress, PROGRESS_INTERVAL, fresh)
    return out


_FULL_DTYPES = (np.dtype(np.uint16), np.dtype(np.float32), np.dtype(np.float16))


def _render_full(image, radius, threshold, alpha, downsample, threads, progress, out):
    """velliq.render of a uint16, float32 or float16 image at full precision:
    the samples in the host's channel order (alpha, red, green, blue) as one
    contiguous frame, rendered through the effect's full-precision command."""
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image: expected a numpy array, got {type(image).__name__}")
    if image.dtype not in _FULL_DTYPES:
        raise TypeError(f"image: precision 'full' takes uint16, float32 or float16, "
                        f"got {image.dtype}")
    if not image.dtype.isnative:
        raise TypeError(f"image: expected native byte order, got {image.dtype}")
    shape = image.shape
    if len(shape) not in (2, 3) or (len(shape) == 3 and not 1 <= shape[2] <= 4):
        raise ValueError(f"image: expected shape (H, W) or (H, W, C) with C from 1 to 4, "
                         f"got {shape}")
    if shape[0] == 0 or shape[1] == 0:
        raise ValueError(f"image: the image is empty (shape {shape})")
    settings = Settings(radius, threshold, alpha, downsample, True, threads)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress: expected a callable(done, total) or None, got {progress!r}")
    if out is not None:
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out: expected a numpy array, got {type(out).__name__}")
        if out.shape != image.shape or out.dtype != image.dtype:
            raise ValueError(f"out: expected shape {image.shape} and dtype {image.dtype}, "
                             f"got {out.shape} and {out.dtype}")
        if not out.flags.writeable:
            raise ValueError("out: the array is read-only")
    work = np.float32 if image.dtype.kind == "f" else np.uint16
    planes = image if image.ndim == 3 else image[:, :, None]
    c = planes.shape[2]
    frame = np.zeros(planes.shape[:2] + (4,), work)
    colour = planes[:, :, :3] if c >= 3 else planes[:, :, :1]
    frame[:, :, 1:4] = colour  # gray fills red, green and blue alike
    if c in (2, 4):
        frame[:, :, 0] = planes[:, :, c - 1]
    rendered = np.empty_like(frame)
    _native.render_precise(frame, rendered, work is np.float32, settings, progress,
                           PROGRESS_INTERVAL)
    result = np.empty(planes.shape, image.dtype)
    result[:, :, :3 if c >= 3 else 1] = rendered[:, :, 1:4 if c >= 3 else 2]
    if c in (2, 4):
        result[:, :, c - 1] = rendered[:, :, 0]
    if image.dtype == np.float16:
        # Samples the effect left as they were take the input's own bits
        # (a NaN's payload included); replaced ones are samples of the
        # input, which convert back exactly.
        same = rendered.view(np.uint32) == frame.view(np.uint32)
        kept = np.empty(planes.shape, bool)
        kept[:, :, :3 if c >= 3 else 1] = same[:, :, 1:4 if c >= 3 else 2]
        if c in (2, 4):
            kept[:, :, c - 1] = same[:, :, 0]
        np.copyto(result, planes, where=kept)
    result = result.reshape(image.shape)
    if out is None:
        return result
    out[...] = result
    return out


_ARRAY_TOP = {np.dtype(np.uint8): 255, np.dtype(np.uint16): 65535}


def _is_data_array(value) -> bool:
    """Whether value is an xarray DataArray, without importing xarray."""
    return type(value).__module__.split(".")[0] == "xarray" and hasattr(value, "dims")


def _is_dask_array(value) -> bool:
    return type(value).__module__.split(".")[0] == "dask" and hasattr(value, "chunks")


def _window_radius(size, radius, loaded: _Loaded) -> int:
    """The radius that median_filter's size= or radius= names."""
    lo, hi = _OPTIONS["radius"]["min"], _OPTIONS["radius"]["max"]
    if (size is None) == (radius is None):
        raise TypeError("median_filter: give either size (the window's side, 2 radius + 1) or "
                        f"radius, not {'both' if size is not None else 'neither'}")
    if radius is not None:
        r = _check_radius(radius)
        if not lo <= r <= hi:  # refused here, before the threshold is looked at
            raise ValueError(f"radius: expected an integer from {_RADIUS_RANGE}, got {r}")
        return r
    largest = 2 * hi + 1
    allowed = f"size: expected an odd integer from 1 to {largest}, or (size, size)"
    sides = tuple(size) if isinstance(size, (tuple, list)) else (size,)
    if len(sides) == 3 and not isinstance(sides[2], (bool, np.bool_)) and sides[2] == 1:
        sides = sides[:2]  # (size, size, 1): the window spans no channels
    if not 1 <= len(sides) <= 2:
        raise TypeError(f"{allowed}, got {size!r}")
    values = []
    for side in sides:
        if isinstance(side, (bool, np.bool_)):
            raise TypeError(f"{allowed}, got {size!r}")
        try:
            values.append(operator.index(side))
        except TypeError:
            raise TypeError(f"{allowed}, got {size!r}") from None
    if len(set(values)) != 1:
        raise ValueError(f"size: the effect's window is square; expected equal sides, got {size!r}")
    n = values[0]
    if not 1 <= n <= largest or n % 2 == 0:
        raise ValueError(f"{allowed}, got {size!r}")
    return (n - 1) // 2


def _fraction_in_range(x: float) -> bool:
    """Whether x lies in the threshold's range, as a fraction of the full range."""
    one = _LIMITS["fixed_one"]
    return _OPTIONS["threshold"]["min"] / one <= x <= _OPTIONS["threshold"]["max"] / one


def _fraction_of(threshold, threshold_fraction, dtype, loaded: _Loaded) -> float:
    """median_filter's threshold as velliq.render's: a fraction that rounds
    to the raw value the rule in median_filter's documentation names."""
    if threshold_fraction is not None:
        if not (type(threshold) in (int, float) and threshold == 0):
            raise TypeError("median_filter: give threshold (on the array's scale) or "
                            "threshold_fraction (0 to 1), not both")
        f = threshold_fraction
        allowed = f"threshold_fraction: expected a number from {_THRESHOLD_RANGE}"
        if isinstance(f, (bool, np.bool_)) or not isinstance(f, numbers.Real):
            raise TypeError(f"{allowed}, got {f!r}")
        if not math.isfinite(float(f)) or not _fraction_in_range(float(f)):
            raise ValueError(f"{allowed}, got {f!r}")
        return float(f)
    top = _ARRAY_TOP[np.dtype(dtype)]
    allowed = f"threshold: expected a number from 0 to {top} (the {np.dtype(dtype)} scale)"
    if isinstance(threshold, (bool, np.bool_)) or not isinstance(threshold, numbers.Real):
        raise TypeError(f"{allowed}, got {threshold!r}")
    x = float(threshold)
    if not math.isfinite(x) or not 0 <= x <= top:
        raise ValueError(f"{allowed}, got {threshold!r}")
    lo, hi = loaded.raw_threshold
    if top == 255:
        # The effect's 8-bit test compares whole sample differences with
        # round(raw * 255 / 65536): differing by more than x is differing
        # by more than floor(x); the raw value nearest it rounds back to it.
        units = math.floor(x)
        raw = (units * 2 * hi + 255) // 510
    else:
        # At 16 bits the effect compares in its host's 0..32768, to which
        # each sample is scaled: the threshold goes the same way, down, and
        # raw 2 t gives the host threshold t, (raw + 1) // 2.
        units = math.floor(x * 32768 / 65535)
        raw = 2 * units
    return min(max(raw, lo), hi) / loaded.fixed_one


def _full_fraction_of(threshold, threshold_fraction, dtype, loaded: _Loaded) -> float:
    """median_filter's threshold at full precision as velliq.render's fraction."""
    if threshold_fraction is not None or np.dtype(dtype) != np.uint16:
        if threshold_fraction is None:
            threshold_fraction = threshold  # the float scale is the fraction
        elif not (type(threshold) in (int, float) and threshold == 0):
            raise TypeError("median_filter: give threshold (on the array's scale) or "
                            "threshold_fraction (0 to 1), not both")
        f = threshold_fraction
        allowed = f"threshold: expected a number from {_THRESHOLD_RANGE}"
        if isinstance(f, (bool, np.bool_)) or not isinstance(f, numbers.Real):
            raise TypeError(f"{allowed}, got {f!r}")
        if not math.isfinite(float(f)) or not _fraction_in_range(float(f)):
            raise ValueError(f"{allowed}, got {f!r}")
        return float(f)
    allowed = "threshold: expected a number from 0 to 65535 (the uint16 scale)"
    if isinstance(threshold, (bool, np.bool_)) or not isinstance(threshold, numbers.Real):
        raise TypeError(f"{allowed}, got {threshold!r}")
    x = float(threshold)
    if not math.isfinite(x) or not 0 <= x <= 65535:
        raise ValueError(f"{allowed}, got {threshold!r}")
    # The effect compares whole uint16 differences with (t * 65535 + 32768)
    # >> 16 for the 16.16 value t: the smallest t that gives floor(x).
    units = math.floor(x)
    raw = (units * 65536 - 32768 + 65534) // 65535
    while (raw * 65535 + 32768) >> 16 < units:
        raw += 1
    while raw > 0 and ((raw - 1) * 65535 + 32768) >> 16 >= units:
        raw -= 1
    lo, hi = loaded.raw_threshold
    return min(max(raw, lo), hi) / loaded.fixed_one


def median_filter(image, size=None, radius: Optional[int] = None, threshold: float = 0, *,
                  threshold_fraction: Optional[float] = None, alpha: bool = False,
                  out: Optional[np.ndarray] = None, threads: Optional[int] = None,
                  progress: Optional[Callable[[int, int], object]] = None,
                  precision: Optional[str] = None):
    """A thresholded median filter over a square window, for image arrays.

    The Velliq effect under the names array libraries use: each pixel whose
    colour differs from the per-channel median of its window by more than
    ``threshold`` is replaced by that median; the others are kept exactly.
    With threshold 0 every pixel takes its window's medians: away from the
    border, scipy.ndimage.median_filter(image, size=(size, size, 1)) of a
    uint8 or uint16 image, exactly.

    Parameters
    ----------
    image : numpy.ndarray, dask.array.Array or xarray.DataArray
        Channel last: (H, W) gray or (H, W, C) with C 1 (gray), 2 (gray +
        alpha), 3 (RGB) or 4 (RGBA); uint8, uint16, float32 or float16
        (numpy arrays; the float rules are velliq.render's). A Dask array
        (uint8 or uint16, filtered as precision "host") gives a
        lazy Dask array (velliq.dask.median_filter); a DataArray (over
        numpy or Dask) gives a DataArray with its dims, coords, name and
        attrs kept.
    size : int or (int, int)
        The window's side, odd: 2 radius + 1 (3 is radius 1). (size, size,
        1) is taken too, the window spanning no channels. Give size or
        radius, not both.
    radius : int
        The window's radius, 0 to 255 (0 returns the image as it is).
    threshold : number
        On the array's own scale: 0 to 255 for uint8, 0 to 65535 for
        uint16, 0 to 1 for float (default 0). A pixel is replaced where one
        of its colour channels differs from its median by more than this.
        Integer samples differ by whole steps, so 10.5 acts as 10. With
        precision "host" a uint16 threshold acts in the effect's 0..32768
        units, as floor(threshold * 32768 / 65535) of those (a resolution
        of two uint16 steps). A float threshold is rounded to the effect's
        16.16 value, to 1/65536. The largest value leaves every pixel as it
        is.
    threshold_fraction : number, keyword only
        The threshold as a fraction 0 to 1 of the full range instead,
        velliq.render's `threshold` (rounded to the effect's 16.16 value).
    alpha : bool
        Filter the alpha channel (C 2 or 4) by its own test too; by default
        alpha passes through unchanged.
    out : numpy.ndarray or None
        numpy images only: an array of the image's shape and dtype to fill
        and return. It may be the image itself.
    threads, progress :
        As velliq.render's.
    precision : "full", "host" or None
        uint16 images: "full" (the default) filters on all 65536 levels, so
        that a replaced sample is a sample of its window; "host" in the
        host's deep world, as velliq.render does by default.

    Radius 1 without alpha on a uint8 image takes the effect's 3 x 3
    kernel, which counts the pixels beyond the border as black (see
    velliq.render). Errors are velliq.render's: TypeError and ValueError
    name the argument.
    """
    loaded = _effect()
    if _is_data_array(image):
        if out is not None and not isinstance(out, np.ndarray):
            raise TypeError(f"out: expected a numpy array or None, got {type(out).__name__}")
        if image.ndim not in (2, 3):
            raise ValueError(f"image: expected dims (y, x) or (y, x, channel), got {image.dims}")
        data = median_filter(image.data, size, radius, threshold,
                             threshold_fraction=threshold_fraction, alpha=alpha, out=out,
                             threads=threads, progress=progress)
        return image.copy(deep=False, data=data)
    if _is_dask_array(image):
        if out is not None:
            raise TypeError("out: a Dask array's result is a new lazy array; out must be None")
        if progress is not None:
            raise TypeError("progress: not taken for a Dask array (Dask's own diagnostics "
                            "show a computation's progress)")
        from . import dask as velliq_dask
        return velliq_dask.median_filter(image, size, radius, threshold,
                                         threshold_fraction=threshold_fraction, alpha=alpha,
                                         threads=threads)
    if precision not in (None, "host", "full"):
        raise ValueError(f"precision: expected 'host', 'full' or None, got {precision!r}")
    if isinstance(image, np.ndarray) and image.dtype in _FULL_DTYPES and precision != "host":
        r = _window_radius(size, radius, loaded)
        fraction = _full_fraction_of(threshold, threshold_fraction, image.dtype, loaded)
        return render(image, radius=r, threshold=fraction, alpha=alpha, threads=threads,
                      progress=progress, out=out, precision="full")
    _check_image(image)
    r = _window_radius(size, radius, loaded)
    fraction = _fraction_of(threshold, threshold_fraction, image.dtype, loaded)
    return render(image, radius=r, threshold=fraction, alpha=alpha, threads=threads,
                  progress=progress, out=out, precision=precision)


def __getattr__(name: str):
    # velliq.dask and velliq.farm import Dask: only on first use.
    if name in ("dask", "farm"):
        import importlib
        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module 'velliq' has no attribute {name!r}")
