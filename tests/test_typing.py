"""The stubs shipped with the package describe the installed native modules.

stubtest (scripts/typecheck) compares signatures and constant types; these
tests pin what it does not look at: that the stubs name exactly the runtime
namespace, in its order (besides private classes that only type checkers
see), that each imported name is the very module or object bound at run
time, and that the documentation strings are the runtime's.
"""

import ast
import importlib
import importlib.util
import importlib.resources
import pathlib

import pytest

MODULES = ["korvex_core.utils.safetar", "korvex_core.networking.remote_agent.curriculum"]


def _stub(dotted):
    package, _, leaf = dotted.rpartition(".")
    source = importlib.resources.files(package).joinpath(leaf + ".pyi").read_text(encoding="utf-8")
    return ast.parse(source)


def _stub_namespace(tree):
    """The names a type checker sees exported by the stub, in order, with the
    object each import stands for (None for definitions and annotations).
    Private classes, types for checkers only, are left out."""
    exported = []
    private = {}
    for node in tree.body:
        if isinstance(node, ast.Import):
            for alias in node.names:
                target = importlib.import_module(alias.name)
                if alias.asname == alias.name:
                    exported.append((alias.name, target))
                else:
                    private[alias.asname or alias.name.partition(".")[0]] = target
        elif isinstance(node, ast.ImportFrom):
            module = importlib.import_module(node.module)
            for alias in node.names:
                target = getattr(module, alias.name)
                if alias.asname == alias.name:
                    exported.append((alias.name, target))
                else:
                    private[alias.asname or alias.name] = target
        elif isinstance(node, ast.Assign) and isinstance(node.value, ast.Name):
            (name,) = node.targets
            exported.append((name.id, private[node.value.id]))
        elif isinstance(node, ast.AnnAssign):
            exported.append((node.target.id, None))
        elif isinstance(node, ast.FunctionDef):
            exported.append((node.name, None))
        elif isinstance(node, ast.ClassDef) and node.name.startswith("_"):
            pass
        elif not (isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant)):
            raise AssertionError(f"unexpected statement in stub: {ast.dump(node)}")
    return exported


def _runtime(dotted):
    # A freshly executed module: other tests rebind and restore attributes of
    # the imported one, which moves them to the end of its namespace.
    spec = importlib.util.find_spec(dotted)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("dotted", MODULES)
def test_stub_names_the_runtime_namespace(dotted):
    module = _runtime(dotted)
    exported = _stub_namespace(_stub(dotted))
    runtime_names = [name for name in vars(module) if not name.startswith("__")]
    assert [name for name, _ in exported] == runtime_names
    for name, target in exported:
        if target is not None:
            assert getattr(module, name) is target, name
    for node in _stub(dotted).body:
        if isinstance(node, ast.ClassDef):
            assert not hasattr(module, node.name), f"{node.name} of the stub is bound at run time"


@pytest.mark.parametrize("dotted", MODULES)
def test_stub_docstrings_are_the_runtime_ones(dotted):
    module = _runtime(dotted)
    tree = _stub(dotted)
    assert ast.get_docstring(tree, clean=False) == module.__doc__
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert ast.get_docstring(node, clean=False) == getattr(module, node.name).__doc__, node.name


def test_installed_package_is_typed_and_has_no_sources():
    root = pathlib.Path(str(importlib.resources.files("korvex_core")))
    assert (root / "py.typed").is_file()
    for dotted in MODULES:
        package, _, leaf = dotted.rpartition(".")
        assert (root.parent / package.replace(".", "/") / (leaf + ".pyi")).is_file()
    sources = [p for p in root.rglob("*") if p.suffix in {".cpp", ".hpp", ".h"} or p.name in {"_native", "world_capture.py"}]
    assert sources == []
