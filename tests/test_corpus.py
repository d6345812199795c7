"""Other tar readers' own test archives (tests/corpus, listed in its SOURCES.md) through the engine the module
chooses and through the host's steps: the same tree or the same exception and message, the same writes, from
bytes and from a path; archives that ordinary tools write go the native way, and the engine declines only on
the kinds of input it documents. `scripts/corpus_counts.py` prints the counts per corpus."""

import os
import re

import pytest

from corpus_runner import CORPUS, INDEX_REFUSALS, both, documented_decline, names, read
from korvex_core.utils import safetar

# Written by ordinary tools in their ordinary formats (GNU tar's gnu, ustar and posix with xattrs, bsdtar's
# pax, tarfile, Go's writer, Perl's and Java's tar writers, git-style long names): the engine must run.
TOOL_WRITTEN = {
    "go-file-and-dir.tar.gz", "go-gnu.tar.gz", "go-gnu-utf8.tar.gz", "go-pax.tar.gz", "go-star.tar.gz",
    "go-trailing-slash.tar.gz", "go-ustar.tar.gz", "go-ustar-file-devs.tar.gz", "go-v7.tar.gz", "go-xattrs.tar.gz",
    "go-writer.tar.gz", "go-hardlink.tar.gz",
    "libarchive-test_compat_gtar_1.tar.gz", "libarchive-test_compat_gzip_1.tar.gz",
    "libarchive-test_compat_perl_archive_tar.tar.gz", "libarchive-test_compat_plexus_archiver_tar.tar.gz",
    "libarchive-test_pax_xattr_header_all.tar.gz", "libarchive-test_pax_xattr_header_libarchive.tar.gz",
    "libarchive-test_pax_xattr_header_schily.tar.gz", "libarchive-test_read_pax_xattr_schily.tar.gz",
    "libarchive-test_read_format_tar_concatenated.tar.gz",
    "node-tar-body-byte-counts.tar.gz", "node-tar-dir.tar.gz", "node-tar-file.tar.gz", "node-tar-links.tar.gz",
    "node-tar-long-linkname.tar.gz", "node-tar-next-file-has-long.tar.gz",
    "tar-rs-directory.tar.gz", "tar-rs-link.tar.gz", "tar-rs-pax.tar.gz", "tar-rs-reading_files.tar.gz",
    "tar-rs-simple.tar.gz", "tar-rs-spaces.tar.gz", "tar-rs-xattrs.tar.gz", "tar-rs-file_times.tar.gz",
    "tar-split-t.tar.gz", "tar-split-longlink.tar.gz", "tar-split-fatlonglink.tar.gz",
}

# Archives on which the two engines are known to differ: name -> what differs.
KNOWN_DIFFERENCES = {}

CASES = [pytest.param(name, marks=pytest.mark.xfail(strict=True, reason=KNOWN_DIFFERENCES[name]))
         if name in KNOWN_DIFFERENCES else name for name in names()]


def test_the_corpus_is_there_and_every_archive_has_its_source():
    with open(os.path.join(CORPUS, "SOURCES.md"), encoding="utf-8") as handle:
        listed = set(re.findall(r"^\| `([^`]+\.tar\.gz)` \|", handle.read(), re.M))
    assert listed == set(names())
    assert set(TOOL_WRITTEN) <= set(names())
    assert set(KNOWN_DIFFERENCES) <= set(names())


@pytest.mark.parametrize("as_path", [False, True], ids=["bytes", "path"])
@pytest.mark.parametrize("name", CASES)
def test_both_engines_agree_on_the_corpus(tmp_path, name, as_path):
    data = read(name)
    chosen, host, chosen_writes, host_writes, native = both(safetar, data, str(tmp_path), as_path)
    assert chosen == host
    assert chosen_writes == host_writes
    if host[0] == "error" and host[1] is ValueError and host[2].startswith(INDEX_REFUSALS):
        assert host[3] is None  # refused from the headers: the destination was not even created
    if name in TOOL_WRITTEN:
        assert native
    if not native:
        assert documented_decline(data) is not None
