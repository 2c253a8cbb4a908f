"""velliq-farm: velliq-render's sequence command line, on a Dask cluster."""

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import (MODULE, PACKAGE_DIR, VELLIQ_FARM, VELLIQ_RENDER, LocalDaskCluster,
                      noise, read_pam, write_pam)


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    c = LocalDaskCluster(str(tmp_path_factory.mktemp("farm-cluster")), workers=2)
    yield c.client.scheduler.address
    c.close()


def run(args, **kw):
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, VELLIQ_MODULE=MODULE)
    return subprocess.run(args, env=env, capture_output=True, text=True, **kw)


def make_frames(folder, numbers, shape=(40, 50, 3), dtype=np.uint8):
    folder.mkdir(exist_ok=True)
    for f in numbers:
        write_pam(folder / f"plate.{f:04d}.pam", noise(shape, dtype, seed=f))


# Patterns and frame lists as velliq-render takes them.
SEQUENCES = [
    ("plate.%04d.pam", "clean.%04d.pam", "1-5"),
    ("plate.####.pam", "clean_####.pam", "1,3,5-6"),
    ("plate.%04d.pam", "out%%.%d.pam", "8-12x2"),
]


@pytest.mark.parametrize("source, target, frames", SEQUENCES)
def test_same_frames_and_files_as_velliq_render(scheduler, tmp_path, source, target, frames):
    make_frames(tmp_path / "in", range(1, 13))
    args = [str(tmp_path / "in" / source), None, "--frames", frames, "-r", "2", "-t", "0.01"]
    for tool, folder in ((VELLIQ_RENDER, "render"), (VELLIQ_FARM, "farm")):
        (tmp_path / folder).mkdir()
        extra = ["--scheduler", scheduler] if tool == VELLIQ_FARM else []
        done = run([tool] + [a if a else str(tmp_path / folder / target) for a in args] + extra)
        assert done.returncode == 0, done.stderr
    names = sorted(os.listdir(tmp_path / "render"))
    assert names and sorted(os.listdir(tmp_path / "farm")) == names
    for name in names:
        assert np.array_equal(read_pam(tmp_path / "farm" / name), read_pam(tmp_path / "render" / name))


def test_failed_frames_are_listed_with_the_reason(scheduler, tmp_path):
    make_frames(tmp_path, [1, 2, 4])
    (tmp_path / "plate.0005.pam").write_bytes(b"P7\nWIDTH 40\n")  # truncated
    make_frames(tmp_path, [6], shape=(41, 50, 3))                  # another size
    done = run([VELLIQ_FARM, str(tmp_path / "plate.%04d.pam"), str(tmp_path / "out.%04d.pam"),
                "--frames", "1-6", "--scheduler", scheduler, "-q"])
    assert done.returncode == 1
    assert "3 of 6 frames failed" in done.stderr
    failures = done.stderr.split("frames failed:")[1]
    assert "frame 3: missing input file" in failures
    assert "frame 5: " in failures
    assert "frame 6: " in failures and "differs from the first frame's 50x40" in failures
    assert sorted(n for n in os.listdir(tmp_path) if n.startswith("out")) == [
        "out.0001.pam", "out.0002.pam", "out.0004.pam"]


def test_skip_existing_skips_only_outputs_made_so(scheduler, tmp_path):
    make_frames(tmp_path, [1, 2, 3])
    farm = [VELLIQ_FARM, str(tmp_path / "plate.%04d.pam"), str(tmp_path / "out.%04d.pam"),
            "--frames", "1-3", "--scheduler", scheduler, "-r", "2"]
    assert run(farm).returncode == 0
    made = {f: (tmp_path / f"out.000{f}.pam").stat().st_ino for f in (1, 2, 3)}
    (tmp_path / "out.0002.pam").write_bytes(b"truncated")
    write_pam(tmp_path / "plate.0003.pam", noise((40, 50, 3), np.uint8, seed=99))  # a new input
    done = run(farm + ["--skip-existing"])
    assert done.returncode == 0, done.stderr
    assert "frame 1: " in done.stderr and "is up to date" in done.stderr
    assert "frame 2: rendered again: the existing output does not read" in done.stderr
    assert "frame 3: rendered again: the existing output was made from another input" in done.stderr
    assert (tmp_path / "out.0001.pam").stat().st_ino == made[1]
    assert read_pam(tmp_path / "out.0002.pam").shape == (40, 50, 3)
    other = run(farm[:-2] + ["-r", "3", "--skip-existing"])
    assert "frame 1: rendered again: the existing output was made with other settings" in other.stderr


