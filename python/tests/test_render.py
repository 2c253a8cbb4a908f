"""velliq.render against velliq-render, and what render promises besides."""

import subprocess
from fractions import Fraction

import numpy as np
import pytest

from conftest import VELLIQ_INFO, MODULE, noise, tool_render

H, W = 37, 29  # odd sizes: the vector kernels' tails run

# A view of a larger array that holds the image: what numpy code hands over.
VIEWS = {
    "contiguous": lambda a: a,
    "every other row and column": lambda a: np.repeat(np.repeat(a, 2, 0), 2, 1)[::2, ::2],
    "flipped both ways": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "transposed": lambda a: np.ascontiguousarray(np.swapaxes(a, 0, 1)).swapaxes(0, 1),
    "channels of a wider array": lambda a: (np.concatenate([a, a[..., :1]], axis=2)[..., :-1]
                                            if a.ndim == 3 else a),
}

HALF = (Fraction(1, 2), Fraction(1, 2))
CASES = [
    # dtype, channels (0: 2-D), view, radius, threshold, alpha, downsample, levels
    (np.uint8, 3, "contiguous", 0, 0.0, False, None, None),
    (np.uint8, 3, "contiguous", 1, 0.0, False, None, None),
    (np.uint8, 4, "contiguous", 1, 0.0, True, None, None),
    (np.uint8, 4, "every other row and column", 2, 0.0, False, None, None),
    (np.uint8, 4, "channels of a wider array", 2, 0.1, True, None, 4),
    (np.uint8, 3, "flipped both ways", 5, 0.0, False, None, None),
    (np.uint8, 3, "transposed", 25, 0.05, False, None, 3),
    (np.uint8, 0, "contiguous", 2, 0.0, False, None, None),
    (np.uint8, 1, "every other row and column", 1, 0.02, False, None, 5),
    (np.uint8, 2, "contiguous", 5, 0.0, True, None, None),
    (np.uint8, 2, "flipped both ways", 1, 0.0, False, None, None),
    (np.uint8, 3, "contiguous", 1, 0.0, False, HALF, None),
    (np.uint8, 4, "contiguous", 5, 0.0, True, (Fraction(1, 4), Fraction(1, 2)), None),
    (np.uint8, 3, "contiguous", 2, 1.0, False, None, None),
    (np.uint8, 3, "every other row and column", 3, 0.0, False, None, None),
    (np.uint16, 3, "contiguous", 0, 0.0, False, None, None),
    (np.uint16, 3, "contiguous", 1, 0.0, False, None, None),
    (np.uint16, 4, "contiguous", 2, 0.0, True, None, None),
    (np.uint16, 4, "transposed", 5, 0.2, False, None, 4),
    (np.uint16, 0, "flipped both ways", 2, 0.0, False, None, None),
    (np.uint16, 1, "contiguous", 25, 0.0, False, None, None),
    (np.uint16, 2, "every other row and column", 1, 0.01, True, None, 6),
    (np.uint16, 3, "channels of a wider array", 5, 0.0, False, HALF, None),
]


def case_id(case):
    dtype, channels, view, radius, threshold, alpha, downsample, levels = case
    parts = [np.dtype(dtype).name, f"{channels or 'flat'}ch", view.replace(" ", "-"),
             f"r{radius}", f"t{threshold}"]
    if alpha:
        parts.append("alpha")
    if downsample:
        parts.append(f"ds{downsample[0]}x{downsample[1]}".replace("/", "_"))
    if levels:
        parts.append(f"{levels}levels")
    return "-".join(parts)


def make_image(dtype, channels, levels, seed):
    shape = (H, W) if channels == 0 else (H, W, channels)
    return noise(shape, dtype, seed, levels)


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_matches_velliq_render(velliq, tmp_path, case):
    dtype, channels, view, radius, threshold, alpha, downsample, levels = case
    image = make_image(dtype, channels, levels, seed=len(tmp_path.name))
    expected = tool_render(tmp_path, image, radius, threshold, alpha, downsample or None)
    given = VIEWS[view](image)
    assert np.array_equal(given, image)
    before = given.copy()
    result = velliq.render(given, radius=radius, threshold=threshold, alpha=alpha,
                           downsample=downsample or (1, 1))
    assert result.dtype == image.dtype and result.shape == image.shape
    assert np.array_equal(result, expected)
    assert np.array_equal(given, before), "the input was modified"


@pytest.mark.parametrize("vector", [True, False])
def test_vector_permission_changes_no_pixel(velliq, tmp_path, vector):
    image = noise((H, W, 4), np.uint8, seed=3)
    expected = tool_render(tmp_path, image, 3, 0.0, True, vector=vector)
    assert np.array_equal(velliq.render(image, radius=3, alpha=True, vector=vector), expected)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("radius, alpha", [(1, False), (3, True), (12, False)])
