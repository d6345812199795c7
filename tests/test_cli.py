"""python -m korvex_core: info, check and extract, as a user runs them."""

import ast
import os
import subprocess
import sys
import tarfile

import pytest

import korvex_core
from archive_builder import directory, file, special, targz, tree
from korvex_core import _build_info

BUNDLE = targz(directory("bundle"), file("bundle/a.txt", b"alpha\n"), directory("bundle/sub"),
               file("bundle/sub/b.bin", bytes(1000)))
# The files, directories and bytes extraction writes: with --strip-top-level,
# bundle/ itself is not among them.
BUNDLE_SUMMARY = "2 files, 2 directories, 1006 bytes"
STRIPPED_SUMMARY = "2 files, 1 directory, 1006 bytes"


def run(child_env, *args, cwd=None, stdin=None):
    return subprocess.run([sys.executable, "-m", "korvex_core", *map(str, args)], cwd=cwd, env=child_env,
                          capture_output=True, text=True, timeout=120, input=stdin)


@pytest.fixture
def bundle(tmp_path):
    path = tmp_path / "bundle.tar.gz"
    path.write_bytes(BUNDLE)
    return path


@pytest.mark.parametrize("args", [(), ("info",)])
def test_info_says_what_the_build_is(child_env, args):
    result = run(child_env, *args)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"korvex-core {korvex_core.__version__}"
    assert lines[1].startswith(f"korvex_core.utils.safetar: inflates with {_build_info.INFLATERS['korvex_core.utils.safetar']} (safetar.")
    assert lines[2].startswith("korvex_core.networking.remote_agent.curriculum: inflates nothing (curriculum.")
    assert lines[3].startswith(f"interpreter: CPython {'.'.join(map(str, sys.version_info[:3]))}")
    assert lines[4].startswith(f"build: {_build_info.BUILD_TYPE}")


def test_version_is_the_installed_distribution_version():
    from importlib import metadata

    assert korvex_core.__version__ == metadata.version("korvex-core")


def test_build_info_names_an_inflater_for_safetar():
    inflater = _build_info.INFLATERS["korvex_core.utils.safetar"]
    assert inflater.split()[0] in {"zlib-ng", "zlib"}
    # A plain literal module: tools may read it without importing it.
    ast.literal_eval(repr(_build_info.INFLATERS))


