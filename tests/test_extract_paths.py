"""Extraction with the native path operations against the standard library's own.

Every case runs twice on the same sandbox, built afresh: once as it is (the
native path operations), once with the path functions wrapped in
pass-throughs (the Python-level functions). The outcomes must be the same:
the exception (type, args, errno, filename, filename2) or None, and the
whole tree of the sandbox afterwards.
"""

import os
import shutil
import tempfile

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from archive_builder import directory, file, targz, tree
from korvex_core.utils import safetar
from passthrough import python_paths

NAMES = ("a", "b", "c")


def describe(error):
    if error is None:
        return None
    return (
        type(error),
        error.args,
        str(error),
        getattr(error, "errno", None),
        getattr(error, "filename", None),
        getattr(error, "filename2", None),
    )


class Sandbox:
    """A fixed directory holding `d` (where destinations lie) and `outside`.

    It lies LEVELS directories below the directory that is compared and
    rebuilt. A generated link climbs at most three levels from where it lies,
    links can only be made where earlier links lead (at most two levels of a
    generated path), and a destination climbs one more: nothing a run reaches
    through links gets above that directory, so whatever a run writes is seen
    and removed, and nothing is written anywhere else.
    """

    LEVELS = 14

    def __init__(self, holder):
        self.holder = holder
        self.prefix = "/".join(str(level) for level in range(1, self.LEVELS)) + "/box"
        self.base = os.path.join(holder, self.prefix)

    def build(self, layout):
        for name in os.listdir(self.holder):
            path = os.path.join(self.holder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        os.makedirs(os.path.join(self.base, "d"))
        os.makedirs(os.path.join(self.base, "outside"))
        for relative, kind, target in layout:
            path = os.path.join(self.base, "d", *relative)
            if os.path.lexists(path) or not os.path.isdir(os.path.dirname(path)):
                continue
            if kind == "dir":
                os.mkdir(path)
            elif kind == "file":
                with open(path, "wb") as handle:
                    handle.write(b"old")
            else:
                os.symlink(target.format(base=self.base), path)

    def outcome(self, layout, call):
        self.build(layout)
        cwd = os.getcwd()
        os.chdir(self.base)
        try:
            call()
            error = None
        except Exception as raised:  # compared, never hidden
            error = raised
        finally:
            os.chdir(cwd)
        return describe(error), tree(self.holder)

    def compare(self, layout, call):
        native = self.outcome(layout, call)
        with python_paths():
            python = self.outcome(layout, call)
        assert native == python
        return native


@pytest.fixture(scope="module")
def sandbox():
    holder = tempfile.mkdtemp()
    yield Sandbox(holder)
    shutil.rmtree(holder, ignore_errors=True)


# --- generated trees, destinations and members ---------------------------------------

relative_paths = st.lists(st.sampled_from(NAMES), min_size=1, max_size=3).map(tuple)
link_targets = st.one_of(
    st.sampled_from(
        [
            "a",
            "b/c",
            ".",
            "..",
            "../a",
            "../..",
            "../../outside",
            "../../../",
            "missing",
            "missing/deeper",
            "a/../b",
            "{base}/d",
            "{base}/d/a",
            "{base}/d/a/b",
            "{base}/outside",
            "{base}/outside/new",
            "{base}/d/loop",
        ]
    ),
    relative_paths.map("/".join),
)
layouts = st.lists(
    st.tuples(relative_paths, st.sampled_from(["dir", "file", "link", "link"]), link_targets),
    max_size=8,
)
destinations = st.sampled_from(
    [
        "{base}/d",
        "{base}/d/a",
        "{base}/d/a/b/c",
        "{base}/d/new",
        "{base}/d/a/../b",
        "{base}//d/./c",
        "d",
        "d/a",
        "./d/b/",
        "d/missing/x",
        "",
        ".",
    ]
)
destination_forms = st.sampled_from(["str", "bytes", "path-like"])
members = st.lists(
    st.tuples(relative_paths, st.sampled_from(["file", "dir"])),
    min_size=1,
    max_size=5,
    unique_by=lambda member: member[0],
)


def as_form(text, form):
    if form == "bytes":
        return os.fsencode(text)
    if form == "path-like":
        import pathlib

        return pathlib.PurePosixPath(text) if text else text
    return text


def archive_of(entries):
    made = []
    for relative, kind in entries:
        name = "/".join(relative)
        made.append(directory(name) if kind == "dir" else file(name, name.encode()))
    return targz(*made)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(layout=layouts, destination=destinations, form=destination_forms, entries=members)
# A destination that climbs above where its link leads: the first run's
# files must not stay behind for the second.
@example(layout=[(("a",), "link", "../../../")], destination="{base}/d/a/../b", form="str", entries=[(("c",), "file")])
# A loop of links on the way: realpath leaves the rest unresolved, and that
# rest goes through a link to the destination's parent.
@example(layout=[(("a",), "link", "a"), (("b",), "link", ".")], destination="{base}/d/a/../b", form="str",
         entries=[(("a",), "file")])
@pytest.mark.standard_world
def test_generated_trees_extract_alike(sandbox, layout, destination, form, entries):
    data = archive_of(entries)
    target = as_form(destination.format(base=sandbox.base), form)
    sandbox.compare(layout, lambda: safetar.extract_tar_gz_safely(data, target))


# --- chosen cases ------------------------------------------------------------------------


def chain(length, last):
    """Links l0 -> l1 -> ... -> l<length-1> -> last, all in d."""
    return [((f"l{i}",), "link", f"l{i + 1}" if i + 1 < length else last) for i in range(length)]


@pytest.mark.parametrize(
    "layout, destination, names",
    [
        # Links resolving to each other: the loop is left unresolved.
        ([(("a",), "link", "b"), (("b",), "link", "a")], "{base}/d", ["a/x", "c/y"]),
        ([(("a",), "link", "a")], "{base}/d/a/b", ["x"]),
        ([(("a",), "link", "a/b")], "{base}/d", ["a/x"]),
        # Chains within the depth followed natively, and beyond it.
        (chain(10, "{base}/d/real"), "{base}/d/l0", ["x"]),
        (chain(40, "{base}/d/real"), "{base}/d/l0", ["x"]),
        (chain(40, "{base}/outside"), "{base}/d", ["l0/x"]),
        (chain(12, "l0"), "{base}/d", ["l5/x"]),
        # A link leading out, a dangling link, a link to a file.
        ([(("a",), "link", "{base}/outside")], "{base}/d", ["a/x", "b"]),
        ([(("a",), "link", "missing/far")], "{base}/d", ["a/x"]),
        ([(("a",), "file", "")], "{base}/d", ["a/x"]),
        ([(("a",), "link", "{base}/d/f"), (("f",), "file", "")], "{base}/d", ["a/x"]),
        # The destination through links and relative to the current directory.
        ([(("a",), "link", "../outside")], "d/a", ["x/y"]),
        ([(("a",), "link", "..")], "d/a/a/a/d", ["x"]),
        ([], "//{base}/d", ["x"]),
    ],
)
@pytest.mark.standard_world
def test_chosen_trees_extract_alike(sandbox, layout, destination, names):
    data = targz(*(file(name, b"new") for name in names))
    sandbox.compare(layout, lambda: safetar.extract_tar_gz_safely(data, destination.format(base=sandbox.base)))


@pytest.mark.standard_world
def test_directory_targets_that_are_links_or_files(sandbox):
    layout = [(("a",), "link", "{base}/d/b"), (("b",), "dir", ""), (("f",), "file", "")]
    for name in ("a/", "f/", "b/"):
        data = targz(directory(name))
        sandbox.compare(layout, lambda: safetar.extract_tar_gz_safely(data, sandbox.base + "/d"))


@pytest.mark.parametrize("depth", [10, 70, 130])
@pytest.mark.standard_world
def test_missing_directories_deep_and_past_the_path_limit(sandbox, depth):
    # 130 parts of 40 characters reach past PATH_MAX: the directories are made
    # as far as the system allows, and the same error ends the call.
    name = "/".join(f"{i:03d}" + "p" * 37 for i in range(depth)) + "/file"
    data = targz(file(name, b"x"))
    sandbox.compare([], lambda: safetar.extract_tar_gz_safely(data, sandbox.base + "/d/new"))


@pytest.mark.standard_world
def test_long_link_targets(sandbox):
    # Resolving b goes through a, whose target is nearly PATH_MAX long: the
    # path being resolved grows past the limit.
    long_dir = "/".join("q" * 200 for _ in range(10))
    layout = [(("a",), "link", long_dir + "/" + long_dir), (("b",), "link", "a/" + "r" * 250)]
    data = targz(file("a/x", b"1"), file("b/x", b"2"))
    sandbox.compare(layout, lambda: safetar.extract_tar_gz_safely(data, sandbox.base + "/d"))


@pytest.mark.parametrize(
    "destination",
    ["{base}/d/caf\u00e9", "{base}/d/\udcff", "{base}/d/a\0b", b"{base}/d/\xff"],
)
@pytest.mark.standard_world
def test_destinations_of_every_text(sandbox, destination):
    if isinstance(destination, bytes):
        destination = destination.replace(b"{base}", os.fsencode(sandbox.base))
    else:
        destination = destination.format(base=sandbox.base)
    data = targz(file("x", b"1"), file("y/z", b"2"))
    sandbox.compare([(("a",), "link", "caf\u00e9")], lambda: safetar.extract_tar_gz_safely(data, destination))


@pytest.mark.standard_world
def test_a_deleted_current_directory(sandbox):
    gone = os.path.join(sandbox.base, "gone")

    def call():
        os.makedirs(gone, exist_ok=True)
        os.chdir(gone)
        os.rmdir(gone)
        safetar.extract_tar_gz_safely(targz(file("x")), "relative")

    sandbox.compare([], call)


# --- any replaced piece sends the call to the Python level ----------------------------

import posixpath
import stat
import sys
import tarfile
from unittest import mock

from archive_builder import directory as _directory

REPLACEABLE = [
    (os, "lstat"),
    (os, "stat"),
    (os, "readlink"),
    (os, "mkdir"),
    (os, "fspath"),
    (os, "makedirs"),
    (posixpath, "realpath"),
    (posixpath, "join"),
    (posixpath, "split"),
    (posixpath, "dirname"),
    (posixpath, "commonpath"),
    (posixpath, "islink"),
    (posixpath, "exists"),
    (posixpath, "isdir"),
    (posixpath, "_get_sep"),
    (stat, "S_ISLNK"),
    (stat, "S_ISDIR"),
]
if sys.version_info < (3, 13):
    REPLACEABLE += [(posixpath, "_joinrealpath"), (posixpath, "abspath"), (posixpath, "normpath"), (posixpath, "isabs")]


def recorded_calls(sandbox, module, name, everything_python):
    """The calls a recording wrapper of module.name sees during one extraction."""
    calls = []
    real = getattr(module, name)

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    data = targz(_directory("x/y"), file("x/y/z", b"1"), file("w", b"2"))
    layout = [(("x",), "link", "{base}/d/real"), (("real",), "dir", "")]
    with mock.patch.object(module, name, record):
        if everything_python:
            with python_paths():
                sandbox.outcome(layout, lambda: safetar.extract_tar_gz_safely(data, "d"))
        else:
            sandbox.outcome(layout, lambda: safetar.extract_tar_gz_safely(data, "d"))
    return calls


@pytest.mark.parametrize("module, name", REPLACEABLE, ids=lambda value: getattr(value, "__name__", value))
@pytest.mark.standard_world
def test_a_replaced_function_sees_every_call(sandbox, module, name):
    alone = recorded_calls(sandbox, module, name, everything_python=False)
    assert alone == recorded_calls(sandbox, module, name, everything_python=True)
    assert alone


@pytest.mark.standard_world
def test_a_replaced_builtin_or_global_is_used(sandbox, monkeypatch):
    seen = []

    def spy(obj, kinds):
        seen.append(obj)
        return isinstance(obj, kinds)

    monkeypatch.setattr(posixpath, "isinstance", spy, raising=False)
    sandbox.outcome([], lambda: safetar.extract_tar_gz_safely(targz(file("a/b")), "d"))
    monkeypatch.undo()
    assert seen


@pytest.mark.parametrize("change", ["code", "kwdefaults", "defaults"])
@pytest.mark.standard_world
def test_a_changed_function_is_called(sandbox, monkeypatch, change):
    # The standard library's own functions, also when wrapped for --python-paths.
    realpath = getattr(posixpath.realpath, "__wrapped__", posixpath.realpath)
    makedirs = getattr(os.makedirs, "__wrapped__", os.makedirs)
    if change == "code":

        def marked(filename, *, strict=False):
            return filename + "/marked"

        monkeypatch.setattr(realpath, "__code__", marked.__code__)
    elif change == "kwdefaults":
        # strict=True makes realpath raise for the missing destination.
        monkeypatch.setitem(realpath.__kwdefaults__, "strict", True)
    else:
        monkeypatch.setattr(makedirs, "__defaults__", (0o700, False))
    outcome = sandbox.outcome([], lambda: safetar.extract_tar_gz_safely(targz(file("a/b", b"a/b")), "d/new"))
    monkeypatch.undo()
    if change == "code":
        assert outcome[1][sandbox.prefix + "/d/new/marked/a/b"] == b"a/b"
    elif change == "kwdefaults":
        assert outcome[0][0] is FileNotFoundError
    else:
        # exist_ok=False by default now, but the call passes exist_ok=True:
        # only the mode changes.
        assert outcome[0] is None
        assert stat.S_IMODE(os.stat(sandbox.base + "/d/new/a").st_mode) == 0o700 & ~current_umask()


class ExtractHook:
    """The module's tarfile, with an archive that calls `hook` before its first extractfile."""

    def __init__(self, hook):
        self.hook = hook

    def open(self, **kwargs):
        outer = self
        real = tarfile.open(**kwargs)

        class Archive:
            def __enter__(self):
                real.__enter__()
                return self

            def __exit__(self, *exc):
                return real.__exit__(*exc)

            def __iter__(self):
                return iter(real)

            def extractfile(self, member):
                if outer.hook is not None:
                    hook, outer.hook = outer.hook, None
                    hook()
                return real.extractfile(member)

        return Archive()


def raising(filename, *, strict=False):
    raise LookupError(filename)


@pytest.mark.parametrize("change", ["rebound", "code", "kwdefaults"])
@pytest.mark.standard_world
def test_a_change_during_an_extraction_governs_the_next_entry(sandbox, monkeypatch, change):
    # Made while the first file is written: the next entry's realpath is the
    # changed one, however little of it has changed.
    realpath = getattr(posixpath.realpath, "__wrapped__", posixpath.realpath)

    def hook():
        if change == "rebound":
            monkeypatch.setattr(posixpath, "realpath", raising)
        elif change == "code":
            monkeypatch.setattr(realpath, "__code__", raising.__code__)
        else:
            monkeypatch.setitem(realpath.__kwdefaults__, "strict", True)

    monkeypatch.setattr(safetar, "tarfile", ExtractHook(hook))
    data = targz(file("a/1", b"1"), file("b/2", b"2"))
    outcome = sandbox.outcome([], lambda: safetar.extract_tar_gz_safely(data, "d"))
    monkeypatch.undo()
    error, written = outcome
    assert written[sandbox.prefix + "/d/a/1"] == b"1"
    assert sandbox.prefix + "/d/b" not in written
    expected = LookupError if change != "kwdefaults" else FileNotFoundError
    assert error[0] is expected
    assert (error[1][0] if change != "kwdefaults" else error[4]).endswith("/box/d/b")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.standard_world
def test_a_module_executed_under_a_patch_never_takes_it_for_the_real_function(sandbox, fresh_module):
    calls = []
    real = posixpath.realpath

    def record(path, **kwargs):
        calls.append(path)
        return real(path, **kwargs)

    with mock.patch.object(posixpath, "realpath", record):
        module = fresh_module("korvex_core.utils.safetar")
        sandbox.outcome([], lambda: module.extract_tar_gz_safely(targz(file("a/b")), "d"))
    assert calls


