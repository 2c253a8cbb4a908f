"""Velliq, the thresholded median filter, for numpy images and Dask.

Every render goes through the real effect module (Velliq.vxx), loaded once
into this process and played through Velliq's own host exactly as
velliq-render plays it, so an image renders here bit for bit as the same
image renders through velliq-render.

    import velliq
    clean = velliq.render(plate, radius=2, threshold=0.1)
    print(velliq.info())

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

__all__ = ["render", "info", "module_path", "usable_cpus", "EffectInfo", "Parameter"]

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


def _effect() -> None:
    """Loads and sets up the effect module once per process."""
    if _native.is_open():
        return
    global _origin
    with _open_lock:
        if _native.is_open():
            return
        path, origin = _module_file()
        _native.open(path)
        _origin = origin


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


_FIXED_ONE = 65536  # 1.0 in the effect's 16.16 fixed point
_KEYWORDS = {"integer": "radius", "fixed": "threshold", "checkbox": "alpha"}


def _parameters() -> Tuple[Parameter, ...]:
    _effect()
    rows = []
    for row in _native.parameters():
        kind = row["kind"]
        if kind == "fixed":
            lo, hi, default = (row[k] / _FIXED_ONE for k in ("min", "max", "default"))
            kind = "fraction"
        elif kind == "checkbox":
            lo, hi, default = False, True, bool(row["default"])
        else:
            lo, hi, default = row["min"], row["max"], row["default"]
        rows.append(Parameter(_KEYWORDS[row["kind"]], row["name"], kind, lo, hi, default))
    return tuple(rows)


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


def _parameter(keyword: str) -> Parameter:
    return next(p for p in _parameters() if p.keyword == keyword)


def _check_bool(value, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected True or False, got {value!r}")
    return bool(value)


def _check_radius(radius) -> int:
    p = _parameter("radius")
    if isinstance(radius, (bool, np.bool_)):
        raise TypeError(f"radius: expected an integer from {p.minimum} to {p.maximum}, got {radius!r}")
    try:
        r = operator.index(radius)
    except TypeError:
        raise TypeError(f"radius: expected an integer from {p.minimum} to {p.maximum}, "
                        f"got {radius!r}") from None
    if not p.minimum <= r <= p.maximum:
        raise ValueError(f"radius: expected an integer from {p.minimum} to {p.maximum}, got {r}")
    return r


def _check_threshold(threshold) -> int:
    """The threshold as the effect's raw 16.16 value."""
    p = _parameter("threshold")
    allowed = f"a number from {p.minimum:g} to {p.maximum:g}"
    if isinstance(threshold, (bool, np.bool_)) or not isinstance(threshold, numbers.Real):
        raise TypeError(f"threshold: expected {allowed}, got {threshold!r}")
    x = float(threshold)
    if not math.isfinite(x) or not p.minimum <= x <= p.maximum:
        raise ValueError(f"threshold: expected {allowed}, got {threshold!r}")
    # Nearest raw value, halves up: what velliq-render makes of the same text.
    return int(math.floor(x * _FIXED_ONE + 0.5))


def _factor(value, name: str) -> Fraction:
    allowed = f"{name}: expected a factor from 0 to 1 (1 full size, Fraction(1, 2) half)"
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{allowed}, got {value!r}")
    if isinstance(value, numbers.Rational):
        f = Fraction(int(value.numerator), int(value.denominator))
    else:
        x = float(value)
        if not math.isfinite(x):
            raise ValueError(f"{allowed}, got {value!r}")
        f = Fraction(repr(x))  # 0.1 means one tenth, as written
    if not 0 <= f <= 1:
        raise ValueError(f"{allowed}, got {value!r}")
    if f.denominator >= 2**32:
        raise ValueError(f"{name}: {value!r} needs a denominator below 2**32; "
                         "give it as a fractions.Fraction")
    return f


def _check_downsample(downsample) -> Tuple[Fraction, Fraction]:
    if isinstance(downsample, numbers.Real) and not isinstance(downsample, (bool, np.bool_)):
        f = _factor(downsample, "downsample")
        return f, f
    if not isinstance(downsample, Sequence) or isinstance(downsample, str) or len(downsample) != 2:
        raise TypeError(f"downsample: expected (x, y) factors or one factor, got {downsample!r}")
    return _factor(downsample[0], "downsample[0]"), _factor(downsample[1], "downsample[1]")


def _check_threads(threads) -> int:
    """0 for every usable CPU, else the count."""
    if threads is None:
        return 0
    if isinstance(threads, (bool, np.bool_)):
        raise TypeError(f"threads: expected None or an integer from 1 to 1024, got {threads!r}")
    try:
        n = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads: expected None or an integer from 1 to 1024, "
                        f"got {threads!r}") from None
    if not 1 <= n <= 1024:
        raise ValueError(f"threads: expected None or an integer from 1 to 1024, got {n}")
    return n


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


class Settings(tuple):
    """The checked render parameters, as the binding takes them."""

    __slots__ = ()

    def __new__(cls, radius=1, threshold=0.0, alpha=False, downsample=(1, 1), vector=True,
                threads=None):
        _effect()
        x, y = _check_downsample(downsample)
        return super().__new__(cls, (
            _check_radius(radius), _check_threshold(threshold), _check_bool(alpha, "alpha"),
            x.numerator, x.denominator, y.numerator, y.denominator,
            _check_bool(vector, "vector"), _check_threads(threads)))

    @property
    def halo(self) -> int:
        """How far the effect's windows reach from a pixel, in pixels."""
        radius, _, _, xn, xd, yn, yd, _, _ = self
        return _native.effective_radius(radius, xn, xd, yn, yd)


#: How often progress(done, total) is called at most while a render runs, in
#: seconds (besides the calls at its start and its end).
PROGRESS_INTERVAL = 0.25


def render(image: np.ndarray, radius: int = 1, threshold: float = 0.0, alpha: bool = False,
           downsample: Union[Factor, Tuple[Factor, Factor]] = (1, 1), vector: bool = True,
           threads: Optional[int] = None,
           progress: Optional[Callable[[int, int], object]] = None,
           out: Optional[np.ndarray] = None) -> np.ndarray:
    """Renders an image through the Velliq effect and returns the result.

    Each pixel whose colour differs from the per-channel median of its
    (2 radius + 1) square neighbourhood by more than the threshold is replaced
    by that median; the others are kept exactly.

    Parameters
    ----------
    image : numpy.ndarray
        Shape (H, W) gray, (H, W, 1) gray, (H, W, 2) gray + alpha, (H, W, 3)
        RGB or (H, W, 4) RGBA; dtype uint8 (0..255) or uint16 (0..65535);
        any strides (views, slices, reversed axes). Not modified.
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

    Returns
    -------
    numpy.ndarray
        ``out``, or a new C-contiguous array of the image's shape and dtype.

    uint16 images keep their full range: the effect works in its host's
    0..32768, and a sample the effect leaves as it was comes back exactly;
    a replaced sample f is converted back as (f * 65535 + 16384) // 32768.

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
    _native.render(image, out, *settings, progress, PROGRESS_INTERVAL, fresh)
    return out


def __getattr__(name: str):
    # velliq.dask and velliq.farm import Dask: only on first use.
    if name in ("dask", "farm"):
        import importlib
        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module 'velliq' has no attribute {name!r}")
