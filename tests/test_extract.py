import builtins
import io
import os
import re
import shutil
import sys
import tarfile
import types
import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from archive_builder import (
    Archive,
    Recording,
    Stream,
    declared,
    directory,
    file,
    recording_tarfile,
    special,
    targz,
    tree,
)
from korvex_core.utils import safetar

extract = safetar.extract_tar_gz_safely
MiB = 1048576


@pytest.fixture
def dest(tmp_path):
    """A destination that does not exist yet."""
    return tmp_path / "dest"


def rejected(data, dest, message, **options):
    """The call fails with exactly this fresh ValueError and leaves no destination."""
    with pytest.raises(ValueError) as caught:
        extract(data, str(dest), **options)
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)
    assert caught.value.__cause__ is None
    assert not dest.exists()


class Bytes(bytes):
    pass


# --- what a good archive gives ----------------------------------------------------

SAMPLE = (
    directory("docs"),
    file("docs/readme.txt", b"read me"),
    file("a/b/c.bin", bytes(range(256))),
    directory("empty"),
    file("zero"),
    file("big", os.urandom(3 * MiB + 5)),
)
SAMPLE_TREE = {
    "docs": "<dir>",
    "docs/readme.txt": b"read me",
    "a": "<dir>",
    "a/b": "<dir>",
    "a/b/c.bin": bytes(range(256)),
    "empty": "<dir>",
    "zero": b"",
    "big": SAMPLE[-1][1],
}


@pytest.mark.parametrize("given", ["bytes", "bytes subclass", "str path", "path-like"])
@pytest.mark.standard_world
def test_extracts_regular_files_and_directories(tmp_path, dest, given):
    data = targz(*SAMPLE)
    archive_path = tmp_path / "in.tar.gz"
    archive_path.write_bytes(data)
    archive = {
        "bytes": data,
        "bytes subclass": Bytes(data),
        "str path": str(archive_path),
        "path-like": archive_path,
    }[given]
    assert extract(archive, str(dest)) is None
    assert tree(dest) == SAMPLE_TREE


@pytest.mark.standard_world
def test_arguments_by_keyword_and_path_like_destination(dest):
    assert extract(archive=targz(file("x", b"1")), destination=dest) is None
    assert tree(dest) == {"x": b"1"}


@pytest.mark.parametrize("members", [[directory("./")], [directory("./"), directory(".")]])
def test_archive_of_nameless_directories_only_creates_the_destination(dest, members):
    extract(targz(*members), str(dest))
    assert tree(dest) == {}


def test_destination_that_is_a_symlink_is_followed(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "alias").symlink_to(real)
    extract(targz(file("sub/x", b"1")), str(tmp_path / "alias"))
    assert tree(real) == {"sub": "<dir>", "sub/x": b"1"}


def test_extracting_twice_stops_at_the_first_existing_file(dest):
    extract(targz(directory("d"), file("d/one", b"first"), file("two", b"2")), str(dest))
    with pytest.raises(FileExistsError):
        extract(targz(directory("d"), file("d/one", b"second"), file("three", b"3")), str(dest))
    assert tree(dest) == {"d": "<dir>", "d/one": b"first", "two": b"2"}


@pytest.mark.parametrize(
    "existing, members, error",
    [
        ("file", [directory("x")], FileExistsError),
        ("link inside", [directory("x")], "Archive directory is a link: 'x'"),
        ("dangling link", [directory("x")], "Archive directory is a link: 'x'"),
        ("link inside", [file("x/f")], None),
    ],
)
@pytest.mark.standard_world
def test_directory_targets_already_present(dest, existing, members, error):
    dest.mkdir()
    (dest / "inner").mkdir()
    if existing == "file":
        (dest / "x").write_bytes(b"kept")
    else:
        (dest / "x").symlink_to(dest / ("inner" if existing == "link inside" else "nowhere"))
    before = tree(dest)
    if error is None:
        extract(targz(*members), str(dest))
        assert tree(dest / "inner") == {"f": b""}
        return
    if isinstance(error, str):
        with pytest.raises(ValueError, match="^" + re.escape(error) + "$"):
            extract(targz(*members), str(dest))
    else:
        with pytest.raises(error):
            extract(targz(*members), str(dest))
    assert tree(dest) == before


# --- limits ------------------------------------------------------------------------


@pytest.mark.parametrize("given", ["bytes", "path"])
@pytest.mark.parametrize("how", ["max_bytes", "module"])
def test_compressed_limit_at_and_past_the_boundary(tmp_path, dest, monkeypatch, given, how):
    data = targz(file("x", b"1"))
    archive = data
    if given == "path":
        archive = tmp_path / "in.tar.gz"
        archive.write_bytes(data)
        archive = str(archive)

    def run(limit):
        if how == "module":
            monkeypatch.setattr(safetar, "MAX_ARCHIVE_BYTES", limit)
            return extract(archive, str(dest))
        return extract(archive, str(dest), max_bytes=limit)

    with pytest.raises(ValueError, match="^Archive exceeds compressed size limit$"):
        run(len(data) - 1)
    assert not dest.exists()
    run(len(data))
    assert tree(dest) == {"x": b"1"}


