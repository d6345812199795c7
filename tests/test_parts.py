"""Member-name judging and splitting: korvex_core.utils.safetar._parts."""

import pytest
from hypothesis import given, strategies as st

from korvex_core.utils.safetar import _parts


@pytest.mark.parametrize("name, parts", [
    ("a", ("a",)),
    ("a/b/c", ("a", "b", "c")),
    ("a//b", ("a", "b")),
    ("a/", ("a",)),
    ("./a/./b/", ("a", "b")),
    (".", ()),
    ("./", ()),
    ("./.", ()),
    ("...", ("...",)),
    ("..a/b..", ("..a", "b..")),
    ("a/C:x", ("a", "C:x")),
    ("a/b:c/d", ("a", "b:c", "d")),
    (" ", (" ",)),
    ("caf\u00e9/cafe\u0301/\u65e5\u672c", ("caf\u00e9", "cafe\u0301", "\u65e5\u672c")),
    ("\U0001f600/x", ("\U0001f600", "x")),
    ("a/" * 40 + "z", ("a",) * 40 + ("z",)),
])
def test_accepted(name, parts):
    result = _parts(name)
    assert result == parts
    assert type(result) is tuple
    assert all(type(part) is str for part in result)


@pytest.mark.parametrize("name", [
    "", "/a", "/", "//a", "\\a", "a\\b", "a\x00b", "\x00", "a/\x00",
    "..", "../a", "a/..", "a/../b", "./..", "/../a",
    "C:", "C:x", "C:/x", "./C:x", ":a", ".//C:",
    "caf\u00e9/../x",
])
def test_rejected(name):
    with pytest.raises(ValueError) as info:
        _parts(name)
    assert info.value.args == ("Unsafe archive path: " + repr(name),)
    assert info.value.__cause__ is None


def test_message_quotes_the_name():
    with pytest.raises(ValueError) as info:
        _parts("C:x")
    assert str(info.value) == "Unsafe archive path: 'C:x'"
    with pytest.raises(ValueError) as info:
        _parts("a\\b")
    assert str(info.value) == "Unsafe archive path: 'a\\\\b'"


@pytest.mark.parametrize("name", [None, 0, b"", (), [], 0.0, False])
def test_falsy_non_strings_are_rejected_with_their_repr(name):
    with pytest.raises(ValueError) as info:
        _parts(name)
    assert info.value.args == ("Unsafe archive path: " + repr(name),)


def test_truthy_non_strings_fail_with_their_own_errors():
    with pytest.raises(TypeError):
        _parts(b"a/b")
    with pytest.raises(AttributeError, match="startswith"):
        _parts(5)
    with pytest.raises(AttributeError, match="startswith"):
        _parts(object())


def test_errors_of_the_names_own_methods_pass_through():
    boom = RuntimeError("boom")

    class Hostile:
        def __bool__(self):
            raise boom

    with pytest.raises(RuntimeError) as info:
        _parts(Hostile())
    assert info.value is boom

    class BadRepr(str):
        def __repr__(self):
            raise boom

    with pytest.raises(RuntimeError) as info:
        _parts(BadRepr("/abs"))
    assert info.value is boom


class Recording(str):
    """A str subclass that logs the string operations _parts asks of it."""

    def __new__(cls, text, log, **overrides):
        self = super().__new__(cls, text)
        self.log = log
        self.overrides = overrides
        return self

    def _record(self, what, default):
        self.log.append(what)
        override = self.overrides.get(what)
        return override() if override else default()

    def __bool__(self):
        return self._record("bool", lambda: len(self) > 0)

    def startswith(self, prefix, *args):
        self.log.append(("startswith", prefix))
        override = self.overrides.get("startswith")
        return override() if override else str.startswith(self, prefix, *args)

    def __contains__(self, item):
        self.log.append(("in", item))
        return str.__contains__(self, item)

    def split(self, *args):
        self.log.append(("split", args))
        override = self.overrides.get("split")
        return override() if override else str.split(self, *args)


def test_str_subclass_sees_the_steps_in_order():
    log = []
    assert _parts(Recording("./a/b", log)) == ("a", "b")
    assert log == ["bool", ("startswith", ("/", "\\")), ("in", "\\"), ("in", "\x00"), ("split", ("/",))]


def test_str_subclass_methods_decide():
    log = []
    # A subclass whose split returns other pieces is judged by those pieces.
    assert _parts(Recording("x", log, split=lambda: ["p", "", ".", "q"])) == ("p", "q")
    with pytest.raises(ValueError):
        _parts(Recording("x", log, split=lambda: ["p", ".."]))
    # Its startswith decides the leading-separator test, whatever the text.
    with pytest.raises(ValueError):
        _parts(Recording("x", log, startswith=lambda: 1))
    assert _parts(Recording("/x", log, startswith=lambda: 0)) == ("x",)
    # A false truth value rejects before any other operation.
    log.clear()
    with pytest.raises(ValueError):
        _parts(Recording("x", log, bool=lambda: False))
    assert log == ["bool"]


def test_first_component_colon_uses_the_components_own_test():
    class Part(str):
        def __contains__(self, item):
            return False

    class Name(str):
        def split(self, sep):
            return [Part("C:x"), "y"]

    assert _parts(Name("whatever")) == ("C:x", "y")


names = st.text(alphabet=st.sampled_from("ab./\\:\x00C\u00e9 "), max_size=24)


@given(names)
def test_results_are_safe_relative_parts(name):
    try:
        parts = _parts(name)
    except ValueError as error:
        assert error.args == ("Unsafe archive path: " + repr(name),)
        assert (not name or name[0] in "/\\" or "\\" in name or "\x00" in name
                or ".." in name.split("/")
                or ":" in next((p for p in name.split("/") if p not in ("", ".")), ""))
        return
    assert parts == tuple(p for p in name.split("/") if p not in ("", "."))
    assert all(part and "/" not in part and part not in (".", "..") for part in parts)
    assert not parts or ":" not in parts[0]
    assert _parts(name) == parts
    # Splitting the joined parts again gives the same parts: the result is stable.
    if parts:
        assert _parts("/".join(parts)) == parts


@given(st.text(max_size=40))
def test_matches_a_python_rendering_for_any_text(name):
    def reference(name):
        if not name or name.startswith(("/", "\\")) or "\\" in name or "\x00" in name:
            raise ValueError(f"Unsafe archive path: {name!r}")
        parts = tuple(p for p in name.split("/") if p not in ("", "."))
        if ".." in parts or (parts and ":" in parts[0]):
            raise ValueError(f"Unsafe archive path: {name!r}")
        return parts

    try:
        expected = reference(name)
    except ValueError as error:
        with pytest.raises(ValueError) as info:
            _parts(name)
        assert info.value.args == error.args
    else:
        assert _parts(name) == expected


def test_no_path_leaks(leak_check):
    inputs = ["a/b/c", "./a/./b/", ".", "", "/a", "a\\b", "a\x00", "a/../b", "C:x", None, b"a", 5,
              "x/" * 50, type("Sub", (str,), {})("q/r")]

    def calls():
        for name in inputs:
            try:
                _parts(name)
            except (ValueError, TypeError, AttributeError):
                pass

    leak_check(calls, rounds=1000)
