"""Gzip streams of every shape: the native engine gives every archive the members, bytes and outcome of the
reference engine (the interpreter's own gzip reader after the proof pass, gzip_builder.reference_outcome)."""

import gzip
import os
import shutil
import subprocess
import sys
import tarfile
import zlib

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from archive_builder import directory, file, pax_path, targz, tree
from gzip_builder import (FCOMMENT, FEXTRA, FHCRC, FNAME, FTEXT, member, native_engine_ran, outcome,
                          reference_outcome, split_members, tar_bytes)
from korvex_core.utils import safetar

EXAMPLE = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "data", "agent-bundle.tar.gz")
MEMBERS = (
    directory("pkg"),
    file("pkg/readme.txt", b"read me\n" * 40),
    file("pkg/data.bin", bytes(range(256)) * 9),
    file("pkg/empty"),
    pax_path("pkg/short", "pkg/" + "long-name-" * 12 + ".txt", b"pax"),
)
PAYLOAD = tar_bytes(*MEMBERS)


def same(archive, **options):
    native = outcome(archive, **options)
    assert native == reference_outcome(archive, **options)
    return native


# --- when the native engine serves -------------------------------------------------


def test_the_native_engine_serves_the_standard_library():
    assert native_engine_ran(targz(*MEMBERS))


@pytest.mark.parametrize(
    "replace, native",
    [
        (lambda mp: mp.setattr(gzip, "GzipFile", type("GzipFile", (gzip.GzipFile,), {})), False),
        (lambda mp: mp.setattr(gzip.GzipFile, "read", lambda self, size=-1: gzip.GzipFile.read(self, size)), False),
        (lambda mp: mp.setattr(tarfile.TarFile, "gzopen", classmethod(tarfile.TarFile.gzopen.__func__)), False),
        (lambda mp: mp.setitem(tarfile.TarFile.OPEN_METH, "gz", "taropen"), False),
        (lambda mp: mp.setattr(tarfile, "open", tarfile.TarFile.open), False),
        (lambda mp: mp.setattr(safetar, "io", type(os)("io")), False),
        (lambda mp: mp.delitem(sys.modules, "gzip"), False),
        (lambda mp: mp.setattr(zlib, "decompressobj", zlib.decompressobj), True),  # the same object again
    ],
    ids=["GzipFile", "GzipFile.read", "gzopen", "OPEN_METH", "tarfile.open", "io", "no gzip module", "zlib itself"],
)
def test_anything_replaced_gets_the_calls_it_got_before(monkeypatch, replace, native):
    data = targz(*MEMBERS)
    replace(monkeypatch)
    try:
        assert native_engine_ran(data) is native
    finally:
        monkeypatch.undo()
    assert native_engine_ran(data)


# --- damaged data is refused before anything is written --------------------------------


# Faults after the tar's end, which the tar reader's index never meets:
# refused with messages of the module's own.
CRC = "Archive gzip member fails its CRC-32 check"
CUT = "Archive gzip data ends before its member does"


def crc_damaged(data):
    damaged = bytearray(data)
    damaged[-8] ^= 0xFF
    return bytes(damaged)


def length_damaged(data):
    damaged = bytearray(data)
    damaged[-4] ^= 0x01
    return bytes(damaged)


@pytest.mark.parametrize(
    "archive, error, message",
    [
        (crc_damaged(member(PAYLOAD)), gzip.BadGzipFile, CRC),
        (length_damaged(member(PAYLOAD)), gzip.BadGzipFile, "Archive gzip member's length does not match its data"),
        (member(PAYLOAD)[:-3], gzip.BadGzipFile, CUT),
        (member(PAYLOAD)[:-8], gzip.BadGzipFile, CUT),
        (member(PAYLOAD) + crc_damaged(member(b"")), gzip.BadGzipFile, CRC),
        (member(PAYLOAD) + b"\x1f\x8b\x09" + bytes(7), gzip.BadGzipFile, "Archive gzip data is damaged"),
        (member(PAYLOAD) + b"\x1f\x8b\x08\x00", gzip.BadGzipFile, CUT),
    ],
    ids=["crc", "length", "cut in trailer", "no trailer", "second member crc", "second member method",
         "second member cut"],
)
@pytest.mark.parametrize("given", ["bytes", "path"])
def test_damaged_stream_is_refused_before_anything_is_written(tmp_path, archive, error, message, given):
    if given == "path":
        path = tmp_path / "in.tar.gz"
        path.write_bytes(archive)
        archive = str(path)
    dest = tmp_path / "dest"
    with pytest.raises(error) as caught:
        safetar.extract_tar_gz_safely(archive, str(dest))
    assert str(caught.value).startswith(message)
    assert not dest.exists()
    assert same(archive)[1] is error


