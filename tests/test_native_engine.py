"""The native engine against the host's steps: the same tree, the same exception and message, the same audit
events, on archives of every writer; and it declines, before writing anything, on what it does not handle."""

import gzip
import io
import os
import posixpath
import shutil
import signal
import subprocess
import sys
import tarfile
import threading
import types
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from archive_builder import declared, directory, file, pax_path, special, targz, tree
from korvex_core.utils import safetar

import engine_runs
from engine_runs import ENGINE, HostOs as _HostOs, writes as _writes
from engine_runs import events as _events, interrupters as _interrupters, recording as _recording, refused as _refused


def run(archive, dest, **options):
    """(outcome, events): the tree written or the error raised, and the audit events seen."""
    return engine_runs.run(safetar, archive, dest, **options)


def both(archive, tmp_path, prepare=None, **options):
    """Runs `archive` through the engine the call chooses, then through the host's steps; returns whether the
    native engine ran, after checking that the two agree."""
    as_path = options.pop("as_path", False)
    outcomes = []
    for name, host in (("native", False), ("host", True)):
        dest = str(tmp_path / name / "dest")
        os.makedirs(os.path.dirname(dest))
        if prepare:
            prepare(dest)
        saved = safetar.os
        if host:
            safetar.os = _HostOs("os")
        try:
            source = archive
            if as_path:
                source = str(tmp_path / (name + ".tgz"))
                with open(source, "wb") as handle:
                    handle.write(archive)
            outcomes.append(run(source, dest, **options))
        finally:
            safetar.os = saved
    (native, native_events), (host, host_events) = outcomes
    assert native == host
    assert _writes(native_events) == _writes(host_events)
    assert (ENGINE, ("native",)) not in host_events
    ran_native = (ENGINE, ("native",)) in native_events
    return ran_native


# --- archives that go the native way -------------------------------------------------------

MEMBERS = [
    directory("pkg"),
    file("pkg/readme.txt", b"read me\n" * 40),
    file("pkg/data.bin", bytes(range(256)) * 900),
    file("pkg/empty"),
    directory("pkg/sub/deeper"),
    file("pkg/sub/deeper/" + "long-name-" * 12 + ".txt", b"long"),
    file("pkg/" + "d" * 90 + "/" + "e" * 90 + "/f", b"prefix"),
    file("pkg/Ünïcödé/naïve.txt", b"text"),
    file("pkg/\udcff-not-utf8", b"bytes"),
]


@pytest.mark.parametrize("format", [tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT],
                         ids=["ustar", "gnu", "pax"])
@pytest.mark.parametrize("as_path", [False, True], ids=["bytes", "path"])
@pytest.mark.parametrize("strip", [False, True], ids=["full", "strip"])
def test_tarfile_archives_go_native_with_the_same_outcome(tmp_path, format, as_path, strip):
    members = [m for m in MEMBERS if format != tarfile.USTAR_FORMAT or "long-name" not in m[0].name]
    if format == tarfile.USTAR_FORMAT:
        members = [m for m in members if "\udcff" not in m[0].name and "Ü" not in m[0].name]
    assert both(targz(*members, format=format), tmp_path, as_path=as_path, strip_top_level=strip)


def _with_fields(member, **fields):
    info, data = member
    for name, value in fields.items():
        setattr(info, name, value)
    return info, data


def _base256_mtime_beside_pax():
    """A time in base-256 beside a PAX mtime, as bsdtar writes a time before 1970."""
    raw = bytearray(gzip.decompress(targz(_with_fields(file("a", b"x"), pax_headers={"mtime": "-86400.5"}),
                                          format=tarfile.PAX_FORMAT)))
    at = raw.index(b"a\0")  # the member's own header, after the PAX header and its record
    raw[at + 136:at + 148] = b"\xff" * 8 + (-86400 & 0xFFFFFFFF).to_bytes(4, "big")
    raw[at + 148:at + 156] = b" " * 8
    raw[at + 148:at + 156] = b"%06o\0 " % sum(raw[at:at + 512])
    return _retarred(bytes(raw))


@pytest.mark.parametrize(
    "archive",
    [
        lambda: targz(_with_fields(file("a", b"x"), mtime=-86400), format=tarfile.GNU_FORMAT),
        lambda: targz(_with_fields(file("a", b"x"), uid=3_000_000, gid=2**31), directory("d"),
                      format=tarfile.GNU_FORMAT),
        _base256_mtime_beside_pax,
    ],
    ids=["time before 1970", "ids over 2,097,151", "base-256 time beside a PAX mtime"],
)
def test_base_256_ids_and_times_go_native(tmp_path, archive):
    assert both(archive(), tmp_path)