def test_local_cluster_without_a_scheduler(tmp_path):
    make_frames(tmp_path, [1, 2, 3], dtype=np.uint16)
    done = run([VELLIQ_FARM, str(tmp_path / "plate.%04d.pam"), str(tmp_path / "farm.%04d.pam"),
                "--frames", "1-3", "-j", "2", "-r", "3", "-a"])
    assert done.returncode == 0, done.stderr
    run([VELLIQ_RENDER, str(tmp_path / "plate.%04d.pam"), str(tmp_path / "render.%04d.pam"),
         "--frames", "1-3", "-r", "3", "-a"], check=True)
    for f in (1, 2, 3):
        assert np.array_equal(read_pam(tmp_path / f"farm.{f:04d}.pam"),
                              read_pam(tmp_path / f"render.{f:04d}.pam"))


@pytest.mark.parametrize("args, words", [
    (["a.%04d.pam", "b.%04d.pam", "--frames", "5-1"], "range '5-1' ends before it starts"),
    (["a.pam", "b.%04d.pam", "--frames", "1-3"], "INPUT 'a.pam': a sequence needs a frame number"),
    (["a.%04d.pam", "b.%d.%d.pam", "--frames", "1"], "more than one frame number"),
    (["a.%04d.pam", "b.%04d.pam", "--frames", "x"], "expected frame numbers like 1001-1100"),
    (["a.%04d.pam", "b.%04d.pam", "--frames", "1", "-r", "300"], "expected an integer from 0 to 255"),
    (["a.%04d.pam", "b.%04d.pam", "--frames", "1", "-t", "nan"], "expected a fraction from 0 to 1"),
    (["a.%04d.pam", "b.%04d.pam", "--frames", "1", "--downsample", "3/2"], "0 <= N <= D"),
    (["a.%04d.pam", "b.%04d.pam"], "--frames"),
    (["a.%04d.pam", "b.%04d.pam", "--frames", "1", "--bogus"], "unrecognized arguments: --bogus"),
])
def test_usage_errors_exit_2(args, words):
    done = run([VELLIQ_FARM] + args)
    assert done.returncode == 2
    assert words in done.stderr and done.stderr.startswith("velliq-farm: ")


def test_no_scheduler_at_the_address(tmp_path):
    make_frames(tmp_path, [1])
    done = run([VELLIQ_FARM, str(tmp_path / "plate.%04d.pam"), str(tmp_path / "o.%04d.pam"),
                "--frames", "1", "--scheduler", "tcp://127.0.0.1:9"], timeout=120)
    assert done.returncode == 1
    assert "no scheduler at tcp://127.0.0.1:9" in done.stderr


def test_without_dask_distributed_it_says_what_to_install(tmp_path):
    # dask.distributed is only recommended by the package: without it the
    # farm names what is missing instead of a traceback.
    make_frames(tmp_path, [1])
    script = (
        "import builtins, sys\n"
        "real = builtins.__import__\n"
        "def no_distributed(name, *a, **k):\n"
        "    if name.split('.')[0] == 'distributed':\n"
        "        raise ImportError('No module named distributed')\n"
        "    return real(name, *a, **k)\n"
        "builtins.__import__ = no_distributed\n"
        "from velliq import farm\n"
        "sys.argv[0] = 'velliq-farm'\n"
        "sys.exit(farm.main())\n")
    done = run([sys.executable, "-c", script, str(tmp_path / "plate.%04d.pam"),
                str(tmp_path / "o.%04d.pam"), "--frames", "1"], timeout=120)
    assert done.returncode == 1, done.stderr
    assert "needs dask.distributed" in done.stderr and "Traceback" not in done.stderr
    assert not (tmp_path / "o.0001.pam").exists()


