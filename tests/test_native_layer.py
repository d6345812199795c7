"""The module functions are the interpreter's own functions, the native
callables behind them are safe against hostile inputs and callbacks, and
the modules load in isolated interpreters."""

import gc
import inspect
import subprocess
import sys
import textwrap
import types

import pytest
from hypothesis import given, settings, strategies as st

import korvex_core.networking.remote_agent.curriculum as curriculum
import korvex_core.utils.safetar as safetar

FUNCTIONS = [
    (safetar, "extract_tar_gz_safely"),
    (safetar, "_parts"),
    (curriculum, "encode_curriculum_metadata"),
    (curriculum, "decode_curriculum_metadata"),
    (curriculum, "check_curriculum"),
    (curriculum, "sanitize_curriculum"),
]


@pytest.mark.parametrize("module, name", FUNCTIONS, ids=lambda value: getattr(value, "__name__", value))
def test_every_function_is_a_python_function(module, name):
    f = getattr(module, name)
    assert type(f) is types.FunctionType
    assert f.__globals__ is vars(module)
    assert f.__code__.co_qualname == name if sys.version_info >= (3, 11) else True
    # The native callable sits in the closure, not in the namespace.
    (cell,) = f.__closure__
    assert cell.cell_contents not in vars(module).values()
    assert f"def {name}(" in inspect.getsource(f)


@pytest.mark.parametrize("module, name", FUNCTIONS, ids=lambda value: getattr(value, "__name__", value))
def test_native_callable_checks_its_argument_count(module, name):
    (cell,) = getattr(module, name).__closure__
    with pytest.raises(TypeError, match="arguments"):
        cell.cell_contents()


@pytest.mark.skipif(sys.version_info < (3, 14), reason="lazy annotations are new in 3.14")
def test_lazy_annotations_are_the_strings():
    import annotationlib

    f = safetar.extract_tar_gz_safely
    assert annotationlib.get_annotations(f, format=annotationlib.Format.FORWARDREF) == f.__annotations__


def run_isolated(script, env):
    """Runs `script` in a fresh interpreter with the debug allocator, which
    turns a use of freed memory into a crash (under a sanitizer, whatever
    allocator its run chose)."""
    env = {"PYTHONMALLOC": "debug", **env}
    return subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(script)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


CRASHES = {
    # A __kwdefaults__ key whose comparison rebinds __defaults__ while the
    # call is being bound.
    "kwdefaults key rebinds defaults": """
        import korvex_core.utils.safetar as safetar
        f = safetar.extract_tar_gz_safely
        class Key(str):
            def __eq__(self, other):
                f.__defaults__ = None
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        for i in range(50):
            f.__defaults__ = (bytes(bytearray(100 + i)), "/nonexistent/" + "x" * (50 + i))
            f.__kwdefaults__ = {Key("strip_top_level"): False, "max_bytes": None}
            try:
                f()
            except Exception:
                pass
    """,
    # A finaliser run by a collection during the check replaces the values
    # of the dict being checked.
    "collection during check replaces values": """
        import gc
        import korvex_core.networking.remote_agent.curriculum as curriculum
        raw = {}
        class Replacer:
            def __del__(self):
                raw["scenario_success_rate"] = [object()] * 3
                raw["scenario_success_window"] = [object()] * 3
        gc.set_threshold(1, 1, 1)
        for _ in range(300):
            raw.clear()
            raw.update(scenario_success_rate=[0.5], scenario_success_window=[5], extra=[1])
            cycle = [Replacer()]
            cycle.append(cycle)
            del cycle
            curriculum.check_curriculum(raw)
    """,
}


@pytest.mark.parametrize("script", CRASHES.values(), ids=CRASHES.keys())
def test_hostile_callbacks_do_not_crash(script, child_env):
    result = run_isolated(script, child_env)
    assert result.returncode == 0, result.stderr[-2000:]


class Meddler:
    """A key or value whose special methods change the container it is in
    while the call is walking it."""

    def __init__(self, target, action, text):
        self.target = target
        self.action = action
        self.text = text

    def meddle(self):
        action, self.action = self.action, "none"  # once each, so meddling never recurses
        if action == "clear":
            self.target.clear()
        elif action == "grow":
            self.target[Meddler(self.target, "none", "x" * 3)] = 1
        elif action == "replace":
            for key in list(self.target):
                self.target[key] = object()
        elif action == "collect":
            gc.collect()

    def __eq__(self, other):
        self.meddle()
        return self.text == other

    def __hash__(self):
        return hash(self.text)

    def __repr__(self):
        self.meddle()
        return f"Meddler({self.text!r})"

    def __del__(self):
        self.action = "none"


ACTIONS = st.sampled_from(["clear", "grow", "replace", "collect", "none"])
TEXTS = st.sampled_from(["scenario_success_rate", "scenario_success_window", "korvex-curriculum", "x"])


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(ACTIONS, TEXTS, ACTIONS, TEXTS), max_size=5))
def test_callbacks_that_mutate_the_input_only_raise(spec):
    raw = {}
    meddlers = []
    for key_action, key_text, value_action, value_text in spec:
        key, value = Meddler(raw, "none", key_text), Meddler(raw, "none", value_text)
        raw[key] = value
        meddlers += [(key, key_action), (value, value_action)]
    metadata = [(Meddler(raw, a, t), Meddler(raw, b, u)) for a, t, b, u in spec]
    for meddler, action in meddlers:
        meddler.action = action
    logger = curriculum.logger
    curriculum.logger = types.SimpleNamespace(warning=lambda *args: None)
    try:
        for call, argument in [
            (curriculum.check_curriculum, raw),
            (curriculum.sanitize_curriculum, raw),
            (curriculum.encode_curriculum_metadata, raw),
            (curriculum.decode_curriculum_metadata, metadata),
        ]:
            try:
                call(argument)
            except (RuntimeError, TypeError, ValueError, RecursionError):
                pass
    finally:
        curriculum.logger = logger


ISOLATED = """
import sys
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    interp = interpreters.create()
    run = lambda code: interpreters.run_string(interp, code)
else:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create(isolated=True)
    run = lambda code: interpreters.run_string(interp, code)
failure = run('''
import korvex_core.utils.safetar as safetar
import korvex_core.networking.remote_agent.curriculum as curriculum
assert safetar._parts("a/b") == ("a", "b")
assert curriculum.check_curriculum({"scenario_success_window": 3}) == ({"scenario_success_window": 3}, [])
''')
assert failure is None, failure
interpreters.destroy(interp)
print("ok")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="per-interpreter GIL is new in 3.12")
def test_modules_load_in_an_interpreter_with_its_own_gil(child_env):
    result = subprocess.run(
        [sys.executable, "-c", ISOLATED], env=child_env, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-2000:]