@pytest.mark.parametrize("cut", [0, 100, 511], ids=["at a block", "within a block", "a byte short of one"])
def test_an_archive_without_its_end_blocks_goes_native(tmp_path, cut):
    """Ended after a member's data, with or without part of a block after it: the reader's index ends
    there, and so does the engine's."""
    raw = gzip.decompress(targz(file("a", b"x" * 600), file("b/c", b"y")))
    end = 3 * 512 + 2 * 512  # a's header and two blocks of data, then c's header and one block
    assert raw[end:] == b"\0" * len(raw[end:])
    assert both(_retarred(raw[:end] + b"\0" * cut), tmp_path)


def _tool_tree(root):
    os.makedirs(os.path.join(root, "top", "sub", "x" * 120), exist_ok=True)
    os.makedirs(os.path.join(root, "top", "empty"), exist_ok=True)
    for path, data in [("top/a.txt", b"a" * 3000), ("top/sub/b", b""), ("top/sub/" + "x" * 120 + "/" + "y" * 150, b"y"),
                       ("top/ÄÖÜ.txt", b"umlaut")]:
        with open(os.path.join(root, path), "wb") as handle:
            handle.write(data)


TOOLS = {
    "gnu tar gnu": ["tar", "--format=gnu", "-czf"],
    "gnu tar pax": ["tar", "--format=pax", "-czf"],
    "gnu tar ustar": ["tar", "--format=ustar", "-czf"],
    "gnu tar posix xattrs": ["tar", "--format=posix", "--xattrs", "-czf"],
    "bsdtar pax": ["bsdtar", "--format=pax", "-czf"],
    "bsdtar ustar": ["bsdtar", "--format=ustar", "-czf"],
    "bsdtar default": ["bsdtar", "-czf"],
}


@pytest.mark.parametrize("tool", sorted(TOOLS))
def test_tool_written_archives_go_native(tmp_path, tool, child_env):
    command = TOOLS[tool]
    if shutil.which(command[0]) is None:
        pytest.skip(command[0] + " is not installed")
    source = tmp_path / "source"
    _tool_tree(str(source))
    archive = tmp_path / "out.tgz"
    names = ["top"] if "ustar" not in tool else ["top/a.txt", "top/sub/b", "top/empty"]
    subprocess.run(command + [str(archive)] + names, cwd=source, check=True, capture_output=True, env=child_env)
    assert both(archive.read_bytes(), tmp_path / "x")
    assert both(archive.read_bytes(), tmp_path / "y", as_path=True)


def test_git_archive_goes_native(tmp_path, child_env):
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    repo = tmp_path / "repo"
    _tool_tree(str(repo))
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"]
    for step in (["init", "-q"], ["add", "-A"], ["commit", "-qm", "tree"]):
        subprocess.run(git + step, cwd=repo, check=True, capture_output=True, env=child_env)
    data = subprocess.run(git + ["archive", "--format=tar.gz", "--prefix=top/", "HEAD"], cwd=repo, check=True,
                          capture_output=True, env=child_env).stdout
    assert both(data, tmp_path / "x", strip_top_level=True)


def test_the_example_bundle_goes_native(tmp_path):
    example = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "data", "agent-bundle.tar.gz")
    with open(example, "rb") as handle:
        assert both(handle.read(), tmp_path)


# --- rejections, raised natively in the host's order ---------------------------------------

REJECTED = {
    "symlink": [file("a"), special("b", tarfile.SYMTYPE, "a")],
    "hard link": [special("h", tarfile.LNKTYPE, "a")],
    "fifo": [special("f", tarfile.FIFOTYPE)],
    "absolute": [file("/etc/x")],
    "dotdot": [file("a/../../x")],
    "drive": [file("C:x")],
    "backslash": [file("a\\b")],
    "empty path": [file(".")],
    "dot dir only": [directory("./")],
    "duplicate": [file("a/b"), file("a/b")],
    "duplicate by case": [file("A/b"), file("a/b")],
    "duplicate by composition": [file("e\u0301"), file("\u00e9")],
    "collision": [file("Docs/x"), file("docs/y")],
    "file above file": [file("a"), file("a/b")],
    "directory and file": [directory("a"), file("a")],
    "pax path unsafe": [pax_path("ok", "../escape")],
    "path too long": [file("/".join(["p" * 200] * 21))],
}


