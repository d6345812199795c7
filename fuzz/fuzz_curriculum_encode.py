"""Fuzz target: curriculum.encode_curriculum_metadata.

Inputs are curriculum dicts with keys and values of many types (including
keys that JSON cannot carry, sets, bytes, NaN, a dict that contains itself,
nesting deeper than the recursion limit), dict subclasses, empty dicts, None,
dicts encoded around the longest value sent, and other objects.  Invariants:
the same result as json.dumps gives (None for a non-dict, an empty dict, an
encoding error or a text longer than 4,096 bytes, else the new pair of the
key and the text), exactly one warning with the caller's dict and an
exception like json.dumps' for an encoding error, or with the text's length
and the limit for a text too long, the same exception type when one passes
through, and decoding the pair gives back what json.loads reads from the
text.
"""

import json

import atheris

with atheris.instrument_imports(include=["curriculum_model", "fuzz_support"]):
    import curriculum_model as model
    import fuzz_support

from korvex_core.networking.remote_agent import curriculum


def test_one_input(data):
    raw = model.any_input(atheris.FuzzedDataProvider(data))
    key = curriculum.CURRICULUM_METADATA_KEY
    before = model.frozen(raw)
    result, error, native_log = model.logged_outcome(curriculum.encode_curriculum_metadata, raw)
    expected_log = model.Recorder()
    expected, expected_error = model.outcome(model.encode, raw, key, expected_log)
    model.same_exception(error, expected_error, exact_args=not isinstance(expected_error, RecursionError))
    assert model.frozen(raw) == before, "input changed"
    model.same_calls(native_log.calls, expected_log.calls)
    if error is not None:
        return
    model.same_value(result, expected)
    if result is not None:
        assert result[0] is key or result[0] == key
        assert result[1].isascii() and result[1].isprintable(), result[1]
        decoded = curriculum.decode_curriculum_metadata([result])
        model.same_value(decoded, json.loads(result[1]))


if __name__ == "__main__":
    fuzz_support.run(test_one_input)