@pytest.mark.standard_world
def test_compressed_limit_is_checked_before_opening(dest):
    rejected(b"not gzip", dest, "Archive exceeds compressed size limit", max_bytes=7)
    rejected(targz(directory("d")), dest, "Archive exceeds compressed size limit", max_bytes=0)
    with pytest.raises(tarfile.ReadError):
        extract(b"not gzip", str(dest), max_bytes=8)


# Parts that collide when case or composition is ignored, one that becomes
# ASCII only when normalised (the Kelvin sign), and one whose folded key is
# another part's text ("\u00df" folds to "ss").
PLAN_PARTS = ["a", "A", "b", "c", "d", "k", "\u212a", "\u00e9", "e\u0301", "\u00c9", "ss", "\u00df"]


@settings(max_examples=300, deadline=None)
@given(
    st.lists(
        st.tuples(st.lists(st.sampled_from(PLAN_PARTS), min_size=1, max_size=3), st.booleans()),
        min_size=1,
        max_size=6,
    )
)
@pytest.mark.standard_world
def test_plans_match_keys_computed_one_by_one(tmp_path_factory, members):
    # With unicodedata passed through a stand-in, every portable key is
    # computed by a call at the Python level: the outcome must not change.
    data = targz(*[(directory if is_dir else file)("/".join(parts)) for parts, is_dir in members])
    outcomes = []
    for stand_in in (False, True):
        target = tmp_path_factory.mktemp("plan") / "dest"
        saved = safetar.unicodedata
        if stand_in:
            safetar.unicodedata = types.SimpleNamespace(normalize=lambda form, text: unicodedata.normalize(form, text))
        try:
            extract(data, str(target))
            outcomes.append(tree(target))
        except (ValueError, OSError) as error:
            outcomes.append((type(error), str(error).replace(str(target), "<dest>")))
        finally:
            safetar.unicodedata = saved
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize(
    "limits, members, message",
    [
        ({"MAX_MEMBER_BYTES": 4}, [file("a", b"1234")], None),
        ({"MAX_MEMBER_BYTES": 4}, [file("a", b"12345")], "Archive member exceeds size limit: 'a'"),
        ({"MAX_EXPANDED_BYTES": 6}, [file("a", b"123"), file("b", b"456")], None),
        ({"MAX_EXPANDED_BYTES": 6}, [file("a", b"123"), file("b", b"4567")], "Archive exceeds expanded size limit"),
        ({"MAX_EXPANDED_BYTES": 0}, [directory("d"), file("d/e")], None),
        ({"MAX_MEMBERS": 2}, [file("a"), file("b")], None),
        ({"MAX_MEMBERS": 2}, [file("a"), file("b"), directory("c")], "Archive exceeds member limit"),
        ({"MAX_MEMBERS": 2, "max_bytes": 10**9}, [file("a"), file("b"), file("c")], "Archive exceeds member limit"),
        ({"max_bytes": 1000}, [file("a", b"1" * 1001)], "Archive member exceeds size limit: 'a'"),
        ({"max_bytes": 1000}, [file("a", b"1" * 600), file("b", b"2" * 600)], "Archive exceeds expanded size limit"),
        ({"MAX_MEMBER_BYTES": 1, "MAX_EXPANDED_BYTES": 1, "max_bytes": 10**6}, [file("a", b"123")], None),
    ],
)
def test_member_count_and_size_limits(dest, monkeypatch, limits, members, message):
    limits = dict(limits)
    max_bytes = limits.pop("max_bytes", None)
    for name, value in limits.items():
        monkeypatch.setattr(safetar, name, value)
    data = targz(*members)
    if message is None:
        extract(data, str(dest), max_bytes=max_bytes)
        assert dest.is_dir()
    else:
        rejected(data, dest, message, max_bytes=max_bytes)


@pytest.mark.standard_world
def test_directory_sizes_are_not_counted(dest):
    big = tarfile.TarInfo("d")
    big.type = tarfile.DIRTYPE
    big.size = 10**12
    extract(targz((big, None), format=tarfile.GNU_FORMAT), str(dest))
    assert tree(dest) == {"d": "<dir>"}


def test_limits_are_read_at_each_call(dest, monkeypatch):
    data = targz(file("a"), file("b"))
    monkeypatch.setattr(safetar, "MAX_MEMBERS", 1)
    rejected(data, dest, "Archive exceeds member limit")
    monkeypatch.setattr(safetar, "MAX_MEMBERS", 10000)
    extract(data, str(dest))
    assert tree(dest) == {"a": b"", "b": b""}


