"""Writes the type stub (.pyi) of a pybind11 extension from its own signatures.

Usage: stubgen.py PACKAGE_DIR MODULE OUT
  imports MODULE (e.g. velliq._native) with PACKAGE_DIR first on sys.path and
  writes its stub to OUT.

pybind11 puts each function's signature, with the argument names and the
types it converts, on the first line of its docstring
("render(image: numpy.ndarray, radius: int, ...) -> object"), and an
overloaded function's signatures as numbered lines after "Overloaded
function.". The stub is made from those at build time, so it always lists
what the binding exports. Debian packages no stub generator for pybind11
modules (pybind11-stubgen and mypy's stubgen are not in bookworm), hence this
short one. Defaults become "..." as in any stub; a signature that is not
valid Python (a C++ type pybind11 could not name) falls back to
"(*args: Any, **kwargs: Any) -> Any".
"""

from __future__ import annotations

import ast
import importlib
import inspect
import re
import sys
from typing import Iterator, List

_SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)(\(.*\))(?: -> (.+))?$")


def _split_params(text: str) -> List[str]:
    """The parameters of '(a: int, b: List[int] = [1, 2])', split at top-level commas."""
    inner = text[1:-1]
    params, depth, start = [], 0, 0
    for i, ch in enumerate(inner):
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            params.append(inner[start:i].strip())
            start = i + 1
    if inner[start:].strip():
        params.append(inner[start:].strip())
    return params


def _stub_signature(name: str, params_text: str, returns: str, method: bool) -> str:
    params = []
    for p in _split_params(params_text):
        head = p.split("=", 1)[0].strip() if "=" in p and not p.startswith("*") else p
        params.append(head + (" = ..." if head != p else ""))
    if method and (not params or params[0].split(":")[0].strip() != "self"):
        params.insert(0, "self")
    elif method:
        params[0] = "self"
    line = f"def {name}({', '.join(params)}) -> {returns or 'None'}: ..."
    try:
        ast.parse(line)
    except SyntaxError:
        first = "self, " if method else ""
        line = f"def {name}({first}*args: Any, **kwargs: Any) -> Any: ..."
    return line


def _signatures(obj, name: str, method: bool = False) -> List[str]:
    doc = inspect.getdoc(obj) or ""
    lines = [line.strip() for line in doc.splitlines()]
    if "Overloaded function." in lines:
        lines = [line for line in lines if re.match(r"^\d+\. ", line)]
    found = []
    for line in lines:
        m = _SIGNATURE.match(line)
        if m and m.group(1) == name:
            found.append(_stub_signature(name, m.group(2), m.group(3) or "", method))
    if len(found) > 1:
        return [f"@overload\n{f}" for f in found]
    if found:
        return found[:1]
    args = "self, *args: Any, **kwargs: Any" if method else "*args: Any, **kwargs: Any"
    return [f"def {name}({args}) -> Any: ..."]


def _is_routine(obj) -> bool:
    return callable(obj) and not inspect.isclass(obj)


def _class_stub(cls) -> Iterator[str]:
    yield f"class {cls.__name__}:"
    body = []
    for name, member in sorted(vars(cls).items()):
        if name.startswith("_") and name != "__init__":
            continue
        if isinstance(member, property):
            body.append(f"    {name}: Any")
        elif _is_routine(member):
            for sig in _signatures(member, name, method=True):
                body.extend("    " + line for line in sig.splitlines())
        elif not name.startswith("_"):
            body.append(f"    {name}: {type(member).__name__}")
    yield from body or ["    ..."]


def stub(module) -> str:
    out = [f'"""Type stub of {module.__name__}, written from its signatures by stubgen.py."""',
           "", "from typing import *", "", "import numpy", "import os", ""]
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_"):
            continue
        if inspect.isclass(obj):
            out.extend(["", *_class_stub(obj), ""])
        elif _is_routine(obj):
            out.extend(_signatures(obj, name))
        elif isinstance(obj, (int, float, str, bool)):
            out.append(f"{name}: {type(obj).__name__}")
    text = "\n".join(out) + "\n"
    ast.parse(text)
    return text


def main() -> int:
    package_dir, module_name, out = sys.argv[1:4]
    sys.path.insert(0, package_dir)
    module = importlib.import_module(module_name)
    text = stub(module)
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    import os
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