@pytest.mark.parametrize("case", sorted(REJECTED))
def test_rejections_are_the_hosts(tmp_path, case):
    assert both(targz(*REJECTED[case]), tmp_path)


@pytest.mark.parametrize(
    "options",
    [{"max_bytes": 10}, {"max_bytes": 1000}, {"max_bytes": 5000}, {"max_bytes": 0}],
    ids=["compressed", "member", "expanded", "zero"],
)
def test_limits_are_the_hosts(tmp_path, options):
    data = targz(file("a", b"x" * 3000), file("b", b"y" * 3000))
    assert both(data, tmp_path, **options)
    assert both(data, tmp_path / "p", as_path=True, **options)


def test_the_member_count_is_read_from_the_module(tmp_path, monkeypatch):
    monkeypatch.setattr(safetar, "MAX_MEMBERS", 2)
    assert both(targz(file("a"), file("b"), file("c")), tmp_path / "three")
    assert both(targz(file("a"), file("b")), tmp_path / "two")


# --- what already exists in the destination ---------------------------------------------------

def _existing_file(dest):
    os.makedirs(dest)
    with open(os.path.join(dest, "a.txt"), "wb") as handle:
        handle.write(b"kept")


def _existing_dirs(dest):
    os.makedirs(os.path.join(dest, "pkg", "sub"))


def _link_inside(dest):
    os.makedirs(os.path.join(dest, "real"))
    os.symlink("real", os.path.join(dest, "pkg"))


def _link_outside(dest):
    os.makedirs(dest)
    os.symlink("/", os.path.join(dest, "pkg"))


def _file_in_the_way(dest):
    os.makedirs(dest)
    with open(os.path.join(dest, "pkg"), "wb"):
        pass


@pytest.mark.parametrize(
    "prepare, native",
    [(_existing_file, True), (_existing_dirs, True), (_link_inside, False), (_link_outside, False),
     (_file_in_the_way, False)],
    ids=["existing file", "existing directories", "link inside", "link outside", "file in the way"],
)
def test_what_exists_decides_before_anything_is_written(tmp_path, prepare, native):
    data = targz(file("b.txt", b"b"), directory("pkg/sub"), file("pkg/sub/c", b"c"), file("a.txt", b"new"))
    assert both(data, tmp_path, prepare=prepare) is native


# --- declining: the host's own outcome, and nothing native before it ------------------------------

def _header_block(data, offset=0):
    return data[offset:offset + 512]


def _retarred(payload):
    return gzip.compress(payload, mtime=0)


def _raw_tar(*members):
    return gzip.decompress(targz(*members, format=tarfile.GNU_FORMAT))


def _bad_checksum():
    raw = bytearray(_raw_tar(file("a", b"x"), file("b", b"y")))
    raw[1024 + 148:1024 + 156] = b"0000000\0"
    return _retarred(bytes(raw))


def _base256_size():
    raw = bytearray(_raw_tar(file("a", b"x")))
    raw[124:136] = b"\x80" + b"\0" * 10 + b"\x01"
    raw[148:156] = b" " * 8
    raw[148:156] = b"%06o\0 " % sum(raw[:512])
    return _retarred(bytes(raw))


def _sparse():
    raw = bytearray(_raw_tar(file("a", b"x")))
    raw[156] = ord("S")
    raw[148:156] = b" " * 8
    raw[148:156] = b"%06o\0 " % sum(raw[:512])
    return _retarred(bytes(raw))


def _crc_damage():
    data = bytearray(targz(file("a", b"x" * 100)))
    data[-8] ^= 0xFF
    return bytes(data)


def _garbage_after():
    return targz(file("a", b"x")) + b"not gzip"


def _cut_short():
    return targz(file("a", b"x" * 5000))[:-20]


def _second_member_damaged():
    data = bytearray(gzip.compress(b"\0" * 4096))
    data[-5] ^= 1
    return targz(file("a", b"x")) + bytes(data)


