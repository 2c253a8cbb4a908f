"""velliq.median_filter: the effect under array users' names, for numpy,
Dask and xarray; and Dask arrays the effect cannot take."""

import math

import numpy as np
import pytest

from conftest import noise

scipy_ndimage = pytest.importorskip("scipy.ndimage")

H, W = 41, 53


def interior(a, r):
    return a[r:-r, r:-r] if r else a


def scipy_median(image, size):
    return scipy_ndimage.median_filter(image, size=(size, size) + (1,) * (image.ndim - 2))


# shape, alpha: gray, gray + alpha, RGB and RGBA, alpha filtered where the
# image has it (scipy filters every channel).
SHAPES = [((H, W), False), ((H, W, 1), False), ((H, W, 2), True), ((H, W, 3), False),
          ((H, W, 4), True)]


@pytest.mark.parametrize("shape, alpha", SHAPES, ids=[f"{len(s) == 2 and 'flat' or s[2]}ch"
                                                      for s, _ in SHAPES])
@pytest.mark.parametrize("size", [3, 5, 7, 11])
def test_threshold_zero_is_scipys_median_inside_the_border(velliq, shape, alpha, size):
    # Where every window lies inside the image the filter is the median,
    # exactly at 8 bits and (full precision, the default) at 16 bits; in the
    # host's deep world to one step, from the effect's 0..32768 and back. At
    # the border the effect clips its windows where scipy reflects the image.
    r = size // 2
    image16 = noise(shape, np.uint16, seed=size)
    host = velliq.median_filter(image16, size=size, alpha=alpha, precision="host")
    diff = np.abs(interior(host, r).astype(np.int64) - interior(scipy_median(image16, size), r))
    assert diff.max() <= 1, f"host's deep world: off by {diff.max()}"
    for dtype, tolerance in ((np.uint8, 0), (np.uint16, 0)):
        image = noise(shape, dtype, seed=size)
        ours = velliq.median_filter(image, size=size, alpha=alpha)
        want = scipy_median(image, size)
        diff = np.abs(interior(ours, r).astype(np.int64) - interior(want, r))
        assert diff.max() <= tolerance, f"{np.dtype(dtype).name}: off by {diff.max()}"
        if tolerance == 0:
            assert np.array_equal(interior(ours, r), interior(want, r))


def test_alpha_passes_through_unless_asked(velliq):
    image = noise((H, W, 4), np.uint8, seed=3)
    kept = velliq.median_filter(image, size=5)
    assert np.array_equal(kept[..., 3], image[..., 3])
    assert np.array_equal(interior(kept[..., :3], 2), interior(scipy_median(image, 5)[..., :3], 2))


@pytest.mark.parametrize("window", [dict(size=5), dict(size=(5, 5)), dict(size=(5, 5, 1)),
                                    dict(radius=2), dict(size=np.int64(5))],
                         ids=["size", "pair", "channel-last", "radius", "numpy-int"])
def test_size_and_radius_name_the_same_window(velliq, window):
    image = noise((H, W, 3), np.uint16, seed=4)
    assert np.array_equal(velliq.median_filter(image, **window),
                          velliq.render(image, radius=2, precision="full"))