@pytest.mark.parametrize(
    "tail",
    [b"\0", b"\0" * 10000, b"garbage after the last member", b"\0\0\0trailing", b"\x1f", b"\x1f\x8c more"],
    ids=["one zero", "zero padding", "garbage", "zeros then garbage", "lone magic byte", "wrong magic"],
)
def test_bytes_after_the_last_member_are_accepted(tail):
    result = same(member(PAYLOAD) + tail)
    assert result[0] == "tree" and result[1]["pkg/readme.txt"] == b"read me\n" * 40


def test_several_members_make_one_stream():
    result = same(split_members(PAYLOAD, [1, 511, 512, 513, 5000, len(PAYLOAD) - 1]))
    assert result == outcome(targz(*MEMBERS))


# --- the attack corpus, real-world archives, hand-made streams ------------------------------


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def real_world_archives(tmp):
    """Archives of a small tree made by GNU tar, bsdtar, gzip and the standard library."""
    root = os.path.join(tmp, "src")
    os.makedirs(os.path.join(root, "pkg", "sub"))
    for index in range(5):
        with open(os.path.join(root, "pkg", "sub" if index % 2 else "", f"f{index}.txt"), "wb") as handle:
            handle.write(os.urandom(700 * index) + b"text " * 300 * index)
    made = {"example bundle": read(EXAMPLE)}
    for tool, flags in (("tar", ["--format=gnu"]), ("tar", ["--format=pax"]), ("bsdtar", [])):
        if shutil.which(tool):
            out = os.path.join(tmp, f"{tool}{len(made)}.tar.gz")
            subprocess.run([tool, *flags, "-czf", out, "-C", root, "pkg"], check=True)
            made[f"{tool} {' '.join(flags)}"] = read(out)
    if shutil.which("gzip"):
        plain = os.path.join(tmp, "plain.tar")
        with tarfile.open(plain, "w", format=tarfile.USTAR_FORMAT) as archive:
            archive.add(os.path.join(root, "pkg"), "pkg")
        subprocess.run(["gzip", "-k", "-9", plain], check=True)
        gzipped = read(plain + ".gz")
        made["gzip -9 (FNAME)"] = gzipped
        made["two gzip members"] = gzipped + member(b"")
    for name, fmt in (("USTAR", tarfile.USTAR_FORMAT), ("GNU", tarfile.GNU_FORMAT), ("PAX", tarfile.PAX_FORMAT)):
        made[f"tarfile {name}"] = targz(*MEMBERS[:-1], format=fmt)
    return made


def test_real_world_archives(tmp_path):
    archives = real_world_archives(str(tmp_path))
    for name, data in archives.items():
        result = same(data)
        assert result[0] == "tree", name
        assert native_engine_ran(data), name


def attack_corpus():
    """The hostile archives of the attack tests, as bytes."""
    import test_extract_attacks as attacks
    from archive_builder import declared, gnu_sparse, raw_targz, special

    return [
        targz(file("fine.txt", b"ok"), file("../sentinel/evil", b"x")),
        targz(file("a/" * 60 + "../" * 61 + "evil", b"x"), format=tarfile.GNU_FORMAT),
        targz(pax_path("ok.txt", "/abs/evil", b"x")),
        targz(special("link", tarfile.SYMTYPE, "/etc"), file("link/evil", b"x"), format=tarfile.GNU_FORMAT),
        targz(file("a", b"1"), special("b", tarfile.LNKTYPE, "a"), format=tarfile.GNU_FORMAT),
        targz(declared("huge", 2**40), format=tarfile.GNU_FORMAT),
        raw_targz(gnu_sparse("ok.bin", 4096, b"x"), gnu_sparse("bomb.bin", 2**40, b"x")),
        raw_targz(gnu_sparse("holes.bin", 3 << 20, b"head")),
        targz(*(file(f"z{index}", bytes(256 * 1024)) for index in range(5))),
        targz(file("cfg/app.ini", b"ok"), file("CFG/APP.INI", b"evil")),
        targz(file(attacks.DEEP, b"x")),
        b"not gzip",
        b"",
        targz(),
    ]


