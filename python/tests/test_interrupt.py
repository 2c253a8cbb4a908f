"""Ctrl-C during a render: KeyboardInterrupt at the end of a row, no result.

The render is held at a row (the native module's test hold) until the stop
comes, so it is still running when the interrupt arrives on any machine."""

import _thread
import os
import signal
import threading
import time

import numpy as np
import pytest

from conftest import noise

INTERRUPTS = {
    "interrupt_main": _thread.interrupt_main,
    "SIGINT": lambda: os.kill(os.getpid(), signal.SIGINT),
}

HOLD_ROW = 40


@pytest.fixture(autouse=True)
def ctrl_c_raises():
    """Python's own Ctrl-C handler, whatever the process was started with: a
    process started in the background of a shell begins with SIGINT ignored,
    and then neither interrupt_main nor SIGINT does anything."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def when_held(velliq, action):
    """A thread that runs `action` once a render is held. It can only see that
    while the render runs with the GIL released."""

    def run():
        deadline = time.monotonic() + 60  # a broken hold fails the test, not hangs it
        while not velliq._native.render_held() and time.monotonic() < deadline:
            time.sleep(0.001)
        action()

    t = threading.Thread(target=run)
    t.start()
    return t


# Radius 25 renders the whole frame in one go; radius 2 streams it band by band.
@pytest.mark.parametrize("radius", [25, 2])
@pytest.mark.parametrize("with_progress", [False, True], ids=["no progress", "progress"])
@pytest.mark.parametrize("how", INTERRUPTS)
def test_ctrl_c_stops_a_large_render(velliq, how, with_progress, radius):
    small = noise((40, 50, 3), np.uint8, seed=2)
    small_rendered = velliq.render(small, radius=2)
    # Large enough to be watched while it renders (small frames render on
    # the calling thread and take a Ctrl-C when they end).
    image = noise((600, 800, 4), np.uint16, seed=1)
    out = np.full_like(image, 3)
    calls = []
    velliq._native.hold_next_render(HOLD_ROW)
    deliver = when_held(velliq, INTERRUPTS[how])
    try:
        with pytest.raises(KeyboardInterrupt):
            velliq.render(image, radius=radius, alpha=True, out=out,
                          progress=(lambda d, t: calls.append((d, t))) if with_progress else None)
    finally:
        deliver.join()
        velliq._native.release_hold()
    done, total = velliq._native.last_rows()
    assert HOLD_ROW <= done < total, f"stopped after {done} of {total} rows"
    assert np.all(out == 3), "out was written"
    assert velliq._native.leaked_handles() == 0
    if with_progress:
        assert calls[0] == (0, 600) and (600, 600) not in calls, calls

    # The effect is still sound: the next render is whole and right.
    assert np.array_equal(velliq.render(small, radius=2), small_rendered)