DECLINED = {
    "bad checksum": _bad_checksum,
    "base-256 size": _base256_size,
    "sparse": _sparse,
    "gzip CRC": _crc_damage,
    "garbage after": _garbage_after,
    "cut short": _cut_short,
    "second gzip member damaged": _second_member_damaged,
    "not gzip": lambda: b"plain text",
    "empty tar": lambda: gzip.compress(b"\0" * 1024),
    "negative size (base-256)": lambda: targz(declared("n", -1)),
}


@pytest.mark.parametrize("case", sorted(DECLINED))
def test_the_engine_declines_with_the_hosts_outcome(tmp_path, case):
    assert not both(DECLINED[case](), tmp_path)


@pytest.mark.parametrize("case", sorted(DECLINED))
def test_a_declined_path_call_shows_only_the_reference_engines_events(tmp_path, monkeypatch, case):
    path = str(tmp_path / "in.tgz")
    with open(path, "wb") as handle:
        handle.write(DECLINED[case]())
    declined = run(path, str(tmp_path / "declined"))
    own = safetar._parts
    monkeypatch.setattr(safetar, "_parts", lambda name: own(name))
    forced = run(path, str(tmp_path / "forced"))
    assert declined[1] == forced[1]
    assert [e for e in declined[1] if e[0] == "open" and e[1][0] == path]  # the host's reader opened it


def test_a_path_the_engine_extracts_is_opened_once_as_the_host_opens_it(tmp_path, monkeypatch):
    """The host's steps open the archive twice, each announced: their proof pass reads it before the
    host's reader opens it."""
    path = str(tmp_path / "in.tgz")
    with open(path, "wb") as handle:
        handle.write(targz(file("a", b"x")))

    def archive_events(events):
        return [e for e in events if e[0] == ENGINE or (e[0] == "open" and e[1][0] == path)]

    result, native = run(path, str(tmp_path / "native"))
    own = safetar._parts
    monkeypatch.setattr(safetar, "_parts", lambda name: own(name))
    reference = run(path, str(tmp_path / "reference"))[1]
    assert result == ("tree", {"a": b"x"})
    assert [e[0] for e in archive_events(native)] == [ENGINE, "open"]
    assert [e[0] for e in archive_events(reference)] == [ENGINE, "open", "open"]
    assert archive_events(native)[1:] == archive_events(reference)[2:]


def _headers_over_the_bound():
    from hostile import extended, plain, record

    return gzip.compress(extended(b"x", record(b"path", b"p" * (2 << 20))) + plain("a", b"1") + b"\0" * 1024)


@pytest.mark.parametrize("refused, as_path, over", [(("open", "/b"), False, False), (("os.mkdir", "/sub"), False, False),
                                                    (("open", "/sub/c"), False, False), (("open", ".tgz"), True, False),
                                                    (("open", ".tgz"), True, True)],
                         ids=["open of a file", "os.mkdir", "open below a directory", "open of the archive",
                              "open of an archive whose headers are refused"])
def test_an_audit_hook_that_raises_stops_both_engines_alike(tmp_path, refused, as_path, over):
    data = targz(file("a", b"1"), file("b", b"2"), file("sub/c", b"3"), file("d", b"4"))
    data = _headers_over_the_bound() if over else data
    _refused.append(refused)
    try:
        assert both(data, tmp_path, as_path=as_path)
    finally:
        _refused.clear()


@pytest.mark.parametrize("link", [False, True], ids=["native", "declined after its plan"])
@pytest.mark.parametrize("strip", [False, True], ids=["full", "strip"])
def test_the_plan_is_announced_once_before_the_destination_is_touched(tmp_path, link, strip):
    data = targz(directory("top"), file("top/a.txt", b"abc"), directory("top/pkg/sub"), file("top/pkg/\u00e9", b""),
                 file("top/pkg/sub/\udcff", b"xy"))

    def prepare(dest):
        os.makedirs(os.path.join(dest, "real"))
        os.symlink("real", os.path.join(dest, "pkg" if strip else "top"))

    assert both(data, tmp_path, prepare=prepare if link else None, strip_top_level=strip) is not link
    seen = [(event, args) for event, args in _events if event in (engine_runs.PLAN, "os.mkdir", "open")]
    plans = [args for event, args in seen if event == engine_runs.PLAN]
    top = "" if strip else "top/"
    expected = ([] if strip else [("top", "directory", 0)]) + [
        (top + "a.txt", "file", 3), (top + "pkg/sub", "directory", 0), (top + "pkg/\u00e9", "file", 0),
        (top + "pkg/sub/\udcff", "file", 2)]
    assert plans == [(tuple(expected),)]
    assert seen.index((engine_runs.PLAN, plans[0])) < min(i for i, (event, args) in enumerate(seen)
                                                          if event == "os.mkdir")


