"""Ctrl-C during a render: KeyboardInterrupt at the end of a row, no result."""

import _thread
import os
import signal
import threading

import numpy as np
import pytest

from conftest import noise

INTERRUPTS = {
    "interrupt_main": _thread.interrupt_main,
    "SIGINT": lambda: os.kill(os.getpid(), signal.SIGINT),
}


@pytest.mark.parametrize("how", INTERRUPTS)
def test_ctrl_c_stops_a_large_render(velliq, how):
    small = noise((40, 50, 3), np.uint8, seed=2)
    small_rendered = velliq.render(small, radius=2)
    image = noise((2160, 3840, 4), np.uint16, seed=1)
    out = np.full_like(image, 3)
    started = threading.Event()

    def progress(done, total):
        if not started.is_set():
            started.set()
            threading.Thread(target=INTERRUPTS[how]).start()

    with pytest.raises(KeyboardInterrupt):
        velliq.render(image, radius=25, alpha=True, progress=progress, out=out)
    done, total = velliq._native.last_rows()
    assert 0 < done < total, f"stopped after {done} of {total} rows"
    assert np.all(out == 3), "out was written"
    assert velliq._native.leaked_handles() == 0

    # The effect is still sound: the next render is whole and right.
    assert np.array_equal(velliq.render(small, radius=2), small_rendered)
