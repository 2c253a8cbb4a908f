"""Full-precision frames: float32, float16 and full-range uint16 images
through velliq.render(precision="full") and velliq.median_filter, against a
plain numpy reference that sorts every clipped window."""

import numpy as np
import pytest

from conftest import noise

scipy_ndimage = pytest.importorskip("scipy.ndimage")


def reference(image, radius, thr, alpha):
    """The thresholded median as plainly as it can be put, on (H, W, C)
    samples: each clipped window's non-NaN samples sorted, the one at n // 2;
    colour replaced where its largest channel difference exceeds thr (a NaN
    sample by more than any threshold, equal samples by 0), alpha by its own
    test; a window of NaN only leaves the sample. Returns the output and a
    mask of the samples kept."""
    planes = image if image.ndim == 3 else image[:, :, None]
    h, w, c = planes.shape
    colour = [0, 1, 2] if c >= 3 else [0]
    a = c - 1 if c in (2, 4) else None
    x = planes.astype(np.float64)
    med = np.full(x.shape, np.nan)
    for yy in range(h):
        for xx in range(w):
            win = x[max(0, yy - radius):yy + radius + 1, max(0, xx - radius):xx + radius + 1]
            for ch in range(c):
                v = np.sort(win[:, :, ch][~np.isnan(win[:, :, ch])], kind="stable")
                if v.size:
                    med[yy, xx, ch] = v[v.size // 2]

    def diff(s, m):
        with np.errstate(invalid="ignore"):
            d = np.abs(s - m)
        d = np.where(s == m, 0.0, d)
        return np.where(np.isnan(s), np.inf, d)

    d = np.max(np.stack([diff(x[:, :, ch], med[:, :, ch]) for ch in colour]), axis=0)
    replace = np.zeros(x.shape, bool)
    for ch in colour:
        replace[:, :, ch] = d > thr
    if a is not None and alpha:
        replace[:, :, a] = diff(x[:, :, a], med[:, :, a]) > thr
    replace &= ~np.isnan(med)
    out = planes.copy()
    out[replace] = med[replace].astype(image.dtype)
    return out.reshape(image.shape), (~replace).reshape(image.shape)


def bits(a):
    return a.view({2: np.uint16, 4: np.uint32}[a.dtype.itemsize])


def check(got, image, radius, thr, alpha):
    want, kept = reference(image, radius, thr, alpha)
    assert got.dtype == image.dtype and got.shape == image.shape
    # Kept samples bit for bit; replaced ones by value (a zero of either sign).
    np.testing.assert_array_equal(bits(got)[kept], bits(image)[kept])
    g, r = got[~kept], want[~kept]
    assert np.all((bits(g) == bits(r)) | (g == r)), (g, r)


SPECIALS = {
    "nan": [np.nan, 0.5, 0.25, 1.0],
    "infinities": [np.inf, -np.inf, 0.0, -0.0, 0.5],
    "signed-zeros": [-0.0, 0.0],
    "denormals": [1e-45, -1e-45, 0.0, 3e-45, 1.2e-38],
    "large": [3e38, -3e38, 1e30, 4.0, np.nan],
    "mostly-nan": [np.nan, np.nan, np.nan, 0.0],
    "all-nan": [np.nan],
}


@pytest.mark.parametrize("palette", SPECIALS, ids=list(SPECIALS))
@pytest.mark.parametrize("radius", [1, 2, 5, 12])
@pytest.mark.parametrize("channels, alpha", [(1, False), (3, False), (4, False), (4, True),
                                             (2, True)])
def test_float32_against_reference(velliq, palette, radius, channels, alpha):
    rng = np.random.default_rng(radius * 10 + channels)
    values = np.array(SPECIALS[palette], np.float32)
    image = values[rng.integers(0, values.size, (9, 14, channels))]
    for threshold in (0.0, 0.1, 1.0):
        got = velliq.render(image, radius=radius, threshold=threshold, alpha=alpha)
        check(got, image, radius, np.float32(round(threshold * 65536) / 65536), alpha)


@pytest.mark.parametrize("radius", [1, 2, 5, 12])
def test_float16_keeps_its_bits(velliq, radius):
    rng = np.random.default_rng(radius)
    values = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 6e-8, 0.5, 65504.0, -2.0],
                      np.float16)
    image = values[rng.integers(0, values.size, (8, 11, 4))]
    # A NaN of its own payload, which only a window of NaN leaves in place.
    payload = np.array([0x7E01], np.uint16).view(np.float16)[0]
    image[0, 0, 0] = payload
    for alpha in (False, True):
        got = velliq.render(image, radius=radius, threshold=0.25, alpha=alpha)
        check(got, image, radius, 0.25, alpha)
        median = velliq.median_filter(image, radius=radius, threshold=0.25, alpha=alpha)
        np.testing.assert_array_equal(bits(median), bits(got))


