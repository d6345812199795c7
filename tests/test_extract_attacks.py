"""Hostile archives: nothing may appear outside the destination."""

import os
import tarfile
import tempfile

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from archive_builder import (declared, directory, file, gnu_sparse, pax_path, raw_targz, special, targz,
                             tree)
from korvex_core.utils import safetar

extract = safetar.extract_tar_gz_safely


@pytest.fixture
def site(tmp_path):
    """tmp_path with a sentinel directory beside the (not yet made) destination.

    Yields the destination and the sentinel; afterwards checks that nothing
    outside the destination changed.
    """
    sentinel = tmp_path / "sentinel"
    sentinel.mkdir()
    (sentinel / "keep.txt").write_bytes(b"keep")
    dest = tmp_path / "dest"

    def outside():
        return {path: value for path, value in tree(tmp_path).items() if not path.startswith("dest")}

    before = outside()
    yield dest, sentinel
    assert outside() == before


def refused(data, dest, message, **options):
    with pytest.raises(ValueError) as caught:
        extract(data, str(dest), **options)
    assert caught.value.args == (message,)


DEEP = "a/" * 60 + "../" * 61 + "sentinel/evil"  # longer than a plain header holds


@pytest.mark.parametrize(
    "archive_format, member",
    [
        pytest.param(tarfile.USTAR_FORMAT, lambda s: file("../sentinel/evil", b"x"), id="parent"),
        pytest.param(tarfile.USTAR_FORMAT, lambda s: file("a/../../sentinel/evil", b"x"), id="parent inside"),
        pytest.param(tarfile.USTAR_FORMAT, lambda s: file(str(s / "evil"), b"x"), id="absolute"),
        pytest.param(tarfile.USTAR_FORMAT, lambda s: directory("/"), id="root directory"),
        pytest.param(tarfile.USTAR_FORMAT, lambda s: file("..\\sentinel\\evil", b"x"), id="backslashes"),
        pytest.param(tarfile.USTAR_FORMAT, lambda s: file("C:/evil", b"x"), id="drive"),
        pytest.param(tarfile.GNU_FORMAT, lambda s: file(DEEP, b"x"), id="GNU long name"),
        pytest.param(tarfile.GNU_FORMAT, lambda s: directory("../sentinel/d"), id="GNU directory"),
        pytest.param(tarfile.PAX_FORMAT, lambda s: file(DEEP, b"x"), id="PAX long path"),
        pytest.param(tarfile.PAX_FORMAT, lambda s: pax_path("ok.txt", "../sentinel/evil", b"x"), id="PAX path lies"),
        pytest.param(tarfile.PAX_FORMAT, lambda s: pax_path("ok.txt", str(s / "evil"), b"x"), id="PAX absolute"),
    ],
)
def test_names_leading_out_are_refused(site, archive_format, member):
    dest, sentinel = site
    info, data = member(sentinel)
    archive = targz(file("fine.txt", b"ok"), (info, data), format=archive_format)
    name = info.pax_headers.get("path", info.name.rstrip("/"))
    refused(archive, dest, f"Unsafe archive path: {name!r}")
    assert not dest.exists()


@pytest.mark.parametrize(
    "members, name",
    [
        # a link to the outside, then a write through it
        (lambda s: [special("link", tarfile.SYMTYPE, str(s)), file("link/evil", b"x")], "link"),
        (lambda s: [special("link", tarfile.SYMTYPE, "../sentinel"), file("link/evil", b"x")], "link"),
        (lambda s: [directory("d"), special("d/up", tarfile.SYMTYPE, ".."), file("d/up/up/sentinel/evil")], "d/up"),
        # hard links to files outside or inside the archive
        (lambda s: [special("keep", tarfile.LNKTYPE, str(s / "keep.txt"))], "keep"),
        (lambda s: [file("a", b"1"), special("b", tarfile.LNKTYPE, "a")], "b"),
        # devices and FIFOs
        (lambda s: [special("null", tarfile.CHRTYPE)], "null"),
        (lambda s: [special("sda", tarfile.BLKTYPE)], "sda"),
        (lambda s: [special("pipe", tarfile.FIFOTYPE)], "pipe"),
    ],
)
def test_links_and_special_files_are_refused(site, members, name):
    dest, sentinel = site
    data = targz(*members(sentinel), format=tarfile.GNU_FORMAT)
    refused(data, dest, f"Unsupported archive member: {name!r}")
    assert not dest.exists()


