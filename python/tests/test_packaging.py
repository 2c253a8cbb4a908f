"""The package as a Python user receives it: version, typing, its own module."""

import ast
import inspect
import os
import subprocess
import sys

import pytest

from conftest import BUILD, INSTALLED, SOURCE, VELLIQ_RENDER


def test_version_is_the_tools_release_number(velliq):
    first = subprocess.run([VELLIQ_RENDER, "--version"], check=True, capture_output=True,
                           text=True).stdout.splitlines()[0]
    assert first == f"velliq-render {velliq.__version__}"


def test_the_package_is_typed_and_its_stub_lists_the_binding(velliq):
    folder = os.path.dirname(velliq.__file__)
    assert os.path.isfile(os.path.join(folder, "py.typed"))
    with open(os.path.join(folder, "_native.pyi"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    stubbed = {node.name for node in tree.body
               if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    exported = {name for name, obj in vars(velliq._native).items()
                if not name.startswith("_") and callable(obj)}
    assert exported, "the binding exports nothing"
    assert stubbed == exported
    # Named arguments reach the stub with their names.
    render = next(node for node in tree.body
                  if isinstance(node, ast.FunctionDef) and node.name == "render")
    names = [a.arg for a in render.args.args]
    documented = inspect.getdoc(velliq._native.render).splitlines()[0]
    for name in names:
        assert f"{name}:" in documented


@pytest.mark.skipif(not INSTALLED, reason="only for an installed package (VELLIQ_TEST_INSTALLED=1)")
def test_the_installed_package_carries_its_own_module(velliq):
    folder = os.path.dirname(os.path.abspath(velliq.__file__))
    for tree in (BUILD, os.path.join(SOURCE, "python")):
        assert not folder.startswith(tree + os.sep), f"velliq imported from {tree}"
    env = {k: v for k, v in os.environ.items() if k not in ("VELLIQ_MODULE", "PYTHONPATH")}
    done = subprocess.run([sys.executable, "-c", "import velliq; print(velliq.module_path())"],
                          env=env, capture_output=True, text=True, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == os.path.join(folder, "Velliq.vxx")


@pytest.mark.skipif(not INSTALLED, reason="only for an installed package (VELLIQ_TEST_INSTALLED=1)")
def test_the_installed_package_carries_the_renderer_its_farm_runs(velliq):
    # velliq-farm's workers render every frame through velliq-render: a wheel
    # installed where no velliq-render is on PATH must still have one.
    from velliq import farm

    folder = os.path.dirname(os.path.abspath(velliq.__file__))
    tool = farm.render_tool()
    assert tool == os.path.join(folder, "velliq-render")
    done = subprocess.run([tool, "--version"], capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin"})
    assert done.returncode == 0 and done.stdout.startswith("velliq-render "), done.stderr