def test_help_and_version():
    help_text = run([VELLIQ_FARM, "--help"]).stdout
    for word in ("--scheduler", "--frames", "dask-scheduler", "dask-worker", "Exit status"):
        assert word in help_text
    version = run([VELLIQ_FARM, "--version"])
    assert version.returncode == 0
    assert version.stdout.splitlines()[0] == run([VELLIQ_RENDER, "--version"]).stdout.splitlines()[0].replace("velliq-render", "velliq-farm")


def test_16bit_samples_the_effect_keeps_are_written_as_read(scheduler, tmp_path):
    image = noise((30, 20, 4), np.uint16, seed=3)  # every value 0..65535
    write_pam(tmp_path / "plate.0001.pam", image)
    done = run([VELLIQ_FARM, str(tmp_path / "plate.%04d.pam"), str(tmp_path / "out.%04d.pam"),
                "--frames", "1", "--scheduler", scheduler, "-r", "2", "-t", "1"])
    assert done.returncode == 0, done.stderr
    result = read_pam(tmp_path / "out.0001.pam")
    assert np.array_equal(result, image)


def tiff_fixture(path, kind):
    """A multi-page TIFF (three 20 x 30 RGB pages) or a JPEG-compressed one."""
    Image = pytest.importorskip("PIL.Image")
    rng = np.random.default_rng(7)
    if kind == "pages":
        pages = [Image.fromarray(rng.integers(0, 256, (20, 30, 3), dtype=np.uint8))
                 for _ in range(3)]
        pages[0].save(path, save_all=True, append_images=pages[1:])
    else:
        try:
            Image.fromarray(rng.integers(0, 256, (32, 48, 3), dtype=np.uint8)).save(
                path, compression="jpeg")
        except (OSError, ValueError) as e:
            pytest.skip(f"no JPEG in this libtiff: {e}")


# velliq-render's own rules for files: every page of a multi-page TIFF into a
# TIFF, refused into a one-page format; a JPEG TIFF written losslessly with a
# note; --max-pixels over all pages, the first frame's probe and the render.
FILE_CASES = [
    ("pages", "tif", [], 0, None),
    ("pages", "png", [], 1, "has 3 pages, and png files hold one"),
    ("pages", "tif", ["--max-pixels", "1000"], 1, "the limit is 1000); --max-pixels N raises it"),
    ("pages", "tif", ["--max-pixels", "1800"], 0, None),
    ("jpeg", "tif", [], 0, "written losslessly (Deflate)"),
    ("jpeg", "tif", ["--max-pixels", "1535"], 1, "the limit is 1535); --max-pixels N raises it"),
    ("jpeg", "tif", ["-r", "1"], 0, "note: radius 1 with alpha off"),
]


@pytest.mark.parametrize("kind, ext, extra, status, words", FILE_CASES)
def test_files_render_and_fail_as_in_velliq_render(scheduler, tmp_path, kind, ext, extra,
                                                   status, words):
    tiff_fixture(tmp_path / f"{kind}.0001.tif", kind)
    outputs = {}
    for tool, name in ((VELLIQ_RENDER, "render"), (VELLIQ_FARM, "farm")):
        args = [tool, str(tmp_path / f"{kind}.%04d.tif"), str(tmp_path / f"{name}.%04d.{ext}"),
                "--frames", "1", "-r", "2"] + extra
        done = run(args + (["--scheduler", scheduler] if tool == VELLIQ_FARM else []))
        assert done.returncode == status, done.stderr
        if words:
            assert words in done.stderr, done.stderr
        outputs[name] = tmp_path / f"{name}.0001.{ext}"
        assert outputs[name].exists() == (status == 0)
    if status == 0:
        # The same bytes: every page rendered alike, the same settings recorded.
        assert outputs["farm"].read_bytes() == outputs["render"].read_bytes()
        Image = pytest.importorskip("PIL.Image")
        with Image.open(outputs["farm"]) as made, Image.open(tmp_path / f"{kind}.0001.tif") as given:
            assert made.n_frames == given.n_frames
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".velliq-farm")]
