import gc
import os
import importlib.util
import sys

import pytest

from passthrough import python_paths


def _allocated_blocks():
    gc.collect()
    return sys.getallocatedblocks()


def _leak_check(func, rounds=2000, warmup=200):
    """Fail when calling ``func`` keeps memory blocks alive.

    A reference leaked on any path of ``func`` keeps at least one block per
    call, so after ``rounds`` calls the count has grown by ``rounds`` or more;
    a steady path stays within a few blocks (caches of the interpreter).
    """
    for _ in range(warmup):
        func()
    before = _allocated_blocks()
    for _ in range(rounds):
        func()
    grown = _allocated_blocks() - before
    assert grown < rounds // 20, f"{grown} blocks kept after {rounds} calls"


@pytest.fixture
def leak_check():
    return _leak_check


@pytest.fixture
def child_env():
    """The environment for a child interpreter: this one's, so that a
    sanitizer run preloads its runtimes there too, without the leak check at
    exit (the interpreter's own allocations outlive it; memory errors still
    end the child)."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


@pytest.fixture
def fresh_module():
    """Executes a new module object from the installed module's spec."""

    def make(name):
        spec = importlib.util.find_spec(name)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    return make


def pytest_addoption(parser):
    parser.addoption(
        "--python-paths",
        action="store_true",
        help="run with the path functions wrapped in pass-throughs, so extraction calls them at the Python level",
    )


# The tests that exercise extraction's path functions: the only ones run
# again with those functions at the Python level.
PATH_TESTS = {"test_extract", "test_extract_paths", "test_extract_attacks", "test_concurrency"}


def pytest_report_header(config):
    if config.getoption("--python-paths"):
        return "path functions: called at the Python level (--python-paths; extraction tests only)"
    return "path functions: native"


def pytest_collection_modifyitems(config, items):
    if not config.getoption("--python-paths"):
        return
    kept = [item for item in items if item.module.__name__.rpartition(".")[2] in PATH_TESTS]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


@pytest.fixture(autouse=True, scope="session")
def _path_functions(request):
    if not request.config.getoption("--python-paths"):
        yield
        return
    with python_paths():
        yield
