"""The header guard of the index: bounded header bytes per member and per archive, well-formed PAX bodies."""

import gzip
import io
import tarfile

import pytest

from archive_builder import directory, file, targz, tree
from gzip_builder import outcome, reference_outcome
from hostile import extended, header, plain, record
from korvex_core.utils import safetar

KiB = 1024
MiB = 1024 * KiB
TOO_LARGE = "Archive header exceeds size limit"
MALFORMED = "Archive has a malformed extended header"


def archive(*blocks):
    return gzip.compress(b"".join(blocks) + b"\0" * 1024, 1)


def long_name_member(length, final="d"):
    """A directory whose GNU long name of `length` bytes reduces to `final`."""
    name = b"./" * ((length - len(final)) // 2) + final.encode()
    return extended(b"L", name + b"\0") + header(name.decode()[:99], tarfile.DIRTYPE)


def refused(data, message):
    result = outcome(data)
    assert result[:3] == ("error", ValueError, message), result
    assert result[4] is None  # nothing written


@pytest.mark.parametrize(
    "blocks",
    [
        [extended(b"x", record(b"path", b"p" * (2 * MiB)))],
        [extended(b"x", b"", declared=10 << 30)],
        [extended(b"x", b"", declared=-1024)],
        [extended(b"g", record(b"comment", b"c" * (2 * MiB)))],
        [extended(b"L", b"n" * (2 * MiB) + b"\0")],
        [extended(b"K", b"k" * (2 * MiB) + b"\0")],
        [extended(b"x", record(b"comment", b"c" * (600 * KiB))), extended(b"L", b"n" * (600 * KiB) + b"\0")],
        [extended(b"g", record(b"comment", b"c" * (600 * KiB))), extended(b"x", record(b"a", b"v" * (500 * KiB)))],
        [extended(b"x", b"".join(record(b"k%d" % index, b"") for index in range(8500)))],
    ],
    ids=["PAX body", "declared 10 GiB, nothing follows", "negative size", "global body", "long name",
         "long link", "PAX and long name", "global and local", "many small records"],
)
def test_member_over_a_mebibyte_of_headers_is_refused(blocks):
    refused(archive(plain("first.txt", b"1"), *blocks, plain("x.txt", b"x")), TOO_LARGE)


def test_a_mebibyte_of_headers_passes_one_block_more_is_refused():
    # A chain: the long-name header block, its body, the member's own header.
    fits = long_name_member(MiB - 3 * 512)
    assert len(fits) == MiB - 512
    result = outcome(archive(fits, plain("x.txt", b"x")))
    assert result == ("tree", {"d": "<dir>", "x.txt": b"x"})
    refused(archive(long_name_member(MiB - 512)), TOO_LARGE)


def test_archive_over_72_mebibytes_of_headers_is_refused():
    # Toward the archive's bound an extended body counts five times: the
    # reader and the extraction keep it as text as well.  A member here:
    # 512 + 900 KiB padded + 4 x 900 KiB + 512 bytes, 4.4 MiB; sixteen fit,
    # seventeen do not.
    members = [long_name_member(900 * KiB, f"d{index}") for index in range(16)]
    assert outcome(archive(*members))[0] == "tree"
    refused(archive(*members, long_name_member(900 * KiB, "last")), TOO_LARGE)


@pytest.mark.parametrize("unit, parts", [(b"ab/", 1333), (b"a/", 2000)])
def test_every_part_of_a_name_counts_toward_the_archive_bound(unit, parts):
    # A part costs 96 bytes: 600 names of 1,333 two-letter parts come to
    # 73 MiB, while names of the same length in parts of 200 letters are far
    # within the bound; "." and empty parts are dropped from a path and cost
    # nothing.
    def names(body):
        return [extended(b"L", b"d%d/" % index + body + b"f\0") + header("f") for index in range(600)]

    refused(archive(*names(unit * parts)), TOO_LARGE)
    assert outcome(archive(*names((b"a" * 200 + b"/") * (len(unit) * parts // 201))))[0] == "tree"
    assert outcome(archive(*names(b"./" * (len(unit) * parts // 2))))[0] == "tree"


@pytest.mark.parametrize("kind", [tarfile.REGTYPE, tarfile.GNUTYPE_SPARSE])
@pytest.mark.standard_world
def test_the_parts_of_names_in_the_header_itself_count(kind):
    # Fifteen long names take 65.9 MiB of the archive's 72 (see above); then
    # 2,000 names of 50 parts in the header's own name field (9.6 MB of
    # parts) are too many, while 2,000 one-part names fit.
    def member(name):
        info = tarfile.TarInfo(name)
        info.type = kind
        return info.tobuf(tarfile.GNU_FORMAT)

    first = [long_name_member(900 * KiB, f"d{index}") for index in range(15)]
    refused(archive(*first, *(member(f"{index:04}/" + "a/" * 47 + "f") for index in range(2000))), TOO_LARGE)
    assert outcome(archive(*first, *(member(f"{index:04}") for index in range(2000))))[0] == "tree"


def test_global_records_count_for_every_member_after_them():
    # 10 KiB of global records cost each later member about 52 KiB toward
    # the archive's bound: 1,000 members fit, 2,000 do not.
    glob = extended(b"g", record(b"comment", b"c" * (10 * KiB)))
    assert outcome(archive(glob, *(plain(f"f{index}") for index in range(1000))))[0] == "tree"
    refused(archive(glob, *(plain(f"f{index}") for index in range(2000))), TOO_LARGE)


@pytest.mark.parametrize(
    "body",
    [
        b"no records at all\n",
        b"1 " + b"a" * 4000,  # the shape that sends a backtracking parser into a long search
        b"1 " + b"9" * 3000 + b" ",
        b"6 abc\n",  # no '='
        b"7 =abc\n",  # no keyword
        b"4 a=\n",  # the length does not match
        b"10 a=b\n",  # the length runs past the body
        b"99999999999999999999 a=b\n",  # a length past any integer the reader could hold
        b"3 \n",
        b"x6 a=\n",
        b"6 a=b",  # no newline
        record(b"path", b"ok") + b"trailing",
        record(b"path", b"ok") + b"\0\0x",  # a NUL, then more
    ],
)
@pytest.mark.parametrize("kind", [b"x", b"g"])
def test_malformed_pax_body_is_refused(body, kind):
    refused(archive(plain("a.txt", b"a"), extended(kind, body), plain("b.txt", b"b")), MALFORMED)


# A PAX body cut short by the end of the data: the reader still parses what
# there is (a backtracking parser spends the square of every run of digits
# on it, and a search to the end for every "hdrcharset=" after its last
# newline) before it fails at the missing header, or, with the strict
# parser, ends the archive there.  Up to the cut it must be well formed and
# within the bound on that work, or it is refused before any reader opens
# the archive; the native engine leaves such an archive to the reference
# engine.
def cut_short(body, kind, first, declared=None):
    head = header("pax", kind, len(body) + 4 * KiB if declared is None else declared)
    return gzip.compress((plain("a.txt", b"a") if first else b"") + head + body, 1)


def reader_outcome(data):
    """What the interpreter's own reader makes of `data`: its error, or the tree of the members it yields."""
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            return ("tree", {member.name: tar.extractfile(member).read() for member in tar})
    except tarfile.ReadError as error:
        return ("error", tarfile.ReadError, str(error), None, None)


@pytest.mark.standard_world
@pytest.mark.parametrize(
    "body, message",
    [
        (b"7" * 255, MALFORMED),
        (b"7" * 160_000, MALFORMED),
        (b"2 " * 24_000, MALFORMED),
        (b"100 =abc", MALFORMED),
        (record(b"path", b"p") + b"x", MALFORMED),
        (record(b"comment", b"1" * 40_000)[:-1], TOO_LARGE),
        (record(b"comment", b"1 hdrcharset=x" * 8000)[:-1], TOO_LARGE),
    ],
    ids=["digits", "160,000 digits", "backtracking shape", "no keyword", "after a record", "digits in a value",
         "hdrcharset searches"],
)
@pytest.mark.parametrize("kind", [b"x", b"g"])
@pytest.mark.parametrize("first", [False, True], ids=["first header", "after a member"])
def test_a_pax_body_cut_short_is_judged_up_to_the_cut(body, message, kind, first, engine, engines_seen):
    assert outcome(cut_short(body, kind, first)) == ("error", ValueError, message, None, None)
    assert engines_seen() == {"native": 0, "reference": 1}


@pytest.mark.standard_world
@pytest.mark.parametrize(
    "body, declared",
    [
        (record(b"path", b"p") + b"12 comm", None),
        (record(b"path", b"p") + b"1", None),
        (record(b"path", b"cut"), None),
        (record(b"path", b"p"), len(record(b"path", b"p"))),  # the records are whole, the end of their block is not
        (b"5 a=", None),
        (record(b"comment", b"1" * 16_000)[:-1], None),
    ],
    ids=["a record cut", "a length cut", "records whole", "padding cut", "a value cut", "digits within the bound"],
)
@pytest.mark.parametrize("kind", [b"x", b"g"])
@pytest.mark.parametrize("first", [False, True], ids=["first header", "after a member"])
def test_a_pax_body_cut_short_otherwise_ends_as_the_reader_ends(body, declared, kind, first, engine, engines_seen):
    data = cut_short(body, kind, first, declared)
    assert outcome(data) == reader_outcome(data)
    assert engines_seen() == {"native": 0, "reference": 1}


# Every header is judged before any member is checked: a refused header
# after a rejected member is the outcome, in either engine.
@pytest.mark.parametrize(
    "member, options",
    [(header("link", tarfile.SYMTYPE), {}), (plain("../escape", b"x"), {}), (plain("big", b"x" * 4000), {"max_bytes": 2000})],
    ids=["unsupported member", "unsafe path", "member over the size limit"],
)
def test_a_refused_header_after_a_rejected_member_comes_first(member, options, engine, engines_seen):
    data = archive(plain("a.txt", b"a"), member, extended(b"x", b"10 a=b\n"), plain("b.txt", b"b"))
    assert outcome(data, **options) == ("error", ValueError, MALFORMED, None, None)
    assert engines_seen()[engine] == 1


def test_garbage_in_the_padding_of_a_pax_body_is_refused():
    body = record(b"path", b"fine.txt")
    block = header("pax", b"x", len(body)) + body + b"1 " + b"a" * (511 - len(body) - 2) + b"\0"
    refused(archive(block, plain("x", b"1")), MALFORMED)


@pytest.mark.parametrize(
    "body, name",
    [
        (record(b"path", b"real-name.txt"), "real-name.txt"),
        (record(b"path", b"a=b=c"), "a=b=c"),
        (record(b"comment", b"two\nlines") + record(b"path", b"p"), "p"),
        (b"07 a=b\n" + record(b"path", b"z"), "z"),  # a leading zero in the length
        (record(b"path", b"q") + b"\0" * 30, "q"),
        (b"", "x"),
    ],
    ids=["path", "equals in value", "newline in value", "leading zero", "NUL padding inside", "empty"],
)
@pytest.mark.standard_world
def test_well_formed_pax_bodies_pass_and_match_the_reader(body, name):
    data = archive(extended(b"x", body), plain("x", b"data"))
    result = outcome(data)
    assert result == ("tree", {name: b"data"})
    assert result == reference_outcome(data)


@pytest.mark.standard_world
def test_headers_within_bounds_extract_as_before():
    members = [file("p" * 150 + f"/{index}", b"x") for index in range(50)]
    data = targz(*members)
    assert outcome(data) == reference_outcome(data)
    result = outcome(targz(*members, format=tarfile.GNU_FORMAT))
    assert result[0] == "tree" and len(result[1]) == 51


def test_ordinary_archives_at_the_limits_extract(tmp_path):
    # 10,000 members with PAX headers, paths of 255 bytes and 30 levels.
    names = ["/".join(["d%04d" % (index // 100)] + ["pp"] * 28 + ["x" * 30 + "%06d" % index + "y" * 129])
             for index in range(10_000)]
    assert {len(name.encode()) for name in names} == {255} and {name.count("/") for name in names} == {29}
    data = targz(*(file(name) for name in names))
    dest = tmp_path / "d"
    safetar.extract_tar_gz_safely(data, str(dest))
    assert (dest / names[-1]).is_file()


@pytest.mark.parametrize("digits, passes", [(16_000, True), (40_000, False)])
def test_long_runs_of_digits_in_pax_bodies_are_bounded(digits, passes):
    # A backtracking PAX parser spends time quadratic in each run of digits.
    data = archive(extended(b"x", record(b"comment", b"1" * digits)) + header("f"))
    if passes:
        assert outcome(data) == ("tree", {"f": b""})
    else:
        refused(data, TOO_LARGE)