@pytest.mark.standard_world
def test_limit_not_comparable_with_sizes_raises_the_comparison_error(dest):
    with pytest.raises(TypeError):
        extract(targz(file("a")), str(dest), max_bytes="many")
    assert not dest.exists()


# --- the index and the plan -------------------------------------------------------


@pytest.mark.parametrize(
    "members, message",
    [
        ([file("ok"), special("bin/tool", tarfile.SYMTYPE, "x")], "Unsupported archive member: 'bin/tool'"),
        ([file("a"), special("b", tarfile.LNKTYPE, "a")], "Unsupported archive member: 'b'"),
        ([special("pipe", tarfile.FIFOTYPE)], "Unsupported archive member: 'pipe'"),
        ([special("tty", tarfile.CHRTYPE)], "Unsupported archive member: 'tty'"),
        ([special("disk", tarfile.BLKTYPE)], "Unsupported archive member: 'disk'"),
        ([file("a/../../b")], "Unsafe archive path: 'a/../../b'"),
        ([file("C:x")], "Unsafe archive path: 'C:x'"),
        ([file(".")], "Archive file has an empty path"),
        ([file("./")], "Archive file has an empty path"),
        ([], "Archive has no members"),
        ([file("a/b"), file("a/b")], "Duplicate archive path: 'a/b'"),
        ([file("A/b"), file("a/b")], "Duplicate archive path: 'a/b'"),
        ([file("./x/y"), file("x//y")], "Duplicate archive path: 'x//y'"),
        ([directory("a"), file("a")], "Duplicate archive path: 'a'"),
        ([file("e\u0301"), file("\u00e9")], "Duplicate archive path: '\u00e9'"),
        ([file("STRASSE"), file("stra\u00dfe")], "Duplicate archive path: 'stra\u00dfe'"),
        ([file("Docs/x"), file("docs/y")], "Portable archive path collision: 'docs/y'"),
        ([file("caf\u00e9/a"), file("cafe\u0301/b")], "Portable archive path collision: 'cafe\u0301/b'"),
        ([directory("Docs"), file("docs/y")], "Portable archive path collision: 'docs/y'"),
        ([file("a"), file("a/b")], "Archive file path conflicts with a directory"),
        ([file("a/b"), file("a")], "Archive file path conflicts with a directory"),
        ([file("a/b"), file("A")], "Portable archive path collision: 'A'"),
        ([file("x"), directory("x/y")], "Archive file path conflicts with a directory"),
    ],
)
@pytest.mark.standard_world
def test_index_and_plan_rejections(dest, members, message):
    rejected(targz(*members, format=tarfile.GNU_FORMAT), dest, message)


PATH_MAX = os.pathconf("/", "PC_PATH_MAX")


@pytest.mark.parametrize("part", ["x" * 200, "é" * 100], ids=["ascii", "two bytes a character"])
@pytest.mark.standard_world
def test_a_path_no_destination_can_hold_is_refused(dest, part):
    # Parts of 200 bytes, joined to exactly PATH_MAX bytes: refused before
    # anything is planned; one byte less goes on to the file system, which
    # refuses it under any destination.
    count = PATH_MAX // (len(part.encode()) + 1)
    name = "/".join([part] * count)
    name += "/" + "y" * (PATH_MAX - len(name.encode()) - 1)
    assert len(name.encode()) == PATH_MAX
    rejected(targz(file(name), format=tarfile.GNU_FORMAT), dest, f"Unsafe archive path: {name!r}")
    with pytest.raises(OSError):
        extract(targz(file(name[:-1]), format=tarfile.GNU_FORMAT), str(dest))


@pytest.mark.standard_world
def test_negative_declared_size(dest):
    data = targz(declared("neg", -1), format=tarfile.GNU_FORMAT)
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
            archive.getmembers()
    except tarfile.ReadError as refused:
        # Newer tar readers refuse the header themselves; that error passes.
        with pytest.raises(tarfile.ReadError, match=re.escape(str(refused))):
            extract(data, str(dest))
        assert not dest.exists()
    else:
        rejected(data, dest, "Archive member exceeds size limit: 'neg'")