def test_bomb_by_member_count(site):
    dest, _ = site
    members = [file(f"f{index}") for index in range(safetar.MAX_MEMBERS + 1)]
    refused(targz(*members), dest, "Archive exceeds member limit")
    assert not dest.exists()


@pytest.mark.parametrize("size", [safetar.MAX_MEMBER_BYTES + 1, 2**40, 8**11 - 1])
@pytest.mark.standard_world
def test_bomb_by_declared_member_size(site, size):
    # The header lies: no data follows it, so only the index can catch it.
    dest, _ = site
    refused(targz(declared("huge", size), format=tarfile.GNU_FORMAT), dest, "Archive member exceeds size limit: 'huge'")
    assert not dest.exists()


@pytest.mark.standard_world
def test_bomb_by_sparse_member(site):
    """A sparse member stores a few bytes and declares a terabyte: its declared size decides."""
    dest, _ = site
    refused(raw_targz(gnu_sparse("ok.bin", 4096, b"x"), gnu_sparse("bomb.bin", 2**40, b"x")), dest,
            "Archive member exceeds size limit: 'bomb.bin'")
    assert not dest.exists()


@pytest.mark.standard_world
def test_sparse_member_within_limits_is_written_whole(site):
    dest, _ = site
    extract(raw_targz(gnu_sparse("holes.bin", 3 << 20, b"head")), str(dest))
    data = (dest / "holes.bin").read_bytes()
    assert len(data) == 3 << 20 and data.startswith(b"head") and data.count(0) == len(data) - 4


@pytest.mark.parametrize("members, message", [
    ([file("bin", b"x"), directory("bin")], "Duplicate archive path: 'bin'"),
    ([directory("bin"), file("bin", b"x")], "Duplicate archive path: 'bin'"),
    ([file("cfg/app.ini", b"ok"), file("CFG/APP.INI", b"evil")], "Duplicate archive path: 'CFG/APP.INI'"),
    ([file("caf\u00e9.txt", b"ok"), file("cafe\u0301.txt", b"evil")], "Duplicate archive path: 'cafe\u0301.txt'"),
    ([file("run.sh", b"ok"), file("./run.sh", b"evil")], "Duplicate archive path: './run.sh'"),
])
def test_members_that_would_land_on_one_path_are_refused(site, members, message):
    dest, _ = site
    refused(targz(*members), dest, message)
    assert not dest.exists()


def test_bomb_by_expanded_size(site):
    # Five members of 256 KiB of zeros compress to almost nothing; scaled down
    # by max_bytes, the archive is small while the total is over the limit.
    dest, _ = site
    members = [file(f"z{index}", bytes(256 * 1024)) for index in range(5)]
    data = targz(*members)
    assert len(data) < 10_000
    refused(data, dest, "Archive exceeds expanded size limit", max_bytes=1024 * 1024)
    assert not dest.exists()


# --- what is already in the destination -------------------------------------------


@pytest.mark.parametrize("link_to", ["sentinel", "dest2", "/"])
@pytest.mark.standard_world
def test_symlink_in_destination_leading_out(site, link_to):
    dest, sentinel = site
    dest.mkdir()
    target = dest.parent / link_to if link_to != "/" else "/"
    if link_to == "dest2":
        (dest.parent / "dest2").mkdir()
    (dest / "sub").symlink_to(target)
    before = tree(dest)
    refused(targz(file("ok", b"1"), file("sub/x", b"x")), dest, "Archive path leaves destination: 'sub/x'")
    assert tree(dest) == {**before, "ok": b"1"}
    if link_to == "dest2":
        assert tree(dest.parent / "dest2") == {}
        (dest.parent / "dest2").rmdir()


@pytest.mark.standard_world
def test_symlinked_directory_target_is_refused(site):
    dest, sentinel = site
    dest.mkdir()
    (dest / "d").symlink_to(sentinel)
    refused(targz(directory("d")), dest, "Archive directory is a link: 'd'")


@pytest.mark.parametrize("link", ["keep.txt", "new.txt"])
def test_existing_symlink_at_a_file_target_is_never_followed(site, link):
    dest, sentinel = site
    dest.mkdir()
    (dest / "f").symlink_to(sentinel / link)
    with pytest.raises(FileExistsError):
        extract(targz(file("f", b"evil")), str(dest))
    assert not os.path.exists(sentinel / "new.txt")