def test_an_audit_hook_that_raises_at_the_plan_stops_both_engines_before_anything_is_written(tmp_path):
    _refused.append((engine_runs.PLAN, "))"))
    try:
        assert both(targz(file("a", b"1"), file("sub/c", b"3")), tmp_path)
    finally:
        _refused.clear()
    assert not os.path.exists(tmp_path / "native" / "dest")


@pytest.mark.parametrize("existing", ["b", "sub/c", "sub/deeper/e"])
def test_a_failed_step_leaves_no_event_behind_for_the_steps_after_it(tmp_path, existing):
    """Each event comes just before its own action: where a file exists already, the events stop there,
    as the host's steps stop there."""
    data = targz(file("a", b"1"), file("b", b"2"), file("sub/c", b"3"), file("sub/deeper/e", b"5"),
                 *[file(f"z{i:03d}", b"z") for i in range(300)])

    def prepare(dest):
        os.makedirs(os.path.dirname(os.path.join(dest, existing)))
        with open(os.path.join(dest, existing), "wb"):
            pass

    assert both(data, tmp_path, prepare=prepare)
    dest = str(tmp_path / "host" / "dest")  # the host's run, which the native one matched
    seen = [(event, args[0]) for event, args in _events if str(args[0]).startswith(dest)]
    assert seen and not [path for _, path in seen if os.path.basename(path).startswith("z")]


@pytest.mark.parametrize("existing", ["/sub", "/dest"], ids=["a directory", "the destination"])
def test_an_audit_hooks_os_error_at_mkdir_of_an_existing_directory_is_passed_over(tmp_path, existing):
    """As the host's os.makedirs(exist_ok=True) passes over it: the tree is written all the same."""
    data = targz(file("a", b"1"), file("sub/c", b"3"))
    _refused.append(("os.mkdir", existing))
    try:
        assert both(data, tmp_path, prepare=lambda dest: os.makedirs(dest + "/sub"))
    finally:
        _refused.clear()


def test_a_bytes_subclass_gets_the_hosts_steps(tmp_path):
    class Archive(bytes):
        pass

    result, events = run(Archive(targz(file("a", b"x"))), str(tmp_path / "d"))
    assert result == ("tree", {"a": b"x"})
    assert (ENGINE, ("native",)) not in events


# --- observers, rebinding, interruption ---------------------------------------------------------------

def test_a_trace_function_sees_one_native_call(tmp_path):
    calls = []

    def trace(frame, event, arg):
        calls.append(frame.f_code.co_name)

    data = targz(*MEMBERS[:4])
    sys.settrace(trace)
    try:
        traced = run(data, str(tmp_path / "traced"))
    finally:
        sys.settrace(None)
    assert (ENGINE, ("native",)) in traced[1]
    assert traced[0] == run(data, str(tmp_path / "plain"))[0]
    assert "realpath" in calls  # the destination is resolved by the host's function


def test_rebinding_the_modules_os_takes_the_hosts_steps(tmp_path, monkeypatch):
    monkeypatch.setattr(safetar, "os", _HostOs("os"))
    result, events = run(targz(file("a", b"x")), str(tmp_path / "d"))
    assert result == ("tree", {"a": b"x"})
    assert (ENGINE, ("native",)) not in events


def test_sigint_ends_the_inflating_pass_with_nothing_written(tmp_path):
    packer = zlib.compressobj(1, zlib.DEFLATED, 31)
    tail = targz(file("a", b"x"))
    chunks = [packer.compress(gzip.decompress(tail))]
    zeros = b"\0" * (64 << 20)
    chunks += [packer.compress(zeros) for _ in range(32)]  # 2 GiB after the tar's end
    data = b"".join(chunks) + packer.flush()
    dest = str(tmp_path / "d")
    with pytest.raises(KeyboardInterrupt):
        with engine_runs.interrupted_in_the_call():
            safetar.extract_tar_gz_safely(data, dest, max_bytes=1 << 40)
    assert not os.path.exists(dest)


