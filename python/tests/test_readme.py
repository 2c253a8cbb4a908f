"""The Python examples of the README and of docs/python.md run as written."""

import os
import re
import subprocess
import sys

import pytest

from conftest import MODULE, PACKAGE_DIR, SOURCE


DOCUMENTS = ["README.md", os.path.join("docs", "python.md")]


def python_blocks(name):
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


BLOCKS = [block for name in DOCUMENTS for block in python_blocks(name)]


@pytest.mark.parametrize("name", DOCUMENTS)
def test_the_documents_have_python_examples(name):
    assert len(python_blocks(name)) >= 1, name


@pytest.mark.parametrize("block", range(len(BLOCKS)))
def test_a_readme_example_runs(tmp_path, block):
    # In a folder of its own (the examples write files), with the build
    # tree's package and module, as a user's script.
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, VELLIQ_MODULE=MODULE, PAGER="cat")
    done = subprocess.run([sys.executable, "-c", BLOCKS[block]], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"example {block}:\n{BLOCKS[block]}\n{done.stderr}"