@pytest.mark.parametrize("threads", [2, 5, None])
def test_threads_give_the_same_image(velliq, dtype, radius, alpha, threads):
    image = noise((901, 403, 4), dtype, seed=4, levels=7)
    one = velliq.render(image, radius=radius, threshold=0.01, alpha=alpha, threads=1)
    assert np.array_equal(
        velliq.render(image, radius=radius, threshold=0.01, alpha=alpha, threads=threads), one)


@pytest.mark.parametrize("channels", [0, 1, 2, 3, 4])
def test_16bit_samples_the_effect_keeps_come_back_exactly(velliq, channels):
    shape = (H, W) if channels == 0 else (H, W, channels)
    image = noise(shape, np.uint16, seed=5)  # every value 0..65535, not only exact ones
    assert np.array_equal(velliq.render(image, radius=0), image)
    assert np.array_equal(velliq.render(image, radius=3, threshold=1.0), image)


def test_16bit_replaced_samples_are_the_medians_rescaled(velliq):
    # Two levels: every replaced sample is one of the two, converted to the
    # host's range and back with rounding to nearest.
    image = np.full((H, W, 3), 40000, np.uint16)
    image[::3, ::4] = 1  # isolated dots, each replaced by its neighbourhood's median
    result = velliq.render(image, radius=2, precision="host")
    in_host = (40000 * 32768 + 32767) // 65535
    back = (in_host * 65535 + 16384) // 32768
    dots = image == 1
    assert np.all(result[dots] == back)
    assert np.all(result[~dots] == 40000)  # kept: the original, not the rounded value


@pytest.mark.parametrize("channels, radius, alpha", [(3, 2, False), (4, 1, True), (4, 3, False),
                                                    (1, 2, False), (2, 1, True)])
def test_every_16bit_value_converts_as_velliq_render_does(velliq, tmp_path, channels, radius,
                                                          alpha):
    # Each channel holds every value 0..65535, shuffled, in rows of odd width:
    # every sample's way into the host's range, and the way back of the many
    # medians the effect picks, against velliq-render's file rule; also in
    # place (out is the image), where each original must be read before its
    # sample is written.
    rng = np.random.default_rng(11)
    h, w = 241, 273  # 65793 pixels: every value once, and some twice
    planes = [np.concatenate([rng.permutation(65536), rng.integers(0, 65536, h * w - 65536)])
              for _ in range(channels)]
    image = np.stack(planes, -1).astype(np.uint16).reshape(h, w, channels)
    expected = tool_render(tmp_path, image, radius, 0.0, alpha)
    assert np.array_equal(velliq.render(image, radius=radius, alpha=alpha), expected)
    in_place = image.copy()
    assert velliq.render(in_place, radius=radius, alpha=alpha, out=in_place) is in_place
    assert np.array_equal(in_place, expected)


def test_out_is_filled_and_returned(velliq):
    image = noise((H, W, 3), np.uint8, seed=6)
    expected = velliq.render(image, radius=2)
    wide = np.zeros((H, W * 2, 4), np.uint8)
    out = wide[:, ::2, 1:]  # a strided view into a larger array
    assert velliq.render(image, radius=2, out=out) is out
    assert np.array_equal(out, expected)
    assert not wide[:, 1::2].any() and not wide[:, ::2, 0].any(), "wrote outside out"


@pytest.mark.parametrize("overlap", ["same array", "shifted view"])
def test_out_may_share_the_image_memory(velliq, overlap):
    base = noise((H + 1, W, 3), np.uint8, seed=7)
    image = base[:H]
    expected = velliq.render(image.copy(), radius=2)
    out = image if overlap == "same array" else base[1:]
    velliq.render(image, radius=2, out=out)
    assert np.array_equal(out, expected)


@pytest.mark.parametrize("shape, radius", [((1024, 1024, 4), 8), ((37, 41, 3), 2), ((1, 5), 1)])
def test_progress_reports_rows_from_zero_to_the_total(velliq, shape, radius):
    # However fast the render, the first call says 0 rows and the last all.
    calls = []
    image = noise(shape, np.uint16, seed=8)
    velliq.render(image, radius=radius, alpha=True, progress=lambda done, total: calls.append((done, total)))
    rows = shape[0]
    assert calls[0] == (0, rows) and calls[-1] == (rows, rows), calls
    assert calls.count((rows, rows)) == 1, calls
    assert all(total == rows for _, total in calls)
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)


