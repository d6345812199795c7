"""What the packaging scripts accept: wheel tags and contents, and zlib-ng's source tree."""

import importlib.util
import io
import pathlib
import tarfile
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The scripts are not in the sdist: their tests need a clone.
CHECK_DIST = ROOT / "scripts" / "check_dist.py"
check_dist = load(CHECK_DIST) if CHECK_DIST.exists() else None
needs_check_dist = pytest.mark.skipif(check_dist is None, reason="needs a clone: scripts/check_dist.py is not in "
                                                                  "the sdist")
zlib_ng_source = load(ROOT / "build_support" / "zlib_ng_source.py")


@pytest.mark.parametrize("tag, glibc", [
    ("manylinux1_x86_64", (2, 5)),
    ("manylinux2014_x86_64", (2, 17)),
    ("manylinux_2_17_x86_64", (2, 17)),
    ("manylinux_2_28_x86_64", (2, 28)),
    ("manylinux_2_36_aarch64", (2, 36)),
    ("linux_x86_64", None),
    ("musllinux_1_2_x86_64", None),
])
@needs_check_dist
def test_glibc_of_a_platform_tag(tag, glibc):
    assert check_dist.glibc_of(tag) == glibc


def make_wheel(directory, platform, inflater="zlib-ng 2.3.3", drop=()):
    path = directory / f"korvex_core-0.1.0-cp310-cp310-{platform}.whl"
    files = {
        "korvex_core/py.typed": "",
        "korvex_core/utils/logger.py": "",
        "korvex_core/__main__.py": "",
        "korvex_core/utils/safetar.pyi": "",
        "korvex_core/networking/remote_agent/curriculum.pyi": "",
        "korvex_core/utils/safetar.cpython-310-x86_64-linux-gnu.so": "",
        "korvex_core/networking/remote_agent/curriculum.cpython-310-x86_64-linux-gnu.so": "",
        "korvex_core-0.1.0.dist-info/licenses/LICENSE": "",
        "korvex_core-0.1.0.dist-info/licenses/third_party/zlib-ng/LICENSE.md": "",
        "korvex_core/_build_info.py": f'VERSION = "0.1.0"\nINFLATERS = {{"korvex_core.utils.safetar": "{inflater}"}}\n',
    }
    with zipfile.ZipFile(path, "w") as archive:
        for name, text in files.items():
            if name not in drop:
                archive.writestr(name, text)
    return path


@pytest.mark.parametrize("platform, inflater, drop, problem", [
    ("manylinux2014_x86_64.manylinux_2_17_x86_64", "zlib-ng 2.3.3", (), None),
    ("manylinux_2_28_x86_64", "zlib-ng 2.3.3", (), None),
    ("manylinux_2_36_x86_64", "zlib-ng 2.3.3", (), "not manylinux_2_28 or older"),
    ("linux_x86_64", "zlib-ng 2.3.3", (), "not manylinux_2_28 or older"),
    ("manylinux_2_17_x86_64", "zlib 1.2.13", (), "inflates with zlib 1.2.13, not zlib-ng"),
    ("manylinux_2_17_x86_64", "zlib-ng 2.3.3", ("korvex_core-0.1.0.dist-info/licenses/third_party/zlib-ng/LICENSE.md",),
     "missing the licence third_party/zlib-ng/LICENSE.md"),
    ("manylinux_2_17_x86_64", "zlib-ng 2.3.3", ("korvex_core/_build_info.py",), "missing korvex_core/_build_info.py"),
])
@needs_check_dist
def test_check_wheel(tmp_path, platform, inflater, drop, problem):
    problems = check_dist.check_wheel(make_wheel(tmp_path, platform, inflater, drop))
    if problem is None:
        assert problems == []
    else:
        assert len(problems) == 1 and problem in problems[0]


def source_sdist(path, members):
    """A stand-in for the zlib-ng package's sdist: (name relative to its C tree, data or None for a symlink)."""
    with tarfile.open(path, "w:gz") as tar:
        for name, content in members:
            info = tarfile.TarInfo(zlib_ng_source.TREE + name)
            if content is not None:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
            else:
                info.type = tarfile.SYMTYPE
                info.linkname = "/etc/passwd"
                tar.addfile(info)
    return path


def test_unpack_keeps_the_c_tree_without_tests_docs_or_links(tmp_path):
    archive = source_sdist(tmp_path / "s.tar.gz", [
        ("CMakeLists.txt", b"project(zlib)\n"), ("zlib-ng.h.in", b"#define ZLIBNG_VERSION \"2\"\n"),
        ("LICENSE.md", b"zlib\n"), ("arch/x86/a.c", b"int a;\n"), ("test/big.c", b"x"), ("doc/x.md", b"x"),
        ("link", None),
    ])
    target = tmp_path / "tree"
    target.mkdir()
    zlib_ng_source._unpack(archive, target)
    found = sorted(str(path.relative_to(target)) for path in target.rglob("*") if path.is_file())
    assert found == ["CMakeLists.txt", "LICENSE.md", "arch/x86/a.c", "zlib-ng.h.in"]
    assert zlib_ng_source.present(target)


@pytest.mark.parametrize("name", ["../escape.c", "arch/../../escape.c", "a//b.c"])
def test_unpack_refuses_a_name_that_could_leave_the_tree(tmp_path, name):
    archive = source_sdist(tmp_path / "s.tar.gz", [(name, b"x")])
    target = tmp_path / "tree"
    target.mkdir()
    with pytest.raises(RuntimeError, match="unexpected member name"):
        zlib_ng_source._unpack(archive, target)
    assert not (tmp_path / "escape.c").exists()


RETRY = ("WARNING: Retrying (Retry(total=0, connect=None, read=None, redirect=None, status=None)) after connection "
         "broken by 'NewConnectionError('<HTTPSConnection object>: Failed to establish a new connection: {}')': "
         "/simple/zlib-ng/")
NOT_FOUND = ("ERROR: Could not find a version that satisfies the requirement zlib-ng==1.1.0 (from versions: none)\n"
             "ERROR: No matching distribution found for zlib-ng==1.1.0")


@pytest.mark.parametrize("output, cause", [
    # Offline, pip retries, then reports no distribution: the cause is the network, not the version.
    (RETRY.format("[Errno -3] Temporary failure in name resolution") + "\n" + NOT_FOUND, "the network is unreachable"),
    (RETRY.format("[Errno 101] Network is unreachable") + "\n" + NOT_FOUND, "the network is unreachable"),
    (RETRY.format("[Errno 111] Connection refused") + "\n" + NOT_FOUND, "the package index does not answer"),
    (NOT_FOUND, "ERROR: No matching distribution found for zlib-ng==1.1.0"),
    ("WARNING: Location 'file:///x/' is ignored: it is neither a file nor a directory.", "exit 1"),
])
def test_a_failed_download_says_why_in_one_line(output, cause):
    assert zlib_ng_source.pip_failure(output, 1) == cause


@pytest.mark.skipif(not zlib_ng_source.present(), reason="zlib-ng's sources are not in third_party/zlib-ng")
def test_the_zlib_ng_version_named_is_the_one_its_sources_declare():
    # The build's messages name VERSION; `info` reports what the header declares.
    assert zlib_ng_source.declared_version() == zlib_ng_source.VERSION
