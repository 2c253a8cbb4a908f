"""A real cluster on this machine: a scheduler, two workers, one killed mid-run."""

import os
import signal
import subprocess

import numpy as np
import pytest

from conftest import VELLIQ_RENDER, LocalDaskCluster, noise, read_pam, write_pam

FRAMES = 24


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

    finished = []

    def on_frame(result):
        finished.append(result)
        if len(finished) == 4:  # both workers busy: one dies in the middle of a frame
            os.kill(cluster.workers[0].pid, signal.SIGKILL)

    results = velliq.dask.render_frames(inputs, outputs, client=cluster.client,
                                        on_frame=on_frame, **params)
    assert cluster.workers[0].wait(timeout=10) == -signal.SIGKILL
    assert [r.status for r in results] == ["done"] * FRAMES, [r.error for r in results]
    assert len(cluster.client.scheduler_info()["workers"]) == 1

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