def units_of_8bit_threshold(raw):
    # The effect's 8-bit threshold: round(raw * 255 / 65536).
    return math.trunc(raw * 255 / 65536 + 0.5)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_threshold_on_the_arrays_scale(velliq, dtype):
    # A flat field with specks of every height from 0 to 40 above it: a
    # speck is replaced exactly when it stands more than the threshold
    # above the field (in the effect's own units at 16 bits).
    base = 1000 if dtype == np.uint16 else 100
    heights = np.arange(41)
    image = np.full((9, 4 * len(heights)), base, dtype)
    image[4, 2::4] = base + heights
    for threshold in (0, 1, 7, 10.5, 20, 39.99):
        out = velliq.median_filter(image, size=3, threshold=threshold, alpha=True)
        replaced = out[4, 2::4] != image[4, 2::4]
        # Whole steps of the array's scale at both depths (uint16 at full
        # precision, the default).
        want = heights > math.floor(threshold)
        assert np.array_equal(replaced, want), f"threshold {threshold}"
        if dtype == np.uint16:
            out = velliq.median_filter(image, size=3, threshold=threshold, alpha=True,
                                       precision="host")
            replaced = out[4, 2::4] != image[4, 2::4]
            host = (np.arange(65536, dtype=np.int64) * 32768 + 32767) // 65535
            want = host[base + heights] - host[base] > math.floor(threshold * 32768 / 65535)
            assert np.array_equal(replaced, want), f"host's deep world, threshold {threshold}"
    top = 255 if dtype == np.uint8 else 65535
    assert np.array_equal(velliq.median_filter(noise((H, W, 3), dtype), size=3, threshold=top),
                          noise((H, W, 3), dtype)), "the largest threshold changed a pixel"


def test_8bit_threshold_units_round_trip():
    # Every whole threshold t on the uint8 scale gives a raw value the
    # effect reads back as t.
    import velliq
    loaded = velliq._effect()
    for t in range(256):
        raw = round(velliq._fraction_of(t, None, np.uint8, loaded) * 65536)
        assert units_of_8bit_threshold(raw) == t


@pytest.mark.parametrize("fraction", [0.0, 0.05, 0.5, 1.0])
def test_threshold_fraction_is_renders_threshold(velliq, fraction):
    image = noise((H, W, 3), np.uint8, seed=6, levels=6)
    assert np.array_equal(velliq.median_filter(image, radius=2, threshold_fraction=fraction),
                          velliq.render(image, radius=2, threshold=fraction))


def test_out_is_filled_and_returned(velliq):
    image = noise((H, W, 3), np.uint8, seed=7)
    want = velliq.median_filter(image, size=5)
    out = np.zeros_like(image)
    assert velliq.median_filter(image, size=5, out=out) is out
    assert np.array_equal(out, want)
    assert velliq.median_filter(image, size=5, out=image) is image
    assert np.array_equal(image, want)


BAD = [
    # arguments, exception, words the message must hold
    (dict(), TypeError, "give either size"),
    (dict(size=3, radius=1), TypeError, "not both"),
    (dict(size=4), ValueError, "size: expected an odd integer from 1 to 511"),
    (dict(size=513), ValueError, "size: expected an odd integer"),
    (dict(size=(5, 3)), ValueError, "equal sides"),
    (dict(size=(5, 5, 3)), TypeError, "size: expected"),
    (dict(size=2.5), TypeError, "size: expected"),
    (dict(size=True), TypeError, "size: expected"),
    (dict(radius=256), ValueError, "radius: expected an integer from 0 to 255"),
    (dict(size=3, threshold=256), ValueError, "threshold: expected a number from 0 to 255 (the uint8 scale)"),
    (dict(size=3, threshold=-1), ValueError, "threshold: expected a number from 0 to 255"),
    (dict(size=3, threshold=float("nan")), ValueError, "threshold: expected"),
    (dict(size=3, threshold="5"), TypeError, "threshold: expected"),
    (dict(size=3, threshold=True), TypeError, "threshold: expected"),
    (dict(size=3, threshold=5, threshold_fraction=0.1), TypeError, "not both"),
    (dict(size=3, threshold_fraction=1.5), ValueError, "threshold_fraction: expected a number from 0 to 1"),
    (dict(size=3, threshold_fraction="x"), TypeError, "threshold_fraction: expected"),
    (dict(size=3, out=np.zeros((H, W), np.uint8)), ValueError, "out: expected shape"),
]


@pytest.mark.parametrize("kwargs, error, words", BAD, ids=[str(i) for i in range(len(BAD))])
def test_bad_arguments(velliq, kwargs, error, words):
    with pytest.raises(error) as caught:
        velliq.median_filter(np.zeros((H, W, 3), np.uint8), **kwargs)
    assert words in str(caught.value)


