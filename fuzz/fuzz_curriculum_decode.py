"""Fuzz target: curriculum.decode_curriculum_metadata on structured metadata.

Metadata is None, or a list, tuple, one-shot iterator or dict of entries, or
an object that cannot be iterated.  Entries are (key, value) pairs as tuples
or lists, and malformed ones (None, one or three items, texts of one or two
characters, numbers); keys are the curriculum key, near misses (letter case,
bytes) and other texts; values are JSON texts of generated objects, arrays
and scalars, arbitrary texts, UTF-8 or invalid bytes, None and other objects.
Invariants: the same result as the decoder written out in curriculum_model
(types and values throughout, NaN included), the same warnings with the same
arguments, and the same exception type when one passes through; a value
nested to within a few levels of the recursion limit may instead agree with
the model called those few levels deeper (see NEAR_LIMIT).
"""

import json

import atheris

with atheris.instrument_imports(include=["curriculum_model", "fuzz_support"]):
    import curriculum_model as model
    import fuzz_support

from korvex_core.networking.remote_agent import curriculum


def json_text(provider):
    data = model.value(provider)
    try:
        text = json.dumps(data)
    except (TypeError, ValueError, RecursionError):
        text = "{}"
    if provider.ConsumeIntInRange(0, 4) == 0:
        text = text[: provider.ConsumeIntInRange(0, len(text))] + provider.ConsumeUnicode(3)
    return text


def entry_value(provider):
    choice = provider.ConsumeIntInRange(0, 7)
    if choice <= 2:
        return json_text(provider)
    if choice == 3:
        text = json_text(provider).encode("utf-8", "surrogatepass")
        if provider.ConsumeBool():
            at = provider.ConsumeIntInRange(0, len(text))
            text = text[:at] + provider.ConsumeBytes(3) + text[at:]
        return text
    if choice == 4:
        return "{" + json.dumps(model.text(provider)) + ": " + provider.ConsumeUnicode(6) + "}"
    if choice == 5:
        return "[" * provider.ConsumeIntInRange(1, 3000) if provider.ConsumeBool() else None
    return model.value(provider)


def entry(provider, key):
    choice = provider.ConsumeIntInRange(0, 9)
    if choice <= 4:
        return (provider.PickValueInList([key, key, key.upper(), key.encode(), model.text(provider)]),
                entry_value(provider))
    if choice == 5:
        return [key, entry_value(provider)]
    if choice == 6:
        return None
    if choice == 7:
        return (key,) * provider.PickValueInList([1, 3])
    if choice == 8:
        return provider.PickValueInList(["k", "ab", "abc", b"ab"])
    return provider.ConsumeIntInRange(0, 9)


def metadata(provider, key):
    """A maker of the metadata (called once for each side) and a description."""
    shape = provider.ConsumeIntInRange(0, 9)
    if shape == 0:
        return lambda: None
    if shape == 1:
        count = provider.ConsumeIntInRange(0, 9)
        return lambda: count
    entries = [entry(provider, key) for _ in range(provider.ConsumeIntInRange(0, 5))]
    if shape == 2:
        return lambda: tuple(entries)
    if shape == 3:
        return lambda: iter(list(entries))
    if shape == 4:
        keys = {item[0] if isinstance(item, tuple) and item and isinstance(item[0], str) else str(i): None
                for i, item in enumerate(entries)}
        return lambda: dict(keys)
    return lambda: list(entries)


# How much deeper in the stack than the model's json.loads the decoder's may
# run: the function's own frame and the native callable behind it each take
# a level, and so does this target's logging wrapper.  Where the call starts
# is the caller's business (a caller one frame deeper moves the boundary for
# any implementation), so a value nested to within these few levels of the
# recursion limit may be unreadable to one side (RecursionError) and
# readable, or unreadable for another reason, to the other.  Such a value
# counts as agreeing when the model, called that many levels deeper, gives
# the decoder's outcome; any other difference fails.
NEAR_LIMIT = 4


def compare(native, expected, expected_log):
    result, error, native_log = native
    expected_result, expected_error = expected
    model.same_exception(error, expected_error, exact_args=not isinstance(expected_error, RecursionError))
    if error is None:
        model.same_value(result, expected_result)
    model.same_calls(native_log.calls, expected_log.calls)


def met_recursion_limit(error, log):
    return isinstance(error, RecursionError) or any(
        isinstance(arg, RecursionError) for args, _ in log.calls for arg in args)


def test_one_input(data):
    provider = atheris.FuzzedDataProvider(data)
    key = curriculum.CURRICULUM_METADATA_KEY
    make = metadata(provider, key)
    native = model.logged_outcome(curriculum.decode_curriculum_metadata, make())
    for levels in range(NEAR_LIMIT + 1):
        expected_log = model.Recorder()
        expected = model.outcome(model.decode, make(), key, expected_log, levels)
        try:
            compare(native, expected, expected_log)
            return
        except AssertionError:
            near_limit = met_recursion_limit(native[1], native[2]) or met_recursion_limit(expected[1], expected_log)
            if levels == NEAR_LIMIT or not near_limit:
                raise


if __name__ == "__main__":
    fuzz_support.run(test_one_input)