def test_float_beyond_one_is_not_clipped(velliq):
    image = np.full((5, 5, 3), 4.0, np.float32)
    image[2, 2] = [np.nan, np.inf, 100.0]
    got = velliq.median_filter(image, size=3)
    np.testing.assert_array_equal(got, np.full((5, 5, 3), 4.0, np.float32))


def test_float_threshold_is_on_the_float_scale(velliq):
    # 0.1 as the effect's 16.16 value, 6554 / 65536: a difference just
    # below it keeps the pixel, one just above replaces it.
    t = np.float32(6554 / 65536)
    for diff, replaced in ((t, False), (np.nextafter(t, np.float32(1)), True)):
        image = np.zeros((3, 3, 3), np.float32)
        image[1, 1, 1] = diff
        got = velliq.median_filter(image, size=3, threshold=0.1)
        assert got[1, 1, 1] == (0.0 if replaced else diff)


@pytest.mark.parametrize("radius", [1, 2, 5, 12])
@pytest.mark.parametrize("channels, alpha", [(3, False), (4, True), (2, True)])
def test_full16_against_reference(velliq, radius, channels, alpha):
    image = noise((11, 17, channels), np.uint16, seed=radius)
    for threshold in (0, 1000, 65535):
        got = velliq.median_filter(image, radius=radius, threshold=threshold, alpha=alpha)
        check(got, image, radius, threshold, alpha)
        fraction = velliq.render(image, radius=radius, threshold=threshold / 65535,
                                 alpha=alpha, precision="full")
        want = reference(image, radius, round(round(threshold / 65535 * 65536) * 65535 / 65536),
                         alpha)[0]
        np.testing.assert_array_equal(fraction, want)


def test_full16_threshold_acts_in_whole_steps(velliq):
    for threshold, diff, replaced in ((100, 100, False), (100, 101, True), (100.7, 101, True),
                                      (1, 1, False), (1, 2, True), (0, 1, True)):
        image = np.full((3, 3), 5000, np.uint16)
        image[1, 1] += diff
        got = velliq.median_filter(image, size=3, threshold=threshold)
        assert got[1, 1] == (5000 if replaced else 5000 + diff), (threshold, diff)


@pytest.mark.parametrize("size", [3, 5, 7, 11])
def test_full16_interior_is_scipys_median(velliq, size):
    r = size // 2
    image = noise((37, 45, 3), np.uint16, seed=size)
    got = velliq.median_filter(image, size=size)
    want = scipy_ndimage.median_filter(image, size=(size, size, 1))
    np.testing.assert_array_equal(got[r:-r, r:-r], want[r:-r, r:-r])
    # The host's deep world differs: the precision option is the old road.
    host = velliq.median_filter(image, size=size, precision="host")
    np.testing.assert_array_equal(host, velliq.render(image, radius=r, precision="host"))
    assert not np.array_equal(host, got)


def test_render_takes_full_precision_for_uint16_by_default(velliq):
    image = noise((9, 9, 3), np.uint16, seed=4)
    np.testing.assert_array_equal(velliq.render(image, radius=2),
                                  velliq.render(image, radius=2, precision="full"))
    assert not np.array_equal(velliq.render(image, radius=2),
                              velliq.render(image, radius=2, precision="host"))


def test_out_views_and_threads(velliq):
    image = np.random.default_rng(3).random((40, 30, 4), np.float32)[::-1, :, :]
    one = velliq.render(image, radius=3, alpha=True, threads=1)
    out = np.zeros((30, 40, 4), np.float32).transpose(1, 0, 2)
    got = velliq.render(image, radius=3, alpha=True, threads=4, out=out)
    assert got is out
    np.testing.assert_array_equal(out, one)
    check(one, np.ascontiguousarray(image), 3, 0.0, True)


@pytest.mark.parametrize("call, error", [
    (lambda v: v.render(np.zeros((3, 3), np.float32), precision="host"), ValueError),
    (lambda v: v.render(np.zeros((3, 3), np.uint8), precision="full"), ValueError),
    (lambda v: v.render(np.zeros((3, 3), np.uint16), precision="exact"), ValueError),
    (lambda v: v.render(np.zeros((3, 3), np.float64)), TypeError),
    (lambda v: v.render(np.zeros((0, 3), np.float32)), ValueError),
    (lambda v: v.render(np.zeros((3, 3, 5), np.float32)), ValueError),
    (lambda v: v.median_filter(np.zeros((3, 3), np.float32), size=3, threshold=2), ValueError),
    (lambda v: v.median_filter(np.zeros((3, 3), np.uint16), size=3, threshold=70000),
     ValueError),
    (lambda v: v.render(np.zeros((3, 3), np.float32), out=np.zeros((3, 3), np.float16)),
     ValueError),
])
def test_bad_arguments_are_named(velliq, call, error):
    with pytest.raises(error):
        call(velliq)


def test_progress_reaches_the_end(velliq):
    calls = []
    velliq.render(np.zeros((20, 20), np.float32), radius=2,
                  progress=lambda done, total: calls.append((done, total)))
    assert calls[0] == (0, 20) and calls[-1] == (20, 20)