@pytest.mark.parametrize(
    "limits, members, message",
    [
        # count, then kind, then name, then empty path, then member size, then total
        ({"MAX_MEMBERS": 1}, [file("a"), special("../s", tarfile.SYMTYPE)], "Archive exceeds member limit"),
        ({}, [special("../s", tarfile.SYMTYPE)], "Unsupported archive member: '../s'"),
        ({}, [declared("../big", 2**40)], "Unsafe archive path: '../big'"),
        ({}, [declared(".", 2**40)], "Archive file has an empty path"),
        ({"MAX_EXPANDED_BYTES": 1}, [file("a", b"12"), file("b", b"12")], "Archive exceeds expanded size limit"),
        ({"max_bytes": 1000}, [file("a", b"1" * 600), file("b", b"1" * 1001)], "Archive member exceeds size limit: 'b'"),
        # the whole index before the plan
        ({}, [file("a"), file("a"), special("z", tarfile.SYMTYPE)], "Unsupported archive member: 'z'"),
        # duplicates and collisions entry by entry, conflicts only after them
        ({}, [file("Docs/x"), file("docs/y"), file("docs/y")], "Portable archive path collision: 'docs/y'"),
        ({}, [file("a"), file("a"), file("Docs/x"), file("docs/y")], "Duplicate archive path: 'a'"),
        ({}, [file("a"), file("a/b"), file("c"), file("c")], "Duplicate archive path: 'c'"),
        ({}, [file("a"), file("a/b"), file("D/x"), file("d/y")], "Portable archive path collision: 'd/y'"),
    ],
)
@pytest.mark.standard_world
def test_order_of_rejections(dest, monkeypatch, limits, members, message):
    limits = dict(limits)
    max_bytes = limits.pop("max_bytes", None)
    for name, value in limits.items():
        monkeypatch.setattr(safetar, name, value)
    rejected(targz(*members, format=tarfile.GNU_FORMAT), dest, message, max_bytes=max_bytes)


@pytest.mark.parametrize(
    "members, strip, expected",
    [
        ([directory("pkg"), file("pkg/a.txt", b"a"), file("pkg/sub/b.txt", b"b")], True,
         {"a.txt": b"a", "sub": "<dir>", "sub/b.txt": b"b"}),
        ([file("./pkg/a.txt", b"a"), file("pkg/b", b"b")], True, {"a.txt": b"a", "b": b"b"}),
        ([directory("./"), directory("pkg"), file("pkg/a", b"a")], True, {"a": b"a"}),
        ([directory("pkg"), file("pkg/a", b"a"), file("README", b"r")], True,
         {"pkg": "<dir>", "pkg/a": b"a", "README": b"r"}),
        ([file("pkg/a", b"a"), file("other/b", b"b")], True,
         {"pkg": "<dir>", "pkg/a": b"a", "other": "<dir>", "other/b": b"b"}),
        ([file("Pkg/a", b"a"), file("pkg/b", b"b")], True, None),  # two roots: the collision stands
        ([directory("pkg")], True, {}),
        ([directory("pkg"), file("pkg/a", b"a")], False, {"pkg": "<dir>", "pkg/a": b"a"}),
        ([directory("pkg"), file("pkg/a", b"a")], "yes", {"a": b"a"}),
        ([directory("pkg"), file("pkg/a", b"a")], 0, {"pkg": "<dir>", "pkg/a": b"a"}),
    ],
)
@pytest.mark.standard_world
def test_strip_top_level(dest, members, strip, expected):
    data = targz(*members)
    if expected is None:
        rejected(data, dest, "Portable archive path collision: 'pkg/b'", strip_top_level=strip)
        return
    extract(data, str(dest), strip_top_level=strip)
    assert tree(dest) == expected


# --- host calls, seen through recording stand-ins ---------------------------------


def record_everything(monkeypatch, log, **tarfile_options):
    real_parts = safetar._parts

    def parts(name):
        log.append(("_parts", (name,), {}))
        return real_parts(name)

    def open_file(*args, **kwargs):
        log.append(("open", args, kwargs))
        return Stream(log, "output", builtins.open(*args, **kwargs))

    monkeypatch.setattr(safetar, "io", Recording(log, "io", io))
    monkeypatch.setattr(safetar, "os", Recording(log, "os", os))
    monkeypatch.setattr(safetar, "unicodedata", Recording(log, "unicodedata", unicodedata))
    monkeypatch.setattr(safetar, "tarfile", recording_tarfile(log, **tarfile_options))
    monkeypatch.setattr(safetar, "_parts", parts)
    monkeypatch.setattr(safetar, "open", open_file, raising=False)


