"""Fuzz target: safetar._parts on arbitrary member names.

Invariants: a rejection is exactly ValueError("Unsafe archive path: " + repr(name))
with no cause; an accepted name gives a new tuple of non-empty str parts with no
"/", "\\" or NUL, none "." or "..", no ":" in the first, equal to the name's
"/"-separated pieces without the empty and "." ones.  A str subclass instance
(which goes through the object protocol instead of the character scan) gives
the same outcome.  Nothing else may escape.
"""

import sys

import atheris

with atheris.instrument_imports(include=["fuzz_support"]):
    import fuzz_support

from korvex_core.utils import safetar


class Name(str):
    """A str subclass: _parts takes its generic path for it."""


def expected_parts(name):
    if not name or name.startswith(("/", "\\")) or "\\" in name or "\x00" in name:
        return None
    parts = tuple(piece for piece in name.split("/") if piece not in ("", "."))
    if ".." in parts or (parts and ":" in parts[0]):
        return None
    return parts


def check(name, given):
    expected = expected_parts(name)
    try:
        result = safetar._parts(given)
    except ValueError as error:
        assert type(error) is ValueError, type(error)
        assert error.args == ("Unsafe archive path: " + repr(given),), error.args
        assert error.__cause__ is None and not error.__suppress_context__
        assert expected is None, f"{name!r} rejected, expected {expected!r}"
        return
    assert expected is not None, f"{name!r} accepted as {result!r}"
    assert type(result) is tuple, type(result)
    assert result == expected, (result, expected)
    for i, part in enumerate(result):
        assert type(part) is str and part, part
        assert "/" not in part and "\\" not in part and "\x00" not in part
        assert part not in (".", "..")
        assert i > 0 or ":" not in part


def test_one_input(data):
    provider = atheris.FuzzedDataProvider(data)
    shape = provider.ConsumeIntInRange(0, 3)
    if shape == 0:
        name = provider.ConsumeUnicode(provider.remaining_bytes())
    else:
        name = fuzz_support.path_like_text(provider)
    check(name, name)
    check(name, Name(name))


def main():
    fuzz_support.run(test_one_input)


if __name__ == "__main__":
    main()
