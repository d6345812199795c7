"""What importers and tools see of korvex_core.utils.safetar."""

import functools
import inspect
import io
import os
import pickle
import pydoc
import tarfile
import typing
import unicodedata
import weakref
from unittest import mock

import pytest

import korvex_core.utils.safetar as safetar

MODULE = "korvex_core.utils.safetar"

EXTRACT_DOC = (
    "Extract only regular files/directories after validating the entire tar index.\n"
    "\n"
    "    ``archive`` is a path or the archive's bytes. Paths, portable-name collisions,\n"
    "    links, special entries and expanded sizes are checked before writing any member.\n"
    "    The destination must be controlled by the caller; existing files are never\n"
    "    overwritten. ``max_bytes`` replaces all three size limits, for archives the\n"
    "    platform itself bounds (an agent bundle may be up to 2 GiB).\n"
    "    "
)


def test_module_identity():
    assert safetar.__name__ == MODULE
    assert safetar.__doc__ == (
        "Bounded extraction for archives supplied to SDK plugin, checkpoint and bundle loaders."
    )
    assert safetar.__file__.endswith(".so")


def test_namespace_order_and_values(fresh_module):
    module = fresh_module(MODULE)
    names = [name for name in vars(module) if not name.startswith("__")]
    assert names == [
        "io", "os", "tarfile", "unicodedata", "Optional", "Union",
        "MAX_ARCHIVE_BYTES", "MAX_EXPANDED_BYTES", "MAX_MEMBER_BYTES", "MAX_MEMBERS",
        "_parts", "extract_tar_gz_safely",
    ]
    dunders = {name for name in vars(module) if name.startswith("__")}
    assert {"__name__", "__doc__", "__file__", "__loader__", "__package__", "__spec__",
            "__builtins__"} <= dunders
    assert module.io is io and module.os is os and module.tarfile is tarfile
    assert module.unicodedata is unicodedata
    assert module.Optional is typing.Optional and module.Union is typing.Union
    limits = (module.MAX_ARCHIVE_BYTES, module.MAX_EXPANDED_BYTES, module.MAX_MEMBER_BYTES,
              module.MAX_MEMBERS)
    assert limits == (536870912, 536870912, 134217728, 10000)
    assert all(type(limit) is int for limit in limits)


def test_fresh_module_is_a_new_module(fresh_module):
    module = fresh_module(MODULE)
    assert module is not safetar
    assert module._parts is not safetar._parts
    assert module._parts.__globals__ is vars(module)
    assert module._parts("a/b") == ("a", "b")


@pytest.mark.parametrize("func, name, annotations, kwdefaults, doc", [
    ("extract_tar_gz_safely", "extract_tar_gz_safely",
     {"archive": "Union[str, bytes]", "destination": "str", "strip_top_level": "bool",
      "max_bytes": "Optional[int]", "return": "None"},
     {"strip_top_level": False, "max_bytes": None}, EXTRACT_DOC),
    ("_parts", "_parts", {"name": "str", "return": "tuple[str, ...]"}, None, None),
])
def test_function_attributes(func, name, annotations, kwdefaults, doc):
    f = getattr(safetar, func)
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == MODULE
    assert f.__doc__ == doc
    assert f.__annotations__ == annotations
    assert list(f.__annotations__) == list(annotations)
    assert f.__defaults__ is None
    assert f.__kwdefaults__ == kwdefaults


def test_signatures():
    def extract_tar_gz_safely(archive: "Union[str, bytes]", destination: "str", *,
                              strip_top_level: "bool" = False,
                              max_bytes: "Optional[int]" = None) -> "None":
        pass

    def _parts(name: "str") -> "tuple[str, ...]":
        pass

    for reference in (extract_tar_gz_safely, _parts):
        native = getattr(safetar, reference.__name__)
        assert inspect.signature(native) == inspect.signature(reference)
        assert str(inspect.signature(native)) == str(inspect.signature(reference))