@pytest.mark.standard_world
def test_exact_host_calls_for_a_bytes_archive(dest, monkeypatch):
    data = targz(directory("d"), file("d/f", b"xy"))
    log = []
    record_everything(monkeypatch, log)
    extract(data, str(dest))
    root = os.path.realpath(dest)
    d = os.path.join(root, "d")
    f = os.path.join(d, "f")
    exist_ok = {"exist_ok": True}

    def nfc(text):
        return ("unicodedata.normalize", ("NFC", text), {})

    assert log[0] == ("io.BytesIO", (data,), {})
    label, args, kwargs = log[1]
    assert (label, args, list(kwargs)) == ("tarfile.open", (), ["mode", "fileobj"])
    assert kwargs["mode"] == "r:gz" and type(kwargs["fileobj"]) is io.BytesIO
    assert kwargs["fileobj"].getvalue() == data
    assert log[2:] == [
        ("archive.__enter__",),
        ("_parts", ("d",), {}),
        ("_parts", ("d/f",), {}),
        # duplicates and spellings, entry by entry
        nfc("d"), nfc("d"),
        nfc("d/f"), nfc("d"), nfc("d/f"),
        # the planned files' keys, then every entry's proper leading sub-paths
        nfc("d/f"),
        nfc("d"),
        ("os.path.realpath", (str(dest),), {}),
        ("os.makedirs", (root,), exist_ok),
        ("os.path.join", (root, "d"), {}),
        ("os.path.dirname", (d,), {}),
        ("os.path.realpath", (root,), {}),
        ("os.path.commonpath", ((root, root),), {}),
        ("os.makedirs", (root,), exist_ok),
        ("os.path.islink", (d,), {}),
        ("os.makedirs", (d,), exist_ok),
        ("os.path.join", (root, "d", "f"), {}),
        ("os.path.dirname", (f,), {}),
        ("os.path.realpath", (d,), {}),
        ("os.path.commonpath", ((root, d),), {}),
        ("os.makedirs", (d,), exist_ok),
        ("archive.extractfile", "d/f"),
        ("open", (f, "xb"), {}),
        ("source.read", MiB),
        ("output.write", 2),
        ("source.read", MiB),
        ("output.__exit__", None),
        ("source.__exit__", None),
        ("archive.__exit__", (None, None, None)),
    ]
    assert tree(dest) == {"d": "<dir>", "d/f": b"xy"}


@pytest.mark.standard_world
def test_exact_host_calls_for_a_path_archive(tmp_path, dest, monkeypatch):
    path = str(tmp_path / "in.tar.gz")
    with open(path, "wb") as handle:
        handle.write(targz(file("f", b"x")))
    size = os.path.getsize(path)
    log = []
    record_everything(monkeypatch, log)
    with pytest.raises(ValueError, match="compressed"):
        extract(path, str(dest), max_bytes=size - 1)
    assert log == [("os.path.getsize", (path,), {})]
    log.clear()
    extract(path, str(dest), max_bytes=size)
    assert log[:3] == [
        ("os.path.getsize", (path,), {}),
        ("tarfile.open", (), {"mode": "r:gz", "name": path}),
        ("archive.__enter__",),
    ]


@pytest.mark.standard_world
def test_bytes_archive_over_the_limit_is_never_wrapped_or_opened(dest, monkeypatch):
    log = []
    record_everything(monkeypatch, log)
    rejected(targz(file("f")), dest, "Archive exceeds compressed size limit", max_bytes=1)
    assert log == []


@pytest.mark.standard_world
def test_large_member_is_copied_in_blocks(dest, monkeypatch):
    data = os.urandom(3 * MiB)
    log = []
    record_everything(monkeypatch, log)
    extract(targz(file("big", data)), str(dest))
    reads = [entry for entry in log if entry[0] in ("source.read", "output.write")]
    assert reads == [("source.read", MiB), ("output.write", MiB)] * 3 + [("source.read", MiB)]
    assert tree(dest) == {"big": data}


# --- data streams that do not match their headers ----------------------------------


def with_streams(monkeypatch, streams, log=None):
    log = [] if log is None else log
    monkeypatch.setattr(safetar, "tarfile", recording_tarfile(log, streams=streams))
    return log


@pytest.mark.parametrize("stream", [b"123", b"12345", b"1234" + b"5" * MiB])
@pytest.mark.standard_world
def test_size_mismatch_removes_the_partial_file(dest, monkeypatch, stream):
    data = targz(file("first", b"kept"), file("sub/second", b"1234"), file("third", b"3"))
    with_streams(monkeypatch, {"sub/second": io.BytesIO(stream)})
    with pytest.raises(ValueError, match="^Archive member size mismatch: 'sub/second'$"):
        extract(data, str(dest))
    assert tree(dest) == {"first": b"kept", "sub": "<dir>"}


@pytest.mark.standard_world
def test_no_data_stream_is_rejected(dest, monkeypatch):
    with_streams(monkeypatch, {"b": None})
    with pytest.raises(ValueError, match="^Cannot read archive file: 'b'$"):
        extract(targz(file("a", b"1"), file("b", b"2")), str(dest))
    assert tree(dest) == {"a": b"1"}


class Failing(io.BytesIO):
    """A stream whose read fails with `error` once `after` blocks were read."""

    def __init__(self, data, error, after=1):
        super().__init__(data)
        self.error = error
        self.after = after

    def read(self, size=-1):
        if self.after == 0:
            raise self.error
        self.after -= 1
        return super().read(size)


