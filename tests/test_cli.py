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
BUNDLE_SUMMARY = "4 members (2 files, 2 directories), 1006 bytes"


def run(child_env, *args, cwd=None):
    return subprocess.run([sys.executable, "-m", "korvex_core", *map(str, args)], cwd=cwd, env=child_env,
                          capture_output=True, text=True, timeout=120)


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


@pytest.mark.parametrize("options", [(), ("--strip-top-level",), ("--max-bytes", "2000")])
def test_check_passes_and_writes_nothing(child_env, bundle, tmp_path, options):
    before = tree(tmp_path)
    result = run(child_env, "check", bundle, *options, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"{bundle}: {BUNDLE_SUMMARY}\n"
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


@pytest.mark.parametrize("command", ["check", "extract"])
@pytest.mark.parametrize("_name, data, options, message", REFUSED, ids=[case[0] for case in REFUSED])
def test_a_refusal_exits_1_with_its_message(child_env, tmp_path, command, _name, data, options, message):
    archive = tmp_path / "archive.tar.gz"
    archive.write_bytes(data)
    destination = tmp_path / "out"
    args = (command, archive, *options) + ((destination,) if command == "extract" else ())
    result = run(child_env, *args, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"{archive}: {message}\n"
    assert not destination.exists()


def test_check_agrees_with_extraction_on_a_plan_conflict(child_env, tmp_path):
    # Rejected only once the whole index is planned: a file where a directory must go.
    archive = tmp_path / "conflict.tar.gz"
    archive.write_bytes(targz(file("a", b"x"), file("a/b", b"y")))
    result = run(child_env, "check", archive)
    assert result.returncode == 1
    assert result.stderr == f"{archive}: Archive file path conflicts with a directory\n"


HOST_ERRORS = [
    ("missing file", None, "FileNotFoundError"),
    ("cut short", BUNDLE[: len(BUNDLE) // 2], "EOFError"),
    ("trailer cut off", BUNDLE[:-10], "BadGzipFile"),  # past the tar's end: refused before writing
    ("not gzip", b"PK\x03\x04" + bytes(60), "ReadError"),
]


@pytest.mark.parametrize("command", ["check", "extract"])
@pytest.mark.parametrize("_name, data, error", HOST_ERRORS, ids=[case[0] for case in HOST_ERRORS])
def test_a_host_error_exits_2_with_one_line(child_env, tmp_path, command, _name, data, error):
    archive = tmp_path / "archive.tar.gz"
    if data is not None:
        archive.write_bytes(data)
    args = (command, archive) + ((tmp_path / "out",) if command == "extract" else ())
    result = run(child_env, *args)
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr
    assert result.stderr.startswith(f"python -m korvex_core: {archive}: {error}: ")


def test_extract_writes_the_archive(child_env, bundle, tmp_path):
    destination = tmp_path / "out"
    result = run(child_env, "extract", bundle, destination, "--strip-top-level")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout == f"{bundle}: {BUNDLE_SUMMARY}\n"
    assert sorted(os.listdir(destination)) == ["a.txt", "sub"]
    assert (destination / "sub" / "b.bin").read_bytes() == bytes(1000)


def test_extract_never_overwrites(child_env, bundle, tmp_path):
    destination = tmp_path / "out"
    assert run(child_env, "extract", bundle, destination).returncode == 0
    (destination / "bundle" / "a.txt").write_bytes(b"mine")
    result = run(child_env, "extract", bundle, destination)
    assert result.returncode == 2
    assert "FileExistsError" in result.stderr
    assert (destination / "bundle" / "a.txt").read_bytes() == b"mine"


@pytest.mark.parametrize("args, status", [
    (("--help",), 0), (("check", "--help"), 0), (("extract", "--help"), 0),
    (("check",), 2), (("extract", "a.tar.gz"), 2), (("check", "a.tar.gz", "--max-bytes", "many"), 2),
    (("unknown",), 2),
])
def test_usage(child_env, args, status):
    result = run(child_env, *args)
    assert result.returncode == status
    assert "usage: python -m korvex_core" in (result.stdout if status == 0 else result.stderr)
