"""velliq-farm on a cluster started elsewhere: paths from the folder it
starts in, outputs written only where velliq-render writes them, and stops."""

import os
import signal
import subprocess
import time

import numpy as np
import pytest

from conftest import MODULE, PACKAGE_DIR, VELLIQ_FARM, noise, read_pam, write_pam

ENV = dict(os.environ, PYTHONPATH=PACKAGE_DIR, VELLIQ_MODULE=MODULE)


class ClusterElsewhere:
    """dask-scheduler and two dask-worker processes on 127.0.0.1, started in
    a folder of their own (not the one velliq-farm runs in)."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.file = os.path.join(folder, "scheduler.json")
        self.procs = []
        self.procs.append(subprocess.Popen(
            ["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", self.file], cwd=folder, env=ENV,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # Bounded start-up: the scheduler writes its file once it listens.
        deadline = time.monotonic() + 60
        while not os.path.exists(self.file):
            assert time.monotonic() < deadline and self.procs[0].poll() is None, \
                "dask-scheduler did not start"
            time.sleep(0.05)
        for i in range(2):
            self.procs.append(subprocess.Popen(
                ["dask-worker", "--scheduler-file", self.file, "--nthreads", "1", "--no-nanny",
                 "--host", "127.0.0.1", "--no-dashboard", "--local-directory",
                 os.path.join(folder, f"w{i}")], cwd=folder, env=ENV,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        import distributed
        self.client = distributed.Client(scheduler_file=self.file, timeout="60s")
        self.client.wait_for_workers(2, timeout=60)
        self.address = self.client.scheduler.address

    def close(self):
        self.client.close()
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture(scope="module")
def elsewhere(tmp_path_factory):
    c = ClusterElsewhere(str(tmp_path_factory.mktemp("elsewhere")))
    yield c
    c.close()


def farm(args, cwd, **kw):
    return subprocess.run([VELLIQ_FARM] + args, cwd=cwd, env=ENV, capture_output=True,
                          text=True, timeout=300, **kw)


def frames(folder, numbers, name="in.{:d}.pam"):
    for f in numbers:
        write_pam(folder / name.format(f), noise((12, 16, 3), np.uint8, seed=f))


def test_relative_paths_from_the_folder_it_starts_in(elsewhere, tmp_path):
    frames(tmp_path, range(1, 5))
    (tmp_path / "out").mkdir()
    done = farm(["in.%d.pam", "out/o.%d.pam", "--frames", "1-4", "--scheduler",
                 elsewhere.address, "-r", "2", "--jobs", "3"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "note: --jobs 3 sets the workers of a local cluster" in done.stderr
    assert sorted(os.listdir(tmp_path / "out")) == [f"o.{f}.pam" for f in range(1, 5)]
    assert not os.path.exists(os.path.join(elsewhere.folder, "out"))
    # Resume from the same folder: everything is up to date.
    again = farm(["in.%d.pam", "out/o.%d.pam", "--frames", "1-4", "--scheduler",
                  elsewhere.address, "-r", "2", "--skip-existing"], cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert again.stderr.count("is up to date") == 4, again.stderr


@pytest.mark.parametrize("output, frame_list, extra, words", [
    ("in.%d.pam", "1-2", [], "is the same file as INPUT"),
    ("in.1%d.pam", "1-2", [], "is frame 11 of INPUT 'in.%d.pam'"),
    ("in.1%d.pam", "1,2,11,12", ["--overwrite-input"], "is the input of frame 11"),
    ("./sub/../in.%d.pam", "1-2", [], "is the same file as INPUT"),
    ("link.%d.pam", "1-2", [], "'link.1.pam' is the input of frame 2"),
])
def test_outputs_over_inputs_are_refused(tmp_path, output, frame_list, extra, words):
    frames(tmp_path, [1, 2, 11, 12])
    (tmp_path / "sub").mkdir()
    os.symlink("in.2.pam", tmp_path / "link.1.pam")
    before = {n: (tmp_path / n).read_bytes() for n in os.listdir(tmp_path) if n.endswith(".pam")}
    done = farm(["in.%d.pam", output, "--frames", frame_list] + extra, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert words in done.stderr
    for name, data in before.items():
        assert (tmp_path / name).read_bytes() == data, name


def test_outputs_are_written_as_velliq_render_writes_them(elsewhere, tmp_path):
    frames(tmp_path, [1, 2])
    target = tmp_path / "target.pam"
    target.write_bytes(b"old")
    os.symlink("target.pam", tmp_path / "o.1.pam")      # a link: its target is written
    done = farm(["in.%d.pam", "o.%d.pam", "--frames", "1-2", "--scheduler", elsewhere.address],
                cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert os.path.islink(tmp_path / "o.1.pam")
    assert read_pam(target).shape == (12, 16, 3)
    missing = farm(["in.%d.pam", "nowhere/o.%d.pam", "--frames", "1-2", "--scheduler",
                    elsewhere.address], cwd=tmp_path)
    assert missing.returncode == 1
    assert "its folder" in missing.stderr and "does not exist" in missing.stderr
    assert not (tmp_path / "nowhere").exists()
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_stop_signals_exit_128_plus_the_signal(elsewhere, tmp_path, signum):
    # Frame 2's input is a FIFO nothing writes to: its velliq-render waits
    # there until stopped, so the stop comes while a frame is in flight on
    # every machine, however fast.
    frames(tmp_path, [1])
    os.mkfifo(tmp_path / "in.2.pam")
    proc = subprocess.Popen([VELLIQ_FARM, "in.%d.pam", "o.%d.pam", "--frames", "1-2",
                             "--scheduler", elsewhere.address], cwd=tmp_path, env=ENV,
                            stderr=subprocess.PIPE, text=True)
    seen = ""
    while "frame 1: o.1.pam" not in seen:
        line = proc.stderr.readline()
        assert line, seen
        seen += line
    proc.send_signal(signum)
    rest = proc.stderr.read()
    assert proc.wait(timeout=120) == 128 + signum, seen + rest
    assert f"interrupted ({signal.Signals(signum).name})" in rest
    assert sorted(os.listdir(tmp_path)) == ["in.1.pam", "in.2.pam", "o.1.pam"]


def test_a_lost_scheduler_is_said_once(tmp_path):
    cluster = ClusterElsewhere(str(tmp_path / "cluster"))
    try:
        work = tmp_path / "work"
        work.mkdir()
        frames(work, [1])
        for f in range(2, 6):
            os.mkfifo(work / f"in.{f}.pam")  # in flight until the scheduler is gone
        proc = subprocess.Popen([VELLIQ_FARM, "in.%d.pam", "o.%d.pam", "--frames", "1-5",
                                 "--scheduler", cluster.address], cwd=work, env=ENV,
                                stderr=subprocess.PIPE, text=True)
        seen = ""
        while "frame 1: o.1.pam" not in seen:
            line = proc.stderr.readline()
            assert line, seen
            seen += line
        cluster.procs[0].kill()
        rest = proc.stderr.read()
        assert proc.wait(timeout=240) == 1, seen + rest
        assert rest.count("lost the scheduler at") == 1, rest
        assert "CancelledError" not in rest
        assert len(rest.strip().splitlines()) == 1, rest
    finally:
        cluster.close()