@pytest.mark.standard_world
def test_write_error_removes_the_file_and_raises_the_same_error(dest, monkeypatch):
    log = []
    error = OSError(28, "No space left on device")

    class Full:
        def __init__(self, path, mode):
            self.real = builtins.open(path, mode)

        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            log.append(("output.__exit__", exc_info[1]))
            self.real.close()

        def write(self, block):
            self.real.write(block[:1])
            raise error

    monkeypatch.setattr(safetar, "open", Full, raising=False)
    monkeypatch.setattr(safetar, "os", Recording(log, "os", os))
    with pytest.raises(OSError) as caught:
        extract(targz(file("a", b"12")), str(dest))
    assert caught.value is error
    target = os.path.join(os.path.realpath(dest), "a")
    assert log[-3:] == [
        ("output.__exit__", error),
        ("os.path.isfile", (target,), {}),
        ("os.remove", (target,), {}),
    ]
    assert tree(dest) == {}


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
@pytest.mark.standard_world
def test_an_interruption_removes_the_partial_file(dest, monkeypatch, interruption):
    with_streams(monkeypatch, {"b": Failing(b"x" * (MiB + 1), interruption())})
    with pytest.raises(interruption):
        extract(targz(file("a", b"a"), file("b", b"x" * (MiB + 1))), str(dest))
    assert tree(dest) == {"a": b"a"}


@pytest.mark.standard_world
def test_failed_removal_propagates_with_the_first_error_as_context(dest, monkeypatch):
    removal = PermissionError("cannot remove")

    def remove(path):
        raise removal

    with_streams(monkeypatch, {"a": io.BytesIO(b"123")})
    monkeypatch.setattr(safetar, "os", Recording([], "os", os, {"remove": remove}))
    with pytest.raises(PermissionError) as caught:
        extract(targz(file("a", b"12")), str(dest))
    assert caught.value is removal
    assert str(caught.value.__context__) == "Archive member size mismatch: 'a'"


@pytest.mark.standard_world
def test_existing_target_is_not_touched_by_the_clean_up(dest, monkeypatch):
    dest.mkdir()
    (dest / "a").write_bytes(b"mine")
    log = []
    monkeypatch.setattr(safetar, "os", Recording(log, "os", os))
    with pytest.raises(FileExistsError):
        extract(targz(file("a", b"12")), str(dest))
    assert not [entry for entry in log if entry[0] in ("os.path.isfile", "os.remove")]
    assert tree(dest) == {"a": b"mine"}


# --- the archive as a context manager ----------------------------------------------


@pytest.mark.standard_world
def test_archive_exit_gets_the_error_and_may_suppress_it(dest, monkeypatch):
    log = []
    with_streams(monkeypatch, {}, log)
    with pytest.raises(ValueError) as caught:
        extract(targz(file("a"), file("a")), str(dest))
    kind, value, traceback = log[-1][1]
    assert (log[-1][0], kind, value) == ("archive.__exit__", ValueError, caught.value)
    assert traceback is None or isinstance(traceback, types.TracebackType)

    log = []
    monkeypatch.setattr(safetar, "tarfile", recording_tarfile(log, suppress=True))
    assert extract(targz(file("a"), file("a")), str(dest)) is None
    assert log[-1][1][0] is ValueError
    assert not dest.exists()


@pytest.mark.standard_world
def test_error_in_archive_exit_has_the_body_error_as_context(dest, monkeypatch):
    class Broken:
        def __init__(self, **kwargs):
            self.real = tarfile.open(**kwargs)

        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            self.real.close()
            raise RuntimeError("exit failed")

        def __iter__(self):
            return iter(self.real)

    monkeypatch.setattr(safetar, "tarfile", types.SimpleNamespace(open=Broken))
    with pytest.raises(RuntimeError) as caught:
        extract(targz(file("a"), file("a")), str(dest))
    assert str(caught.value.__context__) == "Duplicate archive path: 'a'"


def _with_statement(manager):
    with manager:
        pass


@pytest.mark.parametrize(
    "methods",
    [
        {"__exit__": lambda self, *exc: None},
        {"__enter__": lambda self: self},
        {"__enter__": staticmethod(lambda: None), "__exit__": staticmethod(lambda *exc: None)},
        {"__enter__": lambda self: self, "__exit__": None},
    ],
    ids=["no __enter__", "no __exit__", "static methods", "__exit__ is None"],
)
@pytest.mark.standard_world
def test_the_archive_is_entered_by_the_interpreters_with_statement(dest, monkeypatch, methods):
    """Whatever the archive object's context methods are, the outcome is a with statement's."""
    opened = type("Opened", (), dict(methods, __iter__=lambda self: iter(())))
    try:
        _with_statement(opened())
        expected = None
    except Exception as error:  # the statement's own outcome, whatever it is
        expected = (type(error), str(error))
    monkeypatch.setattr(safetar, "tarfile", types.SimpleNamespace(open=lambda **kwargs: opened()))
    try:
        extract(targz(file("a")), str(dest))
        pytest.fail("an archive with no members is refused")
    except Exception as error:
        outcome = (type(error), str(error))
    assert outcome == expected or (expected is None and outcome == (ValueError, "Archive has no members"))


