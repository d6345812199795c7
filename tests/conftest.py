import gc
import os
import importlib.util
import signal
import sys

import pytest

# The signal tests need SIGINT to raise KeyboardInterrupt here and in the
# interpreters they start; a shell without job control starts a background
# job with SIGINT ignored, which a child inherits.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The run of tests/test_without_openat2.py's child: a kernel without openat2.
if os.environ.get("KORVEX_TEST_NO_OPENAT2") == "1":
    import no_openat2

    no_openat2.forbid_openat2()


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
    # A quarter: a busy machine's interpreter keeps a few dozen blocks more in its own caches (seen: 103
    # after 1000 calls), while a leak on the path keeps one at least per call.
    assert grown < rounds // 4, f"{grown} blocks kept after {rounds} calls"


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


# The extraction tests: each runs through both engines.  The reference
# engine is forced as any caller would force it, by rebinding a module
# attribute (``_parts`` to a pass-through of itself); every call made under
# it must then announce the reference engine.
ENGINE_TESTS = {
    "test_extract",
    "test_extract_paths",
    "test_extract_attacks",
    "test_concurrency",
    "test_header_guard",
    "test_resources",
}
ENGINE_EVENT = "korvex_core.utils.safetar.engine"
# Counts only: the hook keeps nothing per call (the leak checks count blocks).
_engine_counts = {"native": 0, "reference": 0}


def _on_audit(event, args):
    if event == ENGINE_EVENT:
        _engine_counts[args[0]] += 1


sys.addaudithook(_on_audit)


@pytest.fixture
def engines_seen():
    """How many extraction calls ran each engine since the test began."""
    start = dict(_engine_counts)
    return lambda: {name: count - start[name] for name, count in _engine_counts.items()}


def pytest_generate_tests(metafunc):
    if metafunc.module.__name__.rpartition(".")[2] in ENGINE_TESTS and "engine" not in metafunc.fixturenames:
        metafunc.fixturenames.append("engine")
    if "engine" in metafunc.fixturenames:
        # A test whose calls in the caller's world do not all reach the
        # native engine (it changes the world, gives archives the engine
        # declines, or extracts in a child process) is labelled for that
        # world, "standard", not for the native engine.
        standard = metafunc.definition.get_closest_marker("standard_world") is not None
        metafunc.parametrize("engine", ["native", "reference"], indirect=True,
                             ids=["standard" if standard else "native", "reference"])


@pytest.fixture(autouse=True)
def _each_engine(request):
    """In the extraction tests, the engine of the test's parameter is in force."""
    callspec = getattr(request.node, "callspec", None)
    if callspec is not None and "engine" in callspec.params:
        request.getfixturevalue("engine")


@pytest.fixture
def engine(request, monkeypatch):
    """Which engine the test's extractions run through.

    Under the label "native", every extraction of the test must announce the
    native engine, and at least one must run; under "reference", none may
    run the native engine.
    """
    if request.param == "native":
        start = dict(_engine_counts)
        yield "native"
        if request.node.get_closest_marker("standard_world") is None:
            seen = {name: count - start[name] for name, count in _engine_counts.items()}
            assert seen["native"] > 0 and seen["reference"] == 0, f"labelled native, but the engines ran {seen}"
        return
    import korvex_core.utils.safetar as safetar

    own = safetar._parts

    def _parts(name):
        return own(name)

    monkeypatch.setattr(safetar, "_parts", _parts)
    native = _engine_counts["native"]
    yield "reference"
    assert _engine_counts["native"] == native, "an extraction ran the native engine"