def test_sigint_while_writing_removes_the_file_being_written(tmp_path):
    data = targz(file("first", b"1"), file("big", b"\0" * (64 << 20)))
    dest = str(tmp_path / "d")
    main = threading.main_thread().ident

    def interrupt_soon(event, args):
        if event == "open" and str(args[0]).endswith("/big"):
            threading.Timer(0.001, signal.pthread_kill, (main, signal.SIGINT)).start()

    _interrupters.append(interrupt_soon)
    try:
        with pytest.raises(KeyboardInterrupt):
            safetar.extract_tar_gz_safely(data, dest)
    finally:
        _interrupters.clear()
    assert tree(dest) == {"first": b"1"}


# --- PAX keywords that change nothing the extraction reads ---------------------------------------------------

IGNORED_PAX = {
    "SCHILY.dev": "2049", "SCHILY.ino": "1234567", "SCHILY.nlink": "2", "SCHILY.fflags": "nodump,uappnd",
    "LIBARCHIVE.creationtime": "1700000000.5", "comment": "made by hand", "RHT.security.selinux":
    "unconfined_u:object_r:user_home_t:s0", "SCHILY.acl.access": "user::rw-,group::r--,other::r--",
    "SCHILY.acl.default": "user::rwx,group::r-x,other::r-x", "SCHILY.acl.ace": "owner@:rw-p--aARWcCos:-------:allow",
    "SCHILY.xattr.user.text": "a value", "SCHILY.xattr.user.binary": "\udcff\x00\udcfe",
    "LIBARCHIVE.xattr.user.text": "YSB2YWx1ZQ", "SCHILY.xattr.security.selinux": "system_u:object_r:tmp_t:s0\x00",
}
# Keywords the engine does not take, though the reader ignores some of them too.
OTHER_PAX = {"SCHILY.realsize": "10", "SCHILY.filetype": "file", "LIBARCHIVE.symlinktype": "file",
             "charset": "ISO-IR 10646 2000 UTF-8", "SCHILY.xattr": "no name", "custom.keyword": "x"}


def _with_pax(member, headers):
    info, data = member
    info.pax_headers = dict(headers)
    return info, data


@pytest.mark.parametrize("keyword", sorted(IGNORED_PAX))
def test_pax_keywords_the_reader_only_keeps_go_native(tmp_path, keyword):
    headers = {keyword: IGNORED_PAX[keyword]}
    members = [_with_pax(directory("top"), headers), _with_pax(file("top/a", b"data"), headers),
               _with_pax(file("top/" + "n" * 120, b"long"), {**headers, "mtime": "1.5"})]
    assert both(targz(*members), tmp_path)


def test_all_those_keywords_together_go_native(tmp_path):
    assert both(targz(_with_pax(file("a/b", b"x" * 700), IGNORED_PAX), file("a/c", b"y")), tmp_path, as_path=True)


@pytest.mark.parametrize("keyword", sorted(OTHER_PAX))
def test_other_pax_keywords_take_the_hosts_steps(tmp_path, keyword):
    assert not both(targz(_with_pax(file("a", b"x"), {keyword: OTHER_PAX[keyword]})), tmp_path)


def test_bsdtar_archives_with_xattrs_and_file_flags_go_native(tmp_path, child_env):
    if shutil.which("bsdtar") is None:
        pytest.skip("bsdtar is not installed")
    source = tmp_path / "source"
    _tool_tree(str(source))
    try:
        os.setxattr(source / "top" / "a.txt", "user.note", b"text")
        os.setxattr(source / "top" / "sub" / "b", "user.blob", b"\xff\x00\xfe")
    except OSError as error:
        pytest.skip("no user xattrs here: %s" % error)
    flagged = shutil.which("chattr") is not None and subprocess.run(
        ["chattr", "+d", str(source / "top" / "a.txt")], capture_output=True).returncode == 0
    archive = tmp_path / "out.tgz"
    subprocess.run(["bsdtar", "--format=pax", "--xattrs", "--fflags", "-czf", str(archive), "top"], cwd=source,
                   check=True, capture_output=True, env=child_env)
    raw = gzip.decompress(archive.read_bytes())
    assert b"SCHILY.xattr.user.blob=" in raw and b"LIBARCHIVE.xattr.user.note=" in raw
    if flagged:
        assert b"SCHILY.fflags=nodump" in raw
    assert both(archive.read_bytes(), tmp_path / "x")
    assert both(archive.read_bytes(), tmp_path / "y", as_path=True)


# --- the writer: data kept from the index pass or read again, descriptors of directories -----------------------