def test_behaves_like_a_python_function():
    f = safetar.extract_tar_gz_safely
    assert repr(f).startswith("<function extract_tar_gz_safely at 0x")
    assert callable(f) and inspect.isroutine(f)
    assert pickle.loads(pickle.dumps(f)) is f
    assert pickle.loads(pickle.dumps(safetar._parts, protocol=0)) is safetar._parts
    assert weakref.ref(f)() is f
    text = pydoc.render_doc(safetar, renderer=pydoc.plaintext)
    functions = text.split("FUNCTIONS", 1)[1].split("DATA", 1)[0]
    assert "extract_tar_gz_safely(" in functions
    # 3.15's pydoc shows string annotations without their quotes.
    assert "archive: 'Union[str, bytes]'" in functions or "archive: Union[str, bytes]," in functions
    assert "Extract only regular files/directories" in functions

    @functools.wraps(safetar._parts)
    def wrapper(*args, **kwargs):
        return safetar._parts(*args, **kwargs)

    assert wrapper.__name__ == "_parts" and wrapper.__wrapped__ is safetar._parts
    assert str(inspect.signature(wrapper)) == "(name: 'str') -> 'tuple[str, ...]'"
    assert wrapper("x/y") == ("x", "y")

    class Holder:
        method = safetar._parts

    with pytest.raises(AttributeError, match="startswith"):
        Holder().method()  # bound like a function: the instance is the name


def test_create_autospec_enforces_the_signature():
    fake = mock.create_autospec(safetar.extract_tar_gz_safely, return_value=None)
    fake(b"data", "dest", max_bytes=5)
    fake.assert_called_once_with(b"data", "dest", max_bytes=5)
    with pytest.raises(TypeError):
        fake(b"data", "dest", True)
    with pytest.raises(TypeError):
        fake(b"data")


def test_defaults_can_be_reassigned_like_a_functions():
    f = safetar.extract_tar_gz_safely
    with pytest.raises(TypeError):
        f.__kwdefaults__ = [1]
    with pytest.raises(TypeError):
        f.__defaults__ = {}
    with pytest.raises(TypeError):
        f.__annotations__ = ()
    f.custom = 1
    assert f.__dict__ == {"custom": 1}
    del f.custom


def _reference(archive, destination, *, strip_top_level=False, max_bytes=None):
    pass


def _reference_parts(name):
    pass


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((b"x",), {}),
    ((b"x", "d", True), {}),
    ((b"x", "d", True, None), {}),
    ((b"x", "d", True), {"max_bytes": 1}),
    ((b"x",), {"archive": b"y"}),
    ((b"x", "d"), {"destination": "e"}),
    ((b"x", "d"), {"unknown": 1}),
    ((b"x", "d", 1), {"unknown": 1}),
    ((), {"destination": "d"}),
    ((b"x", "d"), {"strip_top_level": True, "archive": 2}),
])
def test_call_errors_match_python(args, kwargs):
    with pytest.raises(TypeError) as expected:
        _reference(*args, **kwargs)
    with pytest.raises(TypeError) as native:
        safetar.extract_tar_gz_safely(*args, **kwargs)
    assert str(native.value) == str(expected.value).replace("_reference", "extract_tar_gz_safely")


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), (("a", "b"), {}), (("a",), {"name": "b"}), ((), {"nome": "a"}), ((), {"name": "a", "x": 1}),
])
def test_parts_call_errors_match_python(args, kwargs):
    with pytest.raises(TypeError) as expected:
        _reference_parts(*args, **kwargs)
    with pytest.raises(TypeError) as native:
        safetar._parts(*args, **kwargs)
    assert str(native.value) == str(expected.value).replace("_reference_parts", "_parts")


def test_non_string_keyword_is_refused():
    with pytest.raises(TypeError, match="keywords must be strings"):
        safetar._parts(**{1: "a"})


def test_keyword_arguments_bind_by_name():
    assert safetar._parts(name="a/b") == ("a", "b")


def test_deleted_global_raises_name_error(fresh_module):
    module = fresh_module(MODULE)
    del module.MAX_ARCHIVE_BYTES
    with pytest.raises(NameError, match="name 'MAX_ARCHIVE_BYTES' is not defined") as info:
        module.extract_tar_gz_safely(b"", "unused")
    assert info.value.name == "MAX_ARCHIVE_BYTES"


def test_surface_paths_do_not_leak(leak_check):
    f = safetar.extract_tar_gz_safely

    def calls():
        for args, kwargs in [((), {}), ((1, 2, 3), {}), ((1,), {"bad": 2}), ((1,), {"archive": 2})]:
            try:
                f(*args, **kwargs)
            except TypeError:
                pass
        inspect.signature(f)

    leak_check(calls, rounds=500)
