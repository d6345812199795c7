"""Fuzz target: curriculum.check_curriculum and sanitize_curriculum.

Inputs are curriculum dicts (and dict subclasses, a dict whose get answers
differently, a dict that contains itself) with threshold and other keys, and
values of many types (bools, ints of any size, int and float subclasses, NaN,
infinities, texts, containers), or None or another object.  Invariants: the
same verdict as the checks written out in curriculum_model (the thresholds
kept, their order and types, a valid float rate kept as the same object, the
window kept as the input's object, the issue texts in order); the input is
left unchanged and never returned; sanitize_curriculum returns the same dict
and logs exactly one warning per issue; no exception for bad content.
"""

import atheris

with atheris.instrument_imports(include=["curriculum_model", "fuzz_support"]):
    import curriculum_model as model
    import fuzz_support

from korvex_core.networking.remote_agent import curriculum


def check_one(raw):
    before = model.frozen(raw)
    result, error = model.outcome(curriculum.check_curriculum, raw)
    expected, expected_error = model.outcome(model.check, raw, curriculum.CURRICULUM_KEYS)
    model.same_exception(error, expected_error)
    assert model.frozen(raw) == before, "input changed"
    if error is not None:
        return
    assert type(result) is tuple and len(result) == 2, result
    kept, issues = result
    assert type(kept) is dict and kept is not raw
    assert type(issues) is list and issues == expected[1], (issues, expected[1])
    assert all(type(issue) is str for issue in issues)
    model.same_value(kept, expected[0])
    if model.RATE in kept and type(raw.get(model.RATE)) is float:
        assert kept[model.RATE] is raw.get(model.RATE), "a float rate is not kept as itself"
    if model.WINDOW in kept:
        assert kept[model.WINDOW] is raw.get(model.WINDOW), "the window is not kept as itself"

    sanitized, error, recorder = model.logged_outcome(curriculum.sanitize_curriculum, raw)
    assert error is None, repr(error)
    assert type(sanitized) is dict and sanitized is not raw
    model.same_value(sanitized, expected[0])
    model.same_calls(recorder.calls, [((model.CHECK_FORMAT, issue), {}) for issue in expected[1]])


def test_one_input(data):
    check_one(model.any_input(atheris.FuzzedDataProvider(data)))


if __name__ == "__main__":
    fuzz_support.run(test_one_input)
