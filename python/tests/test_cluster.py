"""A real cluster on this machine: a scheduler, two workers, one killed mid-run."""

import functools
import os
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

from conftest import VELLIQ_RENDER, LocalDaskCluster, noise, read_pam, write_pam

FRAMES = 24

# Run on one worker: from then on each frame it takes is rendered and written
# into its scratch folder, then the worker says so in the marker file and
# waits there for ever, as a worker caught in the middle of a frame. Run as
# source (exec), since the worker cannot import this test file.
STALL_AFTER_WRITING = """
import threading
import velliq.dask

real = velliq.dask._native


class Stalling:
    def __getattr__(self, name):
        return getattr(real, name)

    def render_file(self, *args):
        done = real.render_file(*args)
        open(MARKER, "w").close()
        threading.Event().wait()
        return done


velliq.dask._native = Stalling()
"""


@pytest.fixture
def cluster(tmp_path):
    c = LocalDaskCluster(str(tmp_path / "cluster"), workers=2)
    yield c
    c.close()


def test_all_frames_survive_a_lost_worker(velliq, cluster, tmp_path):
    import velliq.dask
    frames = tmp_path / "frames"
    frames.mkdir()
    for f in range(1, FRAMES + 1):
        write_pam(frames / f"in.{f:04d}.pam", noise((600, 700, 4), np.uint16, seed=f, levels=9))
    inputs = [str(frames / f"in.{f:04d}.pam") for f in range(1, FRAMES + 1)]
    outputs = [str(frames / f"out.{f:04d}.pam") for f in range(1, FRAMES + 1)]
    params = dict(radius=6, threshold=0.05, alpha=True)

    # Worker 0 stalls in its first frame, its output written to scratch but
    # not yet moved into place; it is killed exactly then.
    marker = str(tmp_path / "stalled")
    workers = cluster.client.scheduler_info()["workers"]
    first = next(a for a, w in workers.items() if w["name"] == "worker0")
    cluster.client.run(functools.partial(exec, STALL_AFTER_WRITING, {"MARKER": marker}),
                       workers=[first])

    def kill_when_stalled():
        deadline = time.monotonic() + 300  # a worker that never stalls fails the test below
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(cluster.workers[0].pid, signal.SIGKILL)

    killer = threading.Thread(target=kill_when_stalled)
    killer.start()
    try:
        results = velliq.dask.render_frames(inputs, outputs, client=cluster.client, **params)
    finally:
        killer.join()
    assert os.path.exists(marker), "worker 0 rendered no frame"
    assert cluster.workers[0].wait(timeout=10) == -signal.SIGKILL
    assert [r.status for r in results] == ["done"] * FRAMES, [r.error for r in results]
    assert len(cluster.client.scheduler_info()["workers"]) == 1
    assert all(r.worker == results[0].worker for r in results), "a frame came from the lost worker"

    reference = tmp_path / "reference"
    reference.mkdir()
    subprocess.run([VELLIQ_RENDER, str(frames / "in.%04d.pam"), str(reference / "out.%04d.pam"),
                    "--frames", f"1-{FRAMES}", "-j", "2", "-r", "6", "-t", "0.05", "-a", "-q"],
                   check=True)
    for f in range(1, FRAMES + 1):
        name = f"out.{f:04d}.pam"
        assert np.array_equal(read_pam(frames / name), read_pam(reference / name)), name
    # Nothing but the inputs and the complete outputs: no partial file, no scratch.
    assert sorted(os.listdir(frames)) == sorted(
        [f"in.{f:04d}.pam" for f in range(1, FRAMES + 1)] + [f"out.{f:04d}.pam" for f in range(1, FRAMES + 1)])