def test_attack_corpus():
    for data in attack_corpus():
        same(data)
        same(data, strip_top_level=True)


def single_bit_flips(data):
    for index in range(len(data) * 8):
        flipped = bytearray(data)
        flipped[index // 8] ^= 1 << (index % 8)
        yield bytes(flipped)


SMALL = targz(file("a.txt", b"alpha " * 20), directory("d"), file("d/b", b"beta"))


def test_every_single_bit_flip():
    intact = outcome(SMALL)
    outcomes = {"tree": 0, "error": 0}
    for data in single_bit_flips(SMALL):
        result = same(data)
        outcomes[result[0]] += 1
        # Nothing damaged is ever written: a flip that extracts touched what
        # the data does not depend on (the header's mtime, extra flags, OS,
        # reserved flags, unused bits of the deflate stream).
        assert result[0] == "error" or result == intact
    assert outcomes["error"] > 0.9 * len(SMALL) * 8


@pytest.mark.parametrize("cuts", [[], [100, 600, 1500]], ids=["one member", "four members"])
def test_every_truncation(cuts):
    data = split_members(PAYLOAD, cuts, flags=FNAME | FHCRC)
    for end in range(len(data) + 1):
        same(data[:end])


@pytest.mark.parametrize(
    "damage",
    [
        lambda d: b"\x1f\x8c" + d[2:],
        lambda d: d[:2] + b"\x07" + d[3:],
        lambda d: d[:3] + bytes([d[3] | 0x20]) + d[4:],
        lambda d: d[:3] + bytes([d[3] | 0x80]) + d[4:],
        lambda d: d[:3] + bytes([d[3] | FNAME]) + d[4:],
        lambda d: d[:3] + bytes([d[3] | FEXTRA]) + d[4:],
        lambda d: d[:3] + bytes([d[3] | FHCRC]) + d[4:],
    ],
    ids=["magic", "method", "reserved flag 0x20", "reserved flag 0x80", "stray FNAME", "stray FEXTRA", "stray FHCRC"],
)
@pytest.mark.parametrize("position", ["first", "second"])
def test_bad_headers(damage, position):
    good = member(PAYLOAD[:3000])
    rest = member(PAYLOAD[3000:])
    same(damage(good) + rest if position == "first" else good + damage(rest))


FLAGS = st.integers(0, 31)


@st.composite
def streams(draw):
    members = draw(st.lists(st.tuples(st.sampled_from(["d", "f", "e", "g/h"]), st.binary(max_size=3000)),
                            min_size=1, max_size=4))
    payload = tar_bytes(*(file(f"{name}{index}", data) for index, (name, data) in enumerate(members)))
    cuts = draw(st.lists(st.integers(0, len(payload)), max_size=4))
    bounds = [0, *sorted(cuts), len(payload)]
    data = b"".join(
        member(payload[a:b], level=draw(st.sampled_from([0, 1, 6, 9])), flags=draw(FLAGS),
               extra=draw(st.binary(max_size=20)), name=draw(st.binary(max_size=20).map(lambda b: b.replace(b"\0", b""))),
               comment=draw(st.binary(max_size=20).map(lambda b: b.replace(b"\0", b""))))
        for a, b in zip(bounds, bounds[1:]))
    damage = draw(st.sampled_from(["none", "truncate", "flip", "zeros", "garbage"]))
    if damage == "truncate":
        data = data[:draw(st.integers(0, len(data)))]
    elif damage == "flip" and data:
        index = draw(st.integers(0, len(data) * 8 - 1))
        data = bytearray(data)
        data[index // 8] ^= 1 << (index % 8)
        data = bytes(data)
    elif damage == "zeros":
        data += bytes(draw(st.integers(1, 600)))
    elif damage == "garbage":
        data += draw(st.binary(min_size=1, max_size=40))
    return data


# A bit flip that leaves a dynamic block's literal/length code incomplete:
# zlib refuses it ("invalid literal/lengths set"), and so must the stream's
# inflater, though some fast inflaters decode it.
INCOMPLETE_CODE = (
    b'\x1f\x8b\x08\x07\x00\xf1Se\x00\x03\x08\x00Y\x85pS\x80 \x13\x12\xd0\xd4\xed\xd7O\n\x02!\x14\xc7q/\xc0\x15\xa2N\xd0\xd3Lo'
    b'\xd2\xbe k\xdd\x9fk\xd4\xa2:A\xd0\xf5:@\x9bF\xc8\t\n\x9a\xd5\x0b\x89\xaf\x1b\x17\xc2\xf3\xcdG~\xca,G+1\xcaC\x9a'
    b'\x11\xbc7yn\xc6\xfb,b\xdb\xb5\xe7z\xf0N\xcc@\xbd\xb1\xfc\xdd\xbb\xcdv\xb6nZR6\xa8\xb5|\x9a^n\xfb\xde\xf5>\x9c'
    b'\x1c\xfa\xb5\xf6H_z\x02\xc9\xea\xd5.\x95s\xa8\xbf\xe6_B\xb9\x13J\xfemt\xe4\xbf\xf8i\xce\xc7\xb3\x8d\xf3\x93\xe6\x0e\xd4\xaeY'
    b"`\xe1\xf4\xbb\xeb\xcc\xff\xe7\xfbo\xa3%\xff\xfa'c\x0c\xef\xff/\x94\xeb\xdd#\x8d\xf5{\xeb\xcc\xff\xeb\x9f\xa0}\xffC \xff\xfa'"
    b'\xc3\x0e\x08 \x80\x00\x02\x08 \x80\x00\x02\x08 \x80\x00\x02\x08 \x80\x00\x02\x08 \x80\x00\x02\x08 \x80\x00\x02\xff&\xf0\x00p.\x0e\x82'
    b'\x00(\x00\x00'
)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(streams())
@example(INCOMPLETE_CODE)
def test_generated_streams(data):
    same(data)


def test_path_and_bytes_give_the_same_outcome(tmp_path):
    data = split_members(PAYLOAD, [700], flags=FTEXT | FCOMMENT)
    path = tmp_path / "in.tar.gz"
    path.write_bytes(data)
    assert same(str(path)) == same(data) == outcome(targz(*MEMBERS))


def test_large_members_cross_the_buffers(tmp_path):
    big = os.urandom(3 << 20) + bytes(5 << 20)
    data = targz(file("big", big), file("after", b"x"))
    path = tmp_path / "big.tar.gz"
    path.write_bytes(data)
    dest = tmp_path / "dest"
    safetar.extract_tar_gz_safely(str(path), str(dest))
    assert tree(dest) == {"big": big, "after": b"x"}


@pytest.mark.parametrize("tail", [b"", "second member", "crc"])
def test_member_ending_after_many_inflate_calls(tail):
    # 64 MiB of zeros after the tar: the inflater ends that member in a later
    # call than the one that took its last input bytes.
    payload = tar_bytes(file("a", b"data")) + bytes(64 << 20)
    data = member(payload, level=9)
    if tail == "second member":
        data += member(b"more")
    elif tail == "crc":
        data = crc_damaged(data)
    result = same(data)
    assert (result[0] == "tree") is (tail != "crc")


@pytest.mark.parametrize("right", [True, False], ids=["header CRC right", "header CRC wrong"])
def test_header_crc_is_checked_as_the_interpreter_checks_it(right):
    # The interpreter's reader reads FHCRC without checking it up to 3.14 and
    # checks it from 3.15 on: the outcome is its own either way.
    good = member(tar_bytes(file("a.txt", b"a")), flags=FHCRC | FNAME)
    header_end = good.index(b"archive.tar\x00") + len(b"archive.tar\x00")
    data = good if right else good[:header_end] + bytes([good[header_end] ^ 0xFF]) + good[header_end + 1:]
    result = same(data)
    assert (result[0] == "tree") == (right or sys.version_info < (3, 15))