@pytest.mark.parametrize("when", ["at the start", "while it runs"])
@pytest.mark.parametrize("radius", [10, 2])  # the whole frame at once; band by band
def test_an_exception_in_progress_stops_the_render(velliq, when, radius):
    class Stop(Exception):
        pass

    def progress(done, total):
        if when == "at the start" or done > 0:
            raise Stop(done)

    # Large enough to be watched while it renders: a small frame renders on
    # the calling thread, with no progress call between 0 and all rows.
    image = noise((600, 800, 4), np.uint16, seed=9)
    out = np.full_like(image, 7)
    # While it runs: the render waits at row 20 until the stop comes, so a
    # call during the render is sure to come.
    velliq._native.hold_next_render(-1 if when == "at the start" else 20)
    try:
        with pytest.raises(Stop) as stopped:
            velliq.render(image, radius=radius, alpha=True, progress=progress, out=out)
    finally:
        velliq._native.release_hold()
    done, total = velliq._native.last_rows()
    if when == "at the start":
        assert (stopped.value.args[0], done, total) == (0, 0, 600), "a row was rendered"
    else:
        assert 0 < stopped.value.args[0] <= done < total, f"stopped after {done} of {total} rows"
    assert np.all(out == 7), "out was written after the render stopped"
    assert velliq._native.leaked_handles() == 0


def test_info_matches_velliq_info(velliq):
    listing = subprocess.run([VELLIQ_INFO, MODULE], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    info = velliq.info()
    ours = info.listing.splitlines()
    assert ours[1] == "Found:  with the velliq package" and listing[1].startswith("Found:")
    assert ours[:1] + ours[2:] == listing[:1] + listing[2:]
    assert (info.name, info.category, info.version) == ("Velliq", "Noise & Grain", "1.0")
    params = {p.keyword: p for p in info.parameters}
    assert (params["radius"].minimum, params["radius"].maximum, params["radius"].default) == (0, 255, 1)
    assert (params["threshold"].minimum, params["threshold"].maximum) == (0.0, 1.0)
    assert params["alpha"].name == "Operate on Alpha channel" and params["alpha"].default is False
    assert "Radius" in str(info) and listing[0] in str(info)


def test_a_render_inside_progress(velliq):
    # A progress callback may render too; the outer render is not disturbed:
    # the first call comes once the outer render holds its frames, the last
    # before its result is copied out.
    image = noise((150, 160, 4), np.uint16, seed=12)
    inner = noise((50, 60, 4), np.uint16, seed=13)
    expected_outer = velliq.render(image, radius=6, threads=1)
    expected_inner = velliq.render(inner, radius=2, alpha=True)
    seen = []
    result = velliq.render(image, radius=6, threads=1, progress=lambda d, t: seen.append(
        (d, np.array_equal(velliq.render(inner, radius=2, alpha=True), expected_inner))))
    assert seen[0] == (0, True) and seen[-1] == (150, True), seen
    assert all(same for _, same in seen)
    assert np.array_equal(result, expected_outer)


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_every_width_converts_both_ways(velliq, channels, dtype):
    # Packed rows convert four pixels at a time where they can, the rest one
    # by one: radius 0 must give every sample back at every split.
    for width in list(range(1, 12)) + [16, 17, 31]:
        image = noise((3, width, channels), dtype, seed=width)
        assert np.array_equal(velliq.render(image, radius=0), image), f"width {width}"
        strided = np.repeat(image, 2, axis=1)[:, ::2]
        assert np.array_equal(velliq.render(strided, radius=2), velliq.render(image, radius=2))


def test_other_python_threads_run_while_it_renders(velliq):
    # The render waits at a row until another Python thread lets it go on.
    # That thread needs the GIL to see the render waiting and to let it go:
    # were the GIL held during the render, the render would end only when
    # the hold gives up, unseen by the thread.
    import threading
    import time

    image = noise((200, 210, 4), np.uint16, seed=21)
    expected = velliq.render(image, radius=30, alpha=True, threads=1)
    seen = []

    def let_go():
        deadline = time.monotonic() + 60
        while not velliq._native.render_held() and time.monotonic() < deadline:
            time.sleep(0.001)
        seen.append(velliq._native.render_held())
        velliq._native.release_hold()

    velliq._native.hold_next_render(50)
    helper = threading.Thread(target=let_go)
    helper.start()
    try:
        result = velliq.render(image, radius=30, alpha=True, threads=1)
    finally:
        helper.join()
        velliq._native.release_hold()
    assert seen == [True], "no other thread ran while the render was under way"
    assert velliq._native.last_rows() == (200, 200)
    assert np.array_equal(result, expected), "a held render gives the same image"