_MiB = 1 << 20
LAYOUTS = {
    # all the data fits in what the index pass keeps: one pass over the stream
    "all kept": [file(f"d{i % 7}/f{i}", bytes([i % 251]) * (i * 37 % 3000)) for i in range(300)],
    # the bound is passed midway: what was kept is let go, the data is read again
    "bound passed midway": [file(f"m/{i}", bytes([i]) * _MiB) for i in range(18)] + [file("m/last", b"end")],
    # the first member alone is past the bound
    "large first member": [file("big", b"\x07" * (17 * _MiB)), file("d/small", b"s"), file("d/other", b"o")],
    # empty files and directories only
    "no data": [directory("a"), file("a/empty"), file("a/b/empty"), directory("c/d")],
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("as_path", [False, True], ids=["bytes", "path"])
def test_data_kept_or_read_again_gives_the_hosts_tree(tmp_path, layout, as_path):
    assert both(targz(*LAYOUTS[layout]), tmp_path, as_path=as_path)


@pytest.mark.parametrize("parent", ["d\u00e9st", "d\udcffst", "plain"])
def test_the_destinations_spelling_gives_the_hosts_events(tmp_path, parent):
    members = [file("a/x", b"1"), file("a/y", b"2"), file("b\u00fc/z", b"3"), directory("c")]
    assert both(targz(*members), tmp_path / parent)


# Child-script lines that take every descriptor the limit allows but `free`.
_FILL = """held = []
try:
    while True:
        held.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
for _ in range(free):
    os.close(held.pop())"""

_LOW_LIMIT = """
import os, resource, sys
from korvex_core.utils import safetar
soft = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
with open(sys.argv[1], "rb") as handle:
    data = handle.read()
events = []
sys.addaudithook(lambda event, args: events.append(args) if event == "korvex_core.utils.safetar.engine" else None)
free = int(sys.argv[3])
FILL
before = sorted(os.listdir("/proc/self/fd"))
safetar.extract_tar_gz_safely(data, sys.argv[4])
after = sorted(os.listdir("/proc/self/fd"))
print(events == [("native",)], before == after)
""".replace("FILL", _FILL)


@pytest.mark.parametrize("free", [3, 6, 40])
def test_directories_past_the_descriptors_left_are_written_by_path(tmp_path, free, child_env):
    """Descriptors of directories are kept only as far as the process has some to spare; running out of them
    while writing gives the whole tree all the same, and none is left open."""
    members = [file(f"dir{d:02d}/sub/f{i}", bytes([d, i])) for d in range(30) for i in range(3)]
    archive = tmp_path / "many.tgz"
    archive.write_bytes(targz(*members))
    dest = tmp_path / "dest"
    out = subprocess.run([sys.executable, "-c", _LOW_LIMIT, str(archive), "128", str(free), str(dest)],
                         capture_output=True, text=True, env=child_env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]
    assert tree(str(dest)) == {
        **{f"dir{d:02d}": "<dir>" for d in range(30)},
        **{f"dir{d:02d}/sub": "<dir>" for d in range(30)},
        **{f"dir{d:02d}/sub/f{i}": bytes([d, i]) for d in range(30) for i in range(3)},
    }


_SPARE = """
import json, os, resource, sys
from korvex_core.utils import safetar
archive, dest, free, engine = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
if engine == "reference":
    own = safetar._parts
    safetar._parts = lambda name: own(name)
engines = []
sys.addaudithook(lambda event, args: engines.append(args[0]) if event == "korvex_core.utils.safetar.engine" else None)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
before = set(os.listdir("/proc/self/fd"))
FILL
try:
    safetar.extract_tar_gz_safely(archive, dest)
    outcome = None
except OSError as error:
    outcome = [type(error).__name__, error.errno, str(error).replace(dest, "<dest>")]
for fd in held:
    os.close(fd)
written = sorted(os.path.relpath(os.path.join(top, name), dest) for top, dirs, files in os.walk(dest)
                 for name in dirs + files) if os.path.isdir(dest) else None
print(json.dumps([outcome, written, engines, len(set(os.listdir("/proc/self/fd")) - before)]))
""".replace("FILL", _FILL)


def test_with_few_descriptors_to_spare_both_engines_stop_alike(tmp_path, child_env):
    """The native engine never needs more descriptors than the host's steps: with fewer than it needs, the
    host's steps run and meet the limit where they meet it."""
    import json

    archive = tmp_path / "a.tgz"
    archive.write_bytes(targz(*[file(f"d{d}/sub/f{i}", b"x") for d in range(3) for i in range(3)]))
    engines = set()
    for free in range(0, 5):
        outcomes = []
        for engine in ("native", "reference"):
            dest = tmp_path / f"{engine}{free}"
            out = subprocess.run([sys.executable, "-c", _SPARE, str(archive), str(dest), str(free), engine],
                                 capture_output=True, text=True, env=child_env)
            assert out.returncode == 0, out.stderr
            outcome, written, ran, left = json.loads(out.stdout)
            assert left == 0, "a descriptor was left open"
            outcomes.append((outcome, written))
            engines.update(ran if engine == "native" else [])
        assert outcomes[0] == outcomes[1], free
    assert engines == {"native", "reference"}  # the native engine ran where it could


# --- generated archives ----------------------------------------------------------------------------------------

PART = st.sampled_from(["a", "A", "b", "é", "e\u0301", "Straße", "STRASSE", "c.txt", "..", ".", ""])


@st.composite
def archives(draw):
    members = []
    for _ in range(draw(st.integers(1, 6))):
        name = "/".join(draw(st.lists(PART, min_size=1, max_size=3)))
        if draw(st.booleans()):
            members.append(directory(name or "x"))
        else:
            members.append(file(name, draw(st.binary(max_size=40))))
    return members, draw(st.booleans())


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(archives())
def test_generated_archives_agree(tmp_path_factory, drawn):
    members, strip = drawn
    both(targz(*members), tmp_path_factory.mktemp("g"), strip_top_level=strip)


# --- mutated headers: whatever the engine accepts, it reads as the host reads it ------------------------------

BASES = [
    _raw_tar(file("pkg/" + "n" * 120, b"gnu long"), directory("pkg/d/"), file("pkg/d/x", b"x" * 700)),
    gzip.decompress(targz(pax_path("short", "pkg/" + "p" * 130 + "/é", b"pax"), file("pkg/b", b"b"))),
    gzip.decompress(targz(file("p" * 90 + "/" + "q" * 90 + "/r", b"prefix"), directory("d"),
                          format=tarfile.USTAR_FORMAT)),
]


def _with_checksum(raw, at):
    header = bytearray(raw[at:at + 512])
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return raw[:at] + bytes(header) + raw[at + 512:]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.sampled_from(range(len(BASES))), st.lists(st.tuples(st.integers(0, 2047), st.integers(0, 255)),
                                                     min_size=1, max_size=4), st.booleans())
