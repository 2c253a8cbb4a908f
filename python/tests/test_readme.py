"""The README's Python examples run as written."""

import os
import re
import subprocess
import sys

import pytest

from conftest import MODULE, PACKAGE_DIR, SOURCE


def readme_python_blocks():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


BLOCKS = readme_python_blocks()


def test_the_readme_has_python_examples():
    assert len(BLOCKS) >= 2


@pytest.mark.parametrize("block", range(len(BLOCKS)))
def test_a_readme_example_runs(tmp_path, block):
    # In a folder of its own (the examples write files), with the build
    # tree's package and module, as a user's script.
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, VELLIQ_MODULE=MODULE, PAGER="cat")
    done = subprocess.run([sys.executable, "-c", BLOCKS[block]], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"example {block}:\n{BLOCKS[block]}\n{done.stderr}"