@pytest.mark.parametrize("options, line", [
    ((), BUNDLE_SUMMARY), (("--strip-top-level",), STRIPPED_SUMMARY), (("--max-bytes", "2000"), BUNDLE_SUMMARY),
])
def test_check_passes_and_writes_nothing(child_env, bundle, tmp_path, options, line):
    before = tree(tmp_path)
    result = run(child_env, "check", bundle, *options, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"{bundle}: {line}\n"
    assert tree(tmp_path) == before


def test_check_leaves_no_scratch_directory(child_env, bundle, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    result = run(dict(child_env, TMPDIR=str(scratch)), "check", bundle)
    assert result.returncode == 0, result.stderr
    assert list(scratch.iterdir()) == []


REFUSED = [
    ("unsafe name", targz(file("ok.txt"), file("../evil.sh", b"x")), (), "Unsafe archive path: '../evil.sh'"),
    ("symlink", targz(special("link", tarfile.SYMTYPE, "/etc/passwd")), (), "Unsupported archive member: 'link'"),
    ("duplicate", targz(file("a"), file("A")), (), "Duplicate archive path: 'A'"),
    ("member over the limit", targz(file("big", bytes(3000))), ("--max-bytes", "2000"),
     "Archive member exceeds size limit: 'big'"),
    ("no members", targz(), (), "Archive has no members"),
]


@pytest.mark.parametrize("command", ["check", "list", "extract"])
@pytest.mark.parametrize("_name, data, options, message", REFUSED, ids=[case[0] for case in REFUSED])
def test_a_refusal_exits_1_with_its_message(child_env, tmp_path, command, _name, data, options, message):
    archive = tmp_path / "archive.tar.gz"
    archive.write_bytes(data)
    destination = tmp_path / "out"
    args = (command, archive, *options) + ((destination,) if command == "extract" else ())
    result = run(child_env, *args, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"python -m korvex_core: {archive}: {message}\n"
    assert not destination.exists()


def test_check_agrees_with_extraction_on_a_plan_conflict(child_env, tmp_path):
    # Rejected only once the whole index is planned: a file where a directory must go.
    archive = tmp_path / "conflict.tar.gz"
    archive.write_bytes(targz(file("a", b"x"), file("a/b", b"y")))
    result = run(child_env, "check", archive)
    assert result.returncode == 1
    assert result.stderr == f"python -m korvex_core: {archive}: Archive file path conflicts with a directory\n"


HOST_ERRORS = [
    ("missing file", None, "FileNotFoundError"),
    ("cut short", BUNDLE[: len(BUNDLE) // 2], "EOFError"),
    ("trailer cut off", BUNDLE[:-10], "BadGzipFile"),  # past the tar's end: refused before writing
    ("not gzip", b"PK\x03\x04" + bytes(60), "ReadError"),
]


@pytest.mark.parametrize("command", ["check", "list", "extract"])
@pytest.mark.parametrize("_name, data, error", HOST_ERRORS, ids=[case[0] for case in HOST_ERRORS])
def test_a_damaged_archive_exits_3_with_one_line(child_env, tmp_path, command, _name, data, error):
    archive = tmp_path / "archive.tar.gz"
    if data is not None:
        archive.write_bytes(data)
    args = (command, archive) + ((tmp_path / "out",) if command == "extract" else ())
    result = run(child_env, *args)
    assert result.returncode == 3, result.stderr
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr
    assert result.stderr.startswith(f"python -m korvex_core: {archive}: {error}: ")


LONGER_DATA = r"""
import io, sys, tarfile
from korvex_core.__main__ import main

extractfile = tarfile.TarFile.extractfile
if sys.argv[1] == "longer":  # a reader whose data for "b" runs one byte past its declared size
    def longer(self, member):
        stream = extractfile(self, member)
        return io.BytesIO(stream.read() + b"!") if member.name == "b" else stream
    tarfile.TarFile.extractfile = longer
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("reader, planted, status, message", [
    ("longer", False, 3, "Archive member size mismatch: 'b'"),
    # Refused after "a" was written: unsafe, not damaged.
    ("standard", True, 1, "Archive path leaves destination: 'b/c'"),
])
def test_a_refusal_after_writing_began_is_told_by_what_was_written(child_env, tmp_path, reader, planted, status,
                                                                 message):
    archive = tmp_path / "archive.tar.gz"
    archive.write_bytes(targz(file("a", b"x"), file("b/c" if planted else "b", b"y")))
    destination = tmp_path / "out"
    if planted:
        (tmp_path / "elsewhere").mkdir()
        destination.mkdir()
        (destination / "b").symlink_to(tmp_path / "elsewhere")
    result = subprocess.run([sys.executable, "-c", LONGER_DATA, reader, "extract", str(archive), str(destination)],
                            env=child_env, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (status, ""), result.stderr
    assert result.stderr.endswith(f": {message}\n"), result.stderr
    assert (destination / "a").read_bytes() == b"x"
    assert not (destination / "b").exists() or planted


def test_extract_writes_the_archive(child_env, bundle, tmp_path):
    destination = tmp_path / "out"
    result = run(child_env, "extract", bundle, destination, "--strip-top-level")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout == f"{bundle}: {STRIPPED_SUMMARY}\n"
    assert sorted(os.listdir(destination)) == ["a.txt", "sub"]
    assert (destination / "sub" / "b.bin").read_bytes() == bytes(1000)


def test_extract_never_overwrites(child_env, bundle, tmp_path):
    destination = tmp_path / "out"
    assert run(child_env, "extract", bundle, destination).returncode == 0
    (destination / "bundle" / "a.txt").write_bytes(b"mine")
    result = run(child_env, "extract", bundle, destination)
    assert result.returncode == 4
    # The destination is named, not the archive: the archive is sound.
    assert result.stderr.startswith(f"python -m korvex_core: {destination}: FileExistsError: ")
    assert (destination / "bundle" / "a.txt").read_bytes() == b"mine"


def test_a_destination_that_is_a_file_exits_4(child_env, bundle, tmp_path):
    destination = tmp_path / "out"
    destination.write_bytes(b"mine")
    result = run(child_env, "extract", bundle, destination)
    assert (result.returncode, result.stdout) == (4, "")
    assert result.stderr.startswith(f"python -m korvex_core: {destination}: FileExistsError: ")
    assert destination.read_bytes() == b"mine"


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser writes into a read-only directory")
def test_a_destination_without_permission_exits_4(child_env, bundle, tmp_path):
    closed = tmp_path / "closed"
    closed.mkdir(mode=0o500)
    result = run(child_env, "extract", bundle, closed / "out")
    assert result.returncode == 4, result.stderr
    assert "PermissionError" in result.stderr


@pytest.mark.parametrize("data, line", [
    (targz(file("a", b"x")), "1 file, 0 directories, 1 byte"),
    (targz(directory("d"), file("d/a"), file("d/b", b"xy")), "2 files, 1 directory, 2 bytes"),
])
@pytest.mark.parametrize("command", ["check", "extract"])
def test_the_summary_is_pluralised(child_env, tmp_path, command, data, line):
    archive = tmp_path / "archive.tar.gz"
    archive.write_bytes(data)
    args = (command, archive) + ((tmp_path / "out",) if command == "extract" else ())
    result = run(child_env, *args)
    assert (result.returncode, result.stdout) == (0, f"{archive}: {line}\n"), result.stderr


LISTED = targz(directory("pkg"), file("pkg/b.txt", b"bb"), directory("pkg/sub"), file("pkg/sub/a.bin", bytes(300)),
               file("pkg/a.txt", b"a"))


@pytest.mark.parametrize("options, entries", [
    ((), [("directory", 0, "pkg"), ("file", 2, "pkg/b.txt"), ("directory", 0, "pkg/sub"),
          ("file", 300, "pkg/sub/a.bin"), ("file", 1, "pkg/a.txt")]),
    (("--strip-top-level",), [("file", 2, "b.txt"), ("directory", 0, "sub"), ("file", 300, "sub/a.bin"),
                              ("file", 1, "a.txt")]),
])
def test_list_shows_what_would_be_written_in_plan_order(child_env, tmp_path, options, entries):
    archive = tmp_path / "archive.tar.gz"
    archive.write_bytes(LISTED)
    before = tree(tmp_path)
    result = run(child_env, "list", archive, *options, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    *rows, last = result.stdout.splitlines()
    assert [tuple(row.split()) for row in rows] == [(kind, str(size), path) for kind, size, path in entries]
    assert last.startswith(f"{archive}: 3 files, ")
    assert tree(tmp_path) == before


@pytest.mark.parametrize("command", ["check", "list", "extract"])
def test_json_is_one_object_with_the_outcome(child_env, bundle, tmp_path, command):
    import json

    extra = (tmp_path / "out",) if command == "extract" else ()
    result = run(child_env, command, "--json", bundle, *extra)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    answer = json.loads(result.stdout)
    assert (answer["outcome"], answer["status"], answer["message"]) == ("ok", 0, None)
    assert answer["counts"] == {"files": 2, "directories": 2, "bytes": 1006}
    if command == "list":
        assert [entry["path"] for entry in answer["entries"]] == ["bundle", "bundle/a.txt", "bundle/sub",
                                                                 "bundle/sub/b.bin"]
        assert answer["entries"][3] == {"path": "bundle/sub/b.bin", "kind": "file", "size": 1000}
    # A failure is one object too, with the message and the same status.
    again = run(child_env, command, "--json", tmp_path / "missing.tar.gz", *extra)
    answer = json.loads(again.stdout)
    assert (again.returncode, again.stderr, answer["outcome"], answer["status"]) == (3, "", "damaged", 3)
    assert answer["message"].startswith(f"{tmp_path / 'missing.tar.gz'}: FileNotFoundError: ")


@pytest.mark.parametrize("command", ["check", "list", "extract"])
def test_dash_reads_the_archive_from_standard_input(child_env, tmp_path, command):
    extra = (tmp_path / "out",) if command == "extract" else ()
    result = subprocess.run([sys.executable, "-m", "korvex_core", command, "-", *map(str, extra)], env=child_env,
                            cwd=tmp_path, input=BUNDLE, capture_output=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    assert result.stdout.decode().splitlines()[-1] == f"<stdin>: {BUNDLE_SUMMARY}"
    assert not (tmp_path / "-").exists()


COUNT_OPENS = r"""
import sys
from korvex_core.__main__ import main
archive = sys.argv[1]
opens = []
sys.addaudithook(lambda event, args: event == "open" and args[0] == archive and opens.append(args[1]))
status = main(sys.argv[2:])
print(status, len(opens), file=sys.stderr)
"""


@pytest.mark.parametrize("command", ["check", "list", "extract"])
def test_the_archive_is_opened_once(child_env, bundle, tmp_path, command):
    extra = (tmp_path / "out",) if command == "extract" else ()
    result = subprocess.run([sys.executable, "-c", COUNT_OPENS, str(bundle), command, str(bundle), *map(str, extra)],
                            env=child_env, capture_output=True, text=True, timeout=120)
    assert result.stderr.split() == ["0", "1"], result.stderr


STOPPED_AT_THE_PLAN = r"""
import json, os, sys, types
from korvex_core.__main__ import main
from korvex_core.utils import safetar

class HostOs(types.ModuleType):  # the host's os through another module object: the native engine declines
    def __getattr__(self, name):
        return getattr(os, name)

if sys.argv[1] == "reference":
    safetar.os = HostOs("os")
archive = sys.argv[2]
seen = []

def hook(event, args):
    if event.startswith("korvex_core.utils.safetar."):
        seen.append([event.rpartition(".")[2], args[0] if event.endswith(".engine") else len(args[0])])
    elif event == "os.mkdir" or event == "open" and (args[0] == archive or "x" in str(args[1])):
        seen.append([event, "archive" if args[0] == archive else "write"])

sys.addaudithook(hook)
status = main(sys.argv[3:])
print(status, json.dumps(seen), file=sys.stderr)
"""


@pytest.mark.parametrize("ran, opens", [("native", 1), ("reference", 2)])
@pytest.mark.parametrize("command", ["check", "list"])
def test_check_and_list_stop_at_the_plan_with_one_read(child_env, bundle, command, ran, opens):
    # The engine's own read is the only one: its plan is the listing and the counts, and nothing is
    # resolved or written after it.  (The reference engine's pass and reader each open the archive.)
    import json

    result = subprocess.run([sys.executable, "-c", STOPPED_AT_THE_PLAN, ran, str(bundle), command, str(bundle)],
                            env=child_env, capture_output=True, text=True, timeout=120)
    status, _, seen = result.stderr.strip().rpartition("\n")[2].partition(" ")
    assert status == "0", result.stderr
    assert json.loads(seen) == [["engine", ran]] + [["open", "archive"]] * opens + [["plan", 4]]
    assert result.stdout.splitlines()[-1] == f"{bundle}: {BUNDLE_SUMMARY}"


@pytest.mark.parametrize("plan, line", [
    (None, "2 files written, 1.0 MiB"),
    ((("a", "file", 3), ("b", "file", 1 << 20), ("d", "directory", 0), ("d/c", "file", 1 << 20)),
     "2 of 3 files written, 1.0 MiB of 2.0 MiB"),
], ids=["before the plan", "out of the plan's totals"])
def test_progress_counts_files_and_bytes(tmp_path, plan, line):
    import io

    from korvex_core.__main__ import Progress, Watch

    watch = Watch(str(tmp_path))
    watch.plan = plan
    for name, size in (("a", 3), ("b", 1 << 20)):
        (tmp_path / name).write_bytes(bytes(size))
        watch.files.append(str(tmp_path / name))
    stream = io.StringIO()
    progress = Progress(watch, stream)
    progress.draw()
    assert stream.getvalue() == f"\r\033[Kpython -m korvex_core: {line}"


@pytest.mark.parametrize("args, status", [
    (("--help",), 0), (("check", "--help"), 0), (("list", "--help"), 0), (("extract", "--help"), 0),
    (("check",), 2), (("extract", "a.tar.gz"), 2), (("check", "a.tar.gz", "--max-bytes", "many"), 2),
    (("check", "a.tar.gz", "--max-bytes", "0"), 2), (("extract", "a.tar.gz", "d", "--max-bytes", "-1"), 2),
    (("unknown",), 2),
])
def test_usage(child_env, args, status):
    result = run(child_env, *args)
    assert result.returncode == status
    assert "usage: python -m korvex_core" in (result.stdout if status == 0 else result.stderr)


@pytest.mark.parametrize("args", [("--help",), ("check", "--help"), ("extract", "--help")])
def test_help_names_every_exit_status(child_env, args):
    from korvex_core.__main__ import EXIT_STATUS

    text = " ".join(run(child_env, *args).stdout.split())
    for code, meaning in EXIT_STATUS:
        assert f"{code} {meaning}" in text


@pytest.mark.parametrize("plan, counts", [
    ((), (0, 0, 0)),
    ((("a", "file", 1),), (1, 0, 1)),
    # Parents count once, whether an entry names them or not, and in whatever order they come.
    ((("a/b/c", "file", 2), ("a", "directory", 0), ("a/b/d", "file", 3)), (2, 2, 5)),
    ((("x", "directory", 0), ("x/y/z/w", "file", 0), ("x/y", "directory", 0)), (1, 3, 0)),
    ((("p/q", "directory", 0), ("p/q/r", "directory", 0), ("p/s", "file", 7)), (1, 3, 7)),
])
def test_the_counts_of_a_plan(plan, counts):
    from korvex_core.__main__ import plan_counts

    assert plan_counts(plan) == dict(zip(("files", "directories", "bytes"), counts))
