"""Renders from many threads at once: each in its own session, each call's
result, progress and errors its own, the same as one after another."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from conftest import noise

THREADS = 8

# shape, dtype, radius, alpha, threads: tiles that render on the calling
# thread and frames large enough to render watched from it, both depths,
# the sorting networks and the histogram kernels.
CASES = [
    ((96, 80, 3), np.uint8, 2, False, 1),
    ((64, 64), np.uint8, 1, False, 1),
    ((70, 90, 4), np.uint8, 6, True, 2),
    ((400, 700, 3), np.uint8, 9, False, 1),
    ((80, 96, 3), np.uint16, 2, False, 1),
    ((90, 70, 4), np.uint16, 4, True, 1),
    ((60, 50, 2), np.uint16, 12, True, 2),
    ((420, 600, 4), np.uint16, 8, True, 2),
]


def case_arrays(seed_base):
    return [noise(shape, dtype, seed=seed_base + i) for i, (shape, dtype, *_) in enumerate(CASES)]


def render_case(velliq, image, case, progress=None, out=None):
    _, _, radius, alpha, threads = case
    return velliq.render(image, radius=radius, alpha=alpha, threads=threads, progress=progress,
                         out=out)


def check_progress(calls, rows):
    assert calls, "progress was never called"
    assert calls[-1] == (rows, rows)
    assert all(total == rows for _, total in calls)
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)


@pytest.mark.parametrize("with_progress", [False, True], ids=["no-progress", "progress"])
def test_renders_at_once_give_the_serial_results(velliq, with_progress):
    images = case_arrays(100)
    expected = [render_case(velliq, im, c) for im, c in zip(images, CASES)]
    assert len(CASES) == THREADS
    # Every render waits, holding its session, until all eight hold theirs:
    # were renders taken one at a time, the first would wait alone until
    # the rendezvous gave up, and the count of renders that gave up says so.
    velliq._native.rendezvous(THREADS, 20000)
    try:
        def one(k):
            calls = []
            progress = (lambda d, t: calls.append((d, t))) if with_progress else None
            return render_case(velliq, images[k], CASES[k], progress), calls

        with ThreadPoolExecutor(THREADS) as pool:
            results = list(pool.map(one, range(THREADS)))
    finally:
        missed = velliq._native.rendezvous(0)
    assert missed == 0, f"{missed} renders waited for others that never came"
    for k, ((result, calls), want) in enumerate(zip(results, expected)):
        assert np.array_equal(result, want), f"case {k} {CASES[k]}"
        if with_progress:
            check_progress(calls, images[k].shape[0])
        else:
            assert calls == []
    assert velliq._native.leaked_handles() == 0


def test_many_calls_from_a_pool_match_serial_calls(velliq):
    # More calls than threads, 8- and 16-bit tiles mixed, into given outs
    # and fresh arrays: no call sees another's frames or settings.
    rng = np.random.default_rng(5)
    jobs = []
    for k in range(96):
        case = CASES[k % len(CASES)]
        shape = (int(rng.integers(20, 90)), int(rng.integers(20, 90))) + case[0][2:]
        jobs.append((noise(shape, case[1], seed=300 + k), case, k % 3 == 0))
    expected = [render_case(velliq, im, c) for im, c, _ in jobs]

    def one(job):
        image, case, into_out = job
        out = np.empty_like(image) if into_out else None
        result = render_case(velliq, image, case, out=out)
        assert result is out or out is None
        return result

    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(one, jobs))
    for k, (result, want) in enumerate(zip(results, expected)):
        assert np.array_equal(result, want), f"job {k}"


@pytest.mark.parametrize("raising", [0, 3, 7], ids=["8-bit tile", "large 8-bit", "large 16-bit"])
def test_an_exception_in_one_calls_progress_leaves_the_others(velliq, raising):
    class Stop(Exception):
        pass

    images = case_arrays(200)
    expected = [render_case(velliq, im, c) for im, c in zip(images, CASES)]
    started = threading.Barrier(THREADS)

    def one(k):
        calls = []
        out = np.full_like(images[k], 7)

        def progress(done, total):
            calls.append((done, total))
            if k == raising:
                raise Stop(done)

        started.wait()
        try:
            render_case(velliq, images[k], CASES[k], progress, out=out)
        except Stop:
            return "stopped", out, calls
        return "done", out, calls

    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(one, range(THREADS)))
    for k, (status, out, calls) in enumerate(results):
        if k == raising:
            assert status == "stopped"
            assert len(calls) == 1, "progress was called again after it raised"
            assert np.all(out == 7), "out was written after the render stopped"
        else:
            assert status == "done"
            assert np.array_equal(out, expected[k]), f"case {k}"
            check_progress(calls, images[k].shape[0])
    assert velliq._native.leaked_handles() == 0


def test_a_failure_stays_with_its_call(velliq):
    # Errors are raised in the call that made them: bad arguments on some
    # threads while the others render.
    image = noise((50, 60, 3), np.uint8, seed=9)
    want = velliq.render(image, radius=3)

    def one(k):
        if k % 2:
            with pytest.raises(ValueError, match="radius"):
                velliq.render(image, radius=300 + k)
            return None
        return velliq.render(image, radius=3, threads=1)

    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(one, range(4 * THREADS)))
    assert all(r is None if k % 2 else np.array_equal(r, want) for k, r in enumerate(results))


def test_close_refuses_while_a_render_runs(velliq):
    # The module stays loaded under a render that holds a session; closed
    # between renders, the next render loads it again.
    import time

    image = noise((60, 70, 4), np.uint16, seed=4)
    want = velliq.render(image, radius=8)
    # The render on the other thread holds its session at the rendezvous
    # until this thread's render comes.
    velliq._native.rendezvous(2, 20000)
    try:
        with ThreadPoolExecutor(1) as pool:
            held = pool.submit(velliq.render, image, radius=8)
            deadline = time.monotonic() + 60
            while velliq._native.sessions()[1] == 0 and time.monotonic() < deadline:
                time.sleep(0.001)
            with pytest.raises(RuntimeError, match="a render is running"):
                velliq._native.close()
            assert velliq._native.is_open()
            assert np.array_equal(velliq.render(image, radius=8), want)
            assert np.array_equal(held.result(), want)
    finally:
        missed = velliq._native.rendezvous(0)
    assert missed == 0
    velliq._native.close()
    assert not velliq._native.is_open()
    assert np.array_equal(velliq.render(image, radius=8), want)


@pytest.mark.parametrize("dtype, radius", [(np.uint8, 2), (np.uint8, 6), (np.uint16, 3)])
def test_a_refused_tile_on_another_thread_leaves_out_as_it_was(velliq, dtype, radius):
    # Off the main thread a tile's result goes into `out` as it renders:
    # still only once the render has succeeded.
    image = noise((40, 50, 3), dtype, seed=radius)
    want = velliq.render(image, radius=radius)
    out = np.full_like(image, 9)

    def refused():
        velliq._native.refuse_memory(True)
        try:
            with pytest.raises(MemoryError, match="refused"):
                velliq.render(image, radius=radius, out=out)
        finally:
            velliq._native.refuse_memory(False)
        return velliq.render(image, radius=radius, out=np.empty_like(image))

    with ThreadPoolExecutor(1) as pool:
        again = pool.submit(refused).result()
    assert np.all(out == 9), "out was written"
    assert np.array_equal(again, want)
    assert velliq._native.leaked_handles() == 0
