"""The native function type follows the running interpreter's own functions
where CPython versions differ: the wording of an unexpected keyword (3.13
adds the closest parameter name) and the attributes a function carries
(3.12 added __type_params__).  Each case is compared with a Python function
on the interpreter running the tests, so it pins each version's behaviour."""

import functools

import pytest
from hypothesis import assume, given, strategies as st

import korvex_core.utils.safetar as safetar

MODULE = "korvex_core.utils.safetar"


def extract_tar_gz_safely(archive, destination, *, strip_top_level=False, max_bytes=None):
    pass


def _parts(name):
    pass


REFERENCES = {"extract_tar_gz_safely": (extract_tar_gz_safely, (b"x", "d")), "_parts": (_parts, ())}
PARAMETERS = {"archive", "destination", "strip_top_level", "max_bytes", "name"}


def _messages(function, keyword):
    reference, args = REFERENCES[function]
    native = getattr(safetar, function)
    messages = []
    for f in (reference, native):
        with pytest.raises(TypeError) as raised:
            f(*args, **{keyword: 1})
        messages.append(str(raised.value))
    return messages


@pytest.mark.parametrize("function", sorted(REFERENCES))
@pytest.mark.parametrize("keyword", [
    "nome", "nam", "names", "NAME", "Name", "x", "",
    "archiv", "Archive", "destinaton", "strip_top_leve", "strip", "max_byte", "Max_Bytes", "maxbytes",
    "a", "ba", "nämé", "na\udc80me", "é" * 30, "max_bytes_" + "x" * 40, "strip_top_level" * 3,
])
def test_unexpected_keyword_wording(function, keyword):
    expected, native = _messages(function, keyword)
    assert native == expected


@st.composite
def near_misses(draw):
    """A parameter name with a few characters dropped, added, replaced or
    case-flipped: the keywords a suggestion is made for, or just missed."""
    word = list(draw(st.sampled_from(sorted(PARAMETERS))))
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(word)))
        change = draw(st.sampled_from(["drop", "add", "replace", "case"]))
        letter = draw(st.sampled_from(list("aexyz_AEé")))
        if change == "add" or at == len(word):
            word.insert(at, letter)
        elif change == "drop":
            del word[at]
        elif change == "replace":
            word[at] = letter
        else:
            word[at] = word[at].swapcase()
    return "".join(word)


@given(keyword=st.one_of(near_misses(), st.text(max_size=12)), function=st.sampled_from(sorted(REFERENCES)))
def test_unexpected_keyword_wording_matches_everywhere(keyword, function):
    assume(keyword not in PARAMETERS)
    expected, native = _messages(function, keyword)
    assert native == expected


def test_same_attributes_as_a_python_function():
    for name, (reference, _) in REFERENCES.items():
        assert sorted(dir(getattr(safetar, name))) == sorted(dir(reference))


@pytest.mark.skipif(not hasattr(_parts, "__type_params__"), reason="functions carry no type parameters here")
def test_type_params_like_a_functions(fresh_module):
    native = fresh_module(MODULE)._parts

    def reference(name):
        pass

    assert native.__type_params__ == () and type(native.__type_params__) is tuple
    for value in (1, [], None):
        messages = []
        for f in (reference, native):
            with pytest.raises(TypeError) as raised:
                f.__type_params__ = value
            messages.append(str(raised.value))
        assert messages[0] == messages[1]
    with pytest.raises(TypeError, match="must be set to a tuple"):
        del native.__type_params__
    marker = (object(),)
    native.__type_params__ = marker
    assert native.__type_params__ is marker
    assert functools.wraps(native)(lambda name: None).__type_params__ is marker


def test_suggestion_paths_do_not_leak(leak_check):
    def calls():
        for keyword in ("archiv", "zzz", "na\udc80me"):
            try:
                safetar.extract_tar_gz_safely(b"x", "d", **{keyword: 1})
            except TypeError:
                pass

    leak_check(calls, rounds=500)