def long_directory(dest, room):
    """A real directory below `dest` whose absolute path is PATH_MAX - 1 - `room` bytes.

    Made part by part through directory descriptors, since its path is too
    long to give whole; returns the path relative to `dest`.
    """
    limit = os.pathconf(str(dest), "PC_PATH_MAX") - 1 - room
    parts = []
    length = len(str(dest))
    while length < limit:
        part = "d" * min(200, limit - length - 1)
        parts.append(part)
        length += 1 + len(part)
    fd = os.open(dest, os.O_RDONLY)
    try:
        for part in parts:
            os.mkdir(part, dir_fd=fd)
            inner = os.open(part, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)
    return "/".join(parts)


@pytest.mark.parametrize(
    "link_target, member",
    [
        # l leads to the long directory; there, out is a link leading out.
        ("{dest}/{long}", "l/out/pwned"),
        # l leads through out and back up: its resolution ends short again.
        ("{long}/out/..", "l/pwned"),
    ],
)
@pytest.mark.standard_world
def test_links_that_resolve_past_the_path_limit_are_refused(tmp_path, link_target, member):
    # realpath cannot look at a path past PATH_MAX and goes on with its text,
    # which stays inside; the kernel walks the short path through the links.
    dest = tmp_path / "dest"
    outside = tmp_path / "outside"
    dest.mkdir()
    outside.mkdir()
    long = long_directory(dest, room=2)
    fd = os.open(dest / long.split("/")[0], os.O_RDONLY)
    try:
        for part in long.split("/")[1:]:
            inner = os.open(part, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.symlink(str(outside), "out", dir_fd=fd)
    finally:
        os.close(fd)
    (dest / "l").symlink_to(link_target.format(dest=dest, long=long))
    refused(targz(file(member, b"x")), dest, f"Archive path leaves destination: {member!r}")
    assert sorted(os.listdir(tmp_path)) == ["dest", "outside"]
    assert os.listdir(outside) == []


# --- whatever a reader yields ----------------------------------------------------


class Record:
    """A member record from a replaced reader."""

    def __init__(self, name, size=0, kind="file"):
        self.name = name
        self.size = size
        self.kind = kind

    def isfile(self):
        return self.kind == "file"

    def isdir(self):
        return self.kind == "dir"


class Reader:
    def __init__(self, records):
        self.records = records

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None

    def __iter__(self):
        return iter(self.records)


@pytest.mark.parametrize(
    "record, error, message",
    [
        (Record(None), ValueError, "Unsafe archive path: None"),
        (Record(b"a"), TypeError, None),
        (Record(42), AttributeError, None),
        (Record("a", size="12"), TypeError, None),
        (Record("a", size=1.5e300), ValueError, "Archive member exceeds size limit: 'a'"),
        (Record("a", kind="dir", size=-5), None, None),
    ],
)
@pytest.mark.standard_world
def test_records_of_any_shape_from_a_replaced_reader(site, monkeypatch, record, error, message):
    dest, _ = site
    monkeypatch.setattr(safetar, "tarfile", type(os)("reader"))
    safetar.tarfile.open = lambda **kwargs: Reader([record])
    data = targz(file("x"))
    if error is None:
        extract(data, str(dest))
        assert tree(dest) == {"a": "<dir>"}
        return
    with pytest.raises(error) as caught:
        extract(data, str(dest))
    if message is not None:
        assert caught.value.args == (message,)
    assert not dest.exists()


PIECES = ["a", "B", "b", ".", "..", "/", "\\", ":", " ", "\u00e9", "e\u0301", "C:"]
MESSAGES = (
    "Unsafe archive path: ",
    "Archive file has an empty path",
    "Duplicate archive path: ",
    "Portable archive path collision: ",
    "Archive file path conflicts with a directory",
)


@settings(max_examples=300, deadline=None)
@given(
    st.lists(
        st.tuples(st.lists(st.sampled_from(PIECES), min_size=1, max_size=6).map("".join), st.booleans()),
        min_size=1,
        max_size=5,
    ),
    st.booleans(),
)
def test_generated_names_extract_inside_or_are_refused(members, strip):
    with tempfile.TemporaryDirectory() as scratch:
        sentinel = os.path.join(scratch, "sentinel")
        os.mkdir(sentinel)
        dest = os.path.join(scratch, "dest")
        data = targz(*(directory(name) if is_dir else file(name, b"x") for name, is_dir in members))
        try:
            extract(data, dest, strip_top_level=strip)
        except ValueError as error:
            assert error.args[0].startswith(MESSAGES)
            assert not os.path.exists(dest)
        assert sorted(os.listdir(scratch)) in (["sentinel"], ["dest", "sentinel"])
        assert os.listdir(sentinel) == []
        for found in tree(dest).values() if os.path.exists(dest) else ():
            assert found in ("<dir>", b"x")