@pytest.mark.parametrize(
    "where, members",
    [("__enter__", [file("a")]), ("__exit__", []), ("__exit__", [file("a")])],
    ids=["from __enter__", "from __exit__ after a refusal", "from __exit__ after a completed block"],
)
@pytest.mark.standard_world
def test_a_stop_iteration_leaving_the_archives_with_is_raised_as_it_is(dest, monkeypatch, where, members):
    """A StopIteration out of the archive's context methods leaves the call as it leaves a with statement."""

    class Opened:
        def __init__(self, **kwargs):
            self.real = tarfile.open(**kwargs)

        def __enter__(self):
            if where == "__enter__":
                raise StopIteration("from __enter__")
            return self

        def __exit__(self, *exc):
            self.real.close()
            raise StopIteration("from __exit__")

        def __iter__(self):
            return iter(self.real)

        def __getattr__(self, name):
            return getattr(self.real, name)

    monkeypatch.setattr(safetar, "tarfile", types.SimpleNamespace(open=Opened))
    with pytest.raises(StopIteration, match=f"from {where}"):
        extract(targz(*members), str(dest))
    written = sorted(os.listdir(dest)) if dest.exists() else []
    assert written == (["a"] if where == "__exit__" and members else [])


# --- module-level names ------------------------------------------------------------


@pytest.mark.parametrize(
    "name",
    ["io", "os", "tarfile", "unicodedata", "_parts", "MAX_ARCHIVE_BYTES", "MAX_EXPANDED_BYTES",
     "MAX_MEMBER_BYTES", "MAX_MEMBERS"],
)
@pytest.mark.standard_world
def test_deleted_module_name_raises_name_error(dest, monkeypatch, name):
    monkeypatch.delattr(safetar, name)
    with pytest.raises(NameError) as caught:
        extract(targz(file("a")), str(dest))
    assert caught.value.name == name
    assert str(caught.value) == f"name '{name}' is not defined"
    assert not dest.exists()


@pytest.mark.standard_world
def test_deleted_module_name_is_looked_up_in_the_builtins(dest, monkeypatch):
    monkeypatch.delattr(safetar, "MAX_MEMBERS")
    monkeypatch.setattr(builtins, "MAX_MEMBERS", 1, raising=False)
    rejected(targz(file("a"), file("b")), dest, "Archive exceeds member limit")


def test_byte_limits_are_not_read_when_max_bytes_is_given(dest, monkeypatch):
    for name in ("MAX_ARCHIVE_BYTES", "MAX_EXPANDED_BYTES", "MAX_MEMBER_BYTES"):
        monkeypatch.delattr(safetar, name)
    extract(targz(file("a", b"1")), str(dest), max_bytes=10**6)
    assert tree(dest) == {"a": b"1"}


@pytest.mark.standard_world
def test_open_is_found_in_the_module_before_the_builtins(dest, monkeypatch):
    opened = []

    def open_file(path, mode):
        opened.append(mode)
        return builtins.open(path, mode)

    monkeypatch.setattr(safetar, "open", open_file, raising=False)
    extract(targz(file("a", b"1")), str(dest))
    assert opened == ["xb"]


@pytest.mark.parametrize(
    "replacement, outcome",
    [
        (lambda name: ["renamed", name], {"renamed": "<dir>", "renamed/a": b"1"}),
        (lambda name: (), ValueError("Archive file has an empty path")),
        (lambda name: (7,), TypeError),
        (lambda name: 1 / 0, ZeroDivisionError),
    ],
)
@pytest.mark.standard_world
def test_rebound_parts_is_what_splits_the_names(dest, monkeypatch, replacement, outcome):
    monkeypatch.setattr(safetar, "_parts", replacement)
    data = targz(file("a", b"1"))
    if isinstance(outcome, dict):
        extract(data, str(dest))
        assert tree(dest) == outcome
    elif isinstance(outcome, ValueError):
        rejected(data, dest, outcome.args[0])
    else:
        with pytest.raises(outcome):
            extract(data, str(dest))
        assert not dest.exists()


# --- references --------------------------------------------------------------------


def _existing_file(dest):
    dest.mkdir(exist_ok=True)
    (dest / "a").write_bytes(b"0")


def _link_leading_out(dest):
    dest.mkdir(exist_ok=True)
    os.symlink(dest.parent, dest / "out")


def _link_at_directory_target(dest):
    dest.mkdir(exist_ok=True)
    os.symlink("elsewhere", dest / "x")


def _file_as_destination(dest):
    dest.write_bytes(b"")