def test_mutated_headers_agree(tmp_path_factory, base, changes, fix_checksums):
    raw = bytearray(BASES[base])
    for at, value in changes:
        raw[at % len(raw)] = value
    raw = bytes(raw)
    if fix_checksums:
        for at in sorted({(at % len(raw)) // 512 * 512 for at, _ in changes}):
            raw = _with_checksum(raw, at)
    both(gzip.compress(raw, mtime=0), tmp_path_factory.mktemp("m"))


def test_a_rebinding_by_another_thread_during_the_call_governs_the_next_call(tmp_path, monkeypatch, engines_seen):
    """What the native engine calls is read at the call's start: another thread that rebinds the
    module's names and the host's functions while the lock is released changes the next call only."""
    data = targz(*[file(f"pkg/f{i:03d}.txt", bytes([i]) * 4096) for i in range(200)])
    expected = {"pkg": "<dir>", **{f"pkg/f{i:03d}.txt": bytes([i]) * 4096 for i in range(200)}}

    def refuse(*args, **kwargs):
        raise AssertionError("a function rebound during the call was called by it")

    def rebind():
        monkeypatch.delattr(safetar, "unicodedata")
        monkeypatch.setattr(os, "makedirs", refuse)
        monkeypatch.setattr(posixpath, "realpath", refuse)
        monkeypatch.setattr(safetar, "os", _HostOs("os"))

    with engine_runs.in_the_call(rebind):
        safetar.extract_tar_gz_safely(data, str(tmp_path / "d"))
    assert engines_seen() == {"native": 1, "reference": 0}
    assert tree(str(tmp_path / "d")) == expected
    with pytest.raises(NameError):
        safetar.extract_tar_gz_safely(data, str(tmp_path / "e"))  # the next call: the reference engine
    assert engines_seen() == {"native": 1, "reference": 1}