def test_uint16_threshold_scale(velliq):
    image = noise((H, W), np.uint16, seed=8)
    assert np.array_equal(velliq.median_filter(image, size=3, threshold=300, precision="host"),
                          velliq.render(image, radius=1, threshold=2 * (300 * 32768 // 65535) / 65536,
                                        precision="host"))
    with pytest.raises(ValueError, match="0 to 65535 \\(the uint16 scale\\)"):
        velliq.median_filter(image, size=3, threshold=65536)


# ---- Dask and xarray ---------------------------------------------------------

da = pytest.importorskip("dask.array")
xr = pytest.importorskip("xarray")


def labelled(image):
    dims = ("y", "x") + (("band",) if image.ndim == 3 else ())
    coords = {"y": np.arange(image.shape[0]) * 0.5, "x": np.arange(image.shape[1]) + 100}
    if image.ndim == 3:
        coords["band"] = list("rgba"[:image.shape[2]])
    return xr.DataArray(image, dims=dims, coords=coords, name="plate", attrs={"units": "counts"})


def same_labels(a, b):
    assert a.dims == b.dims and a.name == b.name and a.attrs == b.attrs
    for name in a.coords:
        assert np.array_equal(a.coords[name].values, b.coords[name].values), name


@pytest.mark.parametrize("shape", [(H, W), (H, W, 3)])
def test_a_data_array_keeps_its_dims_and_coords(velliq, shape):
    image = noise(shape, np.uint8, seed=9)
    want = velliq.median_filter(image, size=5, threshold=3)
    data = labelled(image)
    result = velliq.median_filter(data, size=5, threshold=3)
    assert isinstance(result, xr.DataArray) and isinstance(result.data, np.ndarray)
    same_labels(result, data)
    assert np.array_equal(result.values, want)
    assert np.array_equal(data.values, image), "the input was changed"


def test_a_data_array_over_dask_stays_lazy(velliq):
    import velliq.dask

    image = noise((H, W, 3), np.uint16, seed=10)
    data = labelled(image).chunk({"y": 15, "x": 20})
    for result, want in (
            # Dask arrays filter uint16 at full precision, as numpy arrays.
            (velliq.median_filter(data, radius=3, threshold=500),
             velliq.median_filter(image, radius=3, threshold=500)),
            (velliq.dask.median_filter(data, size=7),
             velliq.median_filter(image, size=7)),
            (velliq.dask.render(data, radius=2, threshold=0.01),
             velliq.render(image, radius=2, threshold=0.01))):
        assert isinstance(result, xr.DataArray) and isinstance(result.data, da.Array)
        same_labels(result, data)
        assert np.array_equal(result.compute().values, want)


def test_a_dask_array_gives_a_dask_array(velliq):
    image = noise((H, W, 4), np.uint8, seed=11)
    result = velliq.median_filter(da.from_array(image, chunks=(10, 30, 4)), size=5, alpha=True)
    assert isinstance(result, da.Array)
    assert np.array_equal(result.compute(), velliq.median_filter(image, size=5, alpha=True))
    with pytest.raises(TypeError, match="out"):
        velliq.median_filter(da.from_array(image), size=5, out=np.empty_like(image))


def test_unknown_chunk_sizes_are_a_value_error(velliq):
    import velliq.dask

    image = noise((H, W, 3), np.uint8, seed=12)
    array = da.from_array(image, chunks=(10, 20, 3))
    masked = array[array[:, 0, 0] >= 0]  # a boolean mask: the row chunks become unknown
    assert any(math.isnan(c) for c in masked.chunks[0])
    for call in (lambda: velliq.dask.render(masked, radius=2),
                 lambda: velliq.dask.median_filter(masked, size=5),
                 lambda: velliq.median_filter(masked, size=5)):
        with pytest.raises(ValueError, match="chunk sizes are unknown.*compute_chunk_sizes"):
            call()
    masked.compute_chunk_sizes()
    assert np.array_equal(velliq.dask.render(masked, radius=2).compute(),
                          velliq.render(image, radius=2))