# Every way out of a call: success, each rejection, and the host's errors.
LEAK_CASES = {
    "success": (targz(directory("d"), file("d/f", b"xy"), file("g")), None, {}),
    "compressed size limit": (targz(file("a")), ValueError, {"kwargs": {"max_bytes": 10}}),
    "member limit": (targz(file("a"), file("b")), ValueError, {"limits": {"MAX_MEMBERS": 1}}),
    "unsupported member": (targz(special("l", tarfile.SYMTYPE, "x")), ValueError, {}),
    "unsafe path": (targz(file("../a")), ValueError, {}),
    "file with an empty path": (targz(file(".")), ValueError, {}),
    "member size limit": (targz(declared("neg", -1)), ValueError, {}),
    "expanded size limit": (targz(file("a", b"12"), file("b", b"34")), ValueError,
                            {"limits": {"MAX_EXPANDED_BYTES": 3}}),
    "no members": (targz(), ValueError, {}),
    "rejected index": (targz(file("a"), file("A")), ValueError, {}),
    "portable collision": (targz(file("D/a"), file("d/b")), ValueError, {}),
    "file/directory conflict": (targz(file("a"), file("a/b")), ValueError, {}),
    "leaves destination": (targz(file("out/x")), ValueError, {"prepare": _link_leading_out}),
    "directory is a link": (targz(directory("x")), ValueError, {"prepare": _link_at_directory_target}),
    "cannot read": (targz(file("a", b"1")), ValueError, {"streams": {"a": None}}),
    "size mismatch": (targz(file("a", b"12")), ValueError, {"streams": {"a": b"123"}}),
    "short stream": (targz(file("a", b"12")), ValueError, {"streams": {"a": b"1"}}),
    "suppressed by exit": (targz(file("a"), file("a")), None, {"suppress": True}),
    "unreadable archive": (b"plain text", tarfile.ReadError, {}),
    "truncated archive": (targz(file("a", b"1" * 5000))[:60], EOFError, {}),
    "missing archive file": ("/nonexistent/archive.tar.gz", FileNotFoundError, {}),
    "existing file": (targz(file("a", b"1")), FileExistsError, {"prepare": _existing_file}),
    "destination is a file": (targz(file("a")), FileExistsError, {"prepare": _file_as_destination}),
    "deleted global": (targz(file("a")), NameError, {"delete": "MAX_MEMBERS"}),
    "bad call": (None, TypeError, {"kwargs": {"bogus": 1}}),
}


@pytest.mark.parametrize("case", list(LEAK_CASES))
@pytest.mark.standard_world
def test_no_reference_leaks(tmp_path, monkeypatch, leak_check, case):
    data, error, options = LEAK_CASES[case]
    dest = tmp_path / "dest"
    for name, value in options.get("limits", {}).items():
        monkeypatch.setattr(safetar, name, value)
    if "delete" in options:
        monkeypatch.delattr(safetar, options["delete"])
    if "streams" in options or "suppress" in options:
        log = []
        streams = options.get("streams", {})

        def open_archive(**kwargs):
            log.clear()
            fresh = {name: None if stream is None else io.BytesIO(stream) for name, stream in streams.items()}
            return Archive(log, tarfile.open(**kwargs), fresh, options.get("suppress", False))

        monkeypatch.setattr(safetar, "tarfile", types.SimpleNamespace(open=open_archive))

    def run():
        if dest.is_dir() and not dest.is_symlink():
            shutil.rmtree(dest)
        elif os.path.lexists(dest):
            dest.unlink()
        if "prepare" in options:
            options["prepare"](dest)
        try:
            extract(data, str(dest), **options.get("kwargs", {}))
        except Exception as caught:
            assert type(caught) is error
        else:
            assert error is None

    # The interpreter's own caches settle only after a thousand calls or so.
    for _ in range(1000):
        run()
    leak_check(run, rounds=1000)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, RecursionError, PermissionError])
def test_an_error_inside_the_resolution_of_the_destination_is_the_outcome(dest, error):
    """Whatever the host's realpath raises, the first time it is called, ends the call with nothing
    written; it is never passed over for a second attempt."""
    data = targz(file("a.txt", b"a"))
    raised = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "realpath" and not raised:
            raised.append(event)
            raise error("in realpath")

    sys.setprofile(profile)
    try:
        with pytest.raises(error, match="in realpath"):
            extract(data, str(dest))
    finally:
        sys.setprofile(None)
    assert raised and not dest.exists()


@pytest.mark.standard_world
def test_the_declared_size_is_read_at_each_comparison_of_the_copy(dest, monkeypatch):
    """The copy compares with member.size as it is after each block, not as it was before the first."""

    class Shrinking(tarfile.TarInfo):
        armed = False

        @property
        def size(self):
            return self._size - (1 if Shrinking.armed else 0)

        @size.setter
        def size(self, value):
            self._size = value

    class Arming:
        def __init__(self, stream):
            self.stream = stream

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.stream.close()

        def read(self, size):
            block = self.stream.read(size)
            Shrinking.armed = True
            return block

    class Archive(tarfile.TarFile):
        def extractfile(self, member):
            return Arming(super().extractfile(member))

    monkeypatch.setattr(safetar, "tarfile",
                        types.SimpleNamespace(open=lambda **kwargs: Archive.open(tarinfo=Shrinking, **kwargs)))
    with pytest.raises(ValueError, match="^Archive member size mismatch: 'a.txt'$"):
        extract(targz(file("a.txt", b"x" * 100)), str(dest))
    assert os.listdir(dest) == []  # the partly written file is removed
