"""velliq.dask.render: every chunking gives the whole-image render."""

from fractions import Fraction

import dask
import dask.array as da
import numpy as np
import pytest

from conftest import noise

H, W = 61, 47

SETTINGS = [
    # dtype, channels (0: 2-D), radius, threshold, alpha, downsample, levels
    (np.uint8, 3, 0, 0.0, False, (1, 1), None),
    (np.uint8, 3, 1, 0.0, False, (1, 1), None),          # the 3 x 3 kernel and its border
    (np.uint8, 4, 1, 0.0, True, (1, 1), None),
    (np.uint8, 4, 2, 0.05, True, (1, 1), 4),
    (np.uint8, 0, 5, 0.0, False, (1, 1), None),
    (np.uint8, 3, 25, 0.02, False, (1, 1), 3),
    (np.uint8, 3, 1, 0.0, False, (Fraction(1, 4), Fraction(1, 4)), None),  # 3 x 3 all the same
    (np.uint8, 4, 6, 0.0, True, (Fraction(1, 2), Fraction(1, 3)), None),
    (np.uint16, 3, 1, 0.0, False, (1, 1), None),
    (np.uint16, 4, 5, 0.1, True, (1, 1), 5),
    (np.uint16, 2, 25, 0.0, False, (1, 1), None),
    (np.uint16, 1, 3, 0.0, False, (Fraction(1, 2), 1), None),
]

CHUNKS = [(H, W), (16, 16), (20, 47), (61, 9), (7, 5), (1, W), (30, 1)]


def settings_id(s):
    dtype, channels, radius, threshold, alpha, downsample, levels = s
    ds = "" if downsample == (1, 1) else f"-ds{downsample[0]}_{downsample[1]}".replace("/", "over")
    return (f"{np.dtype(dtype).name}-{channels or 'flat'}ch-r{radius}-t{threshold}"
            f"{'-alpha' if alpha else ''}{ds}{f'-{levels}levels' if levels else ''}")


@pytest.mark.parametrize("setting", SETTINGS, ids=[settings_id(s) for s in SETTINGS])
def test_every_chunking_equals_the_whole_render(velliq, setting):
    import velliq.dask
    dtype, channels, radius, threshold, alpha, downsample, levels = setting
    shape = (H, W) if channels == 0 else (H, W, channels)
    image = noise(shape, dtype, seed=radius, levels=levels)
    params = dict(radius=radius, threshold=threshold, alpha=alpha, downsample=downsample)
    whole = velliq.render(image, **params)
    for chunks in CHUNKS:
        array = da.from_array(image, chunks=chunks + shape[2:])
        result = velliq.dask.render(array, **params)
        assert result.shape == image.shape and result.dtype == image.dtype
        assert np.array_equal(result.compute(), whole), f"chunks {chunks}"


def test_channels_split_over_chunks_are_joined(velliq):
    import velliq.dask
    image = noise((33, 35, 4), np.uint8, seed=9)
    array = da.from_array(image, chunks=(10, 10, 1))
    whole = velliq.render(image, radius=3, alpha=True)
    assert np.array_equal(velliq.dask.render(array, radius=3, alpha=True).compute(), whole)


def test_a_radius_beyond_the_image(velliq):
    import velliq.dask
    image = noise((12, 40, 3), np.uint8, seed=10)
    whole = velliq.render(image, radius=30)
    array = da.from_array(image, chunks=(5, 8, 3))
    assert np.array_equal(velliq.dask.render(array, radius=30).compute(), whole)


def test_processes_scheduler(velliq):
    # Each process of the pool loads the module itself.
    import velliq.dask
    image = noise((64, 64, 3), np.uint16, seed=11)
    array = da.from_array(image, chunks=(20, 30, 3))
    with dask.config.set(scheduler="processes", num_workers=2):
        result = velliq.dask.render(array, radius=4).compute()
    assert np.array_equal(result, velliq.render(image, radius=4))


@pytest.mark.parametrize("array, error, words", [
    (np.zeros((4, 4), np.uint8), TypeError, "array: expected a dask array, got ndarray"),
    (da.zeros((4, 4), dtype=np.float64), TypeError,
     "array: expected dtype uint8, uint16, float32 or float16, got float64"),
    (da.zeros((4, 4, 6), dtype=np.uint8), ValueError, "C from 1 to 4"),
    (da.zeros((0, 4), dtype=np.uint8), ValueError, "array: the image is empty"),
])
def test_bad_arrays(velliq, array, error, words):
    import velliq.dask
    with pytest.raises(error, match=words.replace("(", r"\(")):
        velliq.dask.render(array)


def test_bad_parameters_fail_before_computing(velliq):
    import velliq.dask
    with pytest.raises(ValueError, match="radius: expected an integer from 0 to 255"):
        velliq.dask.render(da.zeros((4, 4), dtype=np.uint8), radius=300)
