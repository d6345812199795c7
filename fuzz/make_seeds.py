"""Writes the fuzz targets' seed inputs: python make_seeds.py OUT_DIR

Archive seeds are one options byte followed by a small .tar.gz written with the
standard tarfile writer (raw header fields patched where the writer cannot
produce the shape): valid archives and the shapes used against extractors.
"""

import gzip
import io
import pathlib
import sys
import tarfile


def member(name, data=b"", kind=tarfile.REGTYPE, **fields):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    for key, value in fields.items():
        setattr(info, key, value)
    return info, (data if kind == tarfile.REGTYPE else None)


def archive(members, format=tarfile.GNU_FORMAT, patch=None):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    raw = bytearray(buffer.getvalue())
    if patch:
        patch(raw)
    return gzip.compress(bytes(raw), mtime=0)


def set_header_field(raw, header, offset, width, value):
    """Writes an octal field of the header at block `header` and fixes its checksum."""
    start = header * 512
    raw[start + offset:start + offset + width] = value.rjust(width - 1, b"0") + b"\0"
    raw[start + 148:start + 156] = b" " * 8
    checksum = sum(raw[start:start + 512])
    raw[start + 148:start + 156] = b"%06o\0 " % checksum


def sparse_bomb(raw):
    # A GNU sparse member: type "S" and a real size far above its stored data.
    raw[156] = ord("S")
    set_header_field(raw, 0, 483, 12, b"%o" % (1 << 40))


def short_data(raw):
    # The header declares more data than the archive holds.
    set_header_field(raw, 0, 124, 12, b"%o" % 4096)


def negative_size(raw):
    start = 124
    raw[start:start + 12] = b"\xff" * 12
    raw[148:156] = b" " * 8
    raw[148:156] = b"%06o\0 " % sum(raw[0:512])


ARCHIVES = {
    "valid": [member("pkg/", kind=tarfile.DIRTYPE), member("pkg/a.txt", b"alpha\n"),
              member("pkg/sub/b.txt", b"beta\n" * 3)],
    "valid_flat": [member("a.txt", b"a"), member("b", b""), member("c/d", b"dd")],
    "valid_dot": [member("./", kind=tarfile.DIRTYPE), member("./pkg/a.txt", b"x")],
    "empty": [],
    "traversal": [member("../evil", b"x")],
    "traversal_deep": [member("pkg/../../evil", b"x")],
    "absolute": [member("/tmp/evil", b"x")],
    "drive": [member("C:evil", b"x")],
    "backslash": [member("pkg\\..\\evil", b"x")],
    "long_name": [member("d/" * 60 + "long.txt", b"long")],
    "long_traversal": [member("a/" * 60 + "../" * 70 + "evil", b"x")],
    "symlink_out": [member("link", kind=tarfile.SYMTYPE, linkname="../outside"), member("link/x", b"x")],
    "hardlink": [member("passwd", kind=tarfile.LNKTYPE, linkname="/etc/passwd")],
    "chardev": [member("dev", kind=tarfile.CHRTYPE, devmajor=1, devminor=3)],
    "blockdev": [member("blk", kind=tarfile.BLKTYPE)],
    "fifo": [member("fifo", kind=tarfile.FIFOTYPE)],
    "file_then_dir": [member("a", b"x"), member("a/", kind=tarfile.DIRTYPE)],
    "dir_then_file": [member("a/", kind=tarfile.DIRTYPE), member("a", b"x")],
    "file_under_file": [member("a", b"x"), member("a/b", b"y")],
    "case": [member("Docs/x", b"1"), member("docs/y", b"2")],
    "case_full": [member("A/b", b"1"), member("a/b", b"2")],
    "composition": [member("caf\u00e9", b"1"), member("cafe\u0301", b"2")],
    "fold": [member("stra\u00dfe", b"1"), member("STRASSE", b"2")],
    "duplicate": [member("a/b", b"first"), member("a/b", b"second")],
    "count": [member(f"f{i}", b"") for i in range(5)],
    "size": [member("big", b"\0" * 60000)],
    "empty_path": [member(".", b"x")],
    "top_file": [member("pkg/a", b"1"), member("README", b"2")],
    "two_roots": [member("one/a", b"1"), member("two/b", b"2")],
    "only_root": [member("pkg/", kind=tarfile.DIRTYPE)],
    "dir_named_like_link": [member("a/", kind=tarfile.DIRTYPE), member("a/x", b"x")],
}
PATCHED = {
    "sparse": ([member("sparse", b"s" * 10)], sparse_bomb),
    "short_data": ([member("short", b"s" * 10)], short_data),
    "negative_size": ([member("neg", b"")], negative_size),
}
PAX = {
    "pax_path": [member("harmless", b"x", pax_headers={"path": "../pax-evil"})],
    "pax_unicode": [member("\u00e9t\u00e9/x", b"x")],
    "pax_size": [member("paxsize", b"abc", pax_headers={"size": "99999999999"})],
}
# The options byte: bit 0 strip_top_level, bits 1-2 limits, bits 3-4 the
# destination's state, bit 5 archive as a path, bits 6-7 the small max_bytes.
OPTIONS = [0x00, 0x01, 0x02, 0x04, 0x06, 0x08, 0x10, 0x18, 0x20, 0x21, 0xC2]


def archive_seeds():
    for name, members in ARCHIVES.items():
        yield name, archive(members)
    for name, (members, patch) in PATCHED.items():
        yield name, archive(members, patch=patch)
    for name, members in PAX.items():
        yield name, archive(members, format=tarfile.PAX_FORMAT)
    yield "not_gzip", b"plain bytes, not an archive"
    yield "truncated", archive(ARCHIVES["valid"])[:-12]


PARTS_SEEDS = ["a", "a/b/c", "./a/./b/", ".", "...", "..a/b..", "a/C:x", "/a", "\\a", "a\\b", "a\x00b", "../a",
               "a/..", "./..", "C:x", "./C:x", " ", "caf\u00e9/e\u0301", "a//b"]


def main():
    out = pathlib.Path(sys.argv[1])
    # The engines target reads the same inputs as the archive target.
    for target in (out / "archive", out / "engines"):
        target.mkdir(parents=True, exist_ok=True)
        for name, data in archive_seeds():
            for options in OPTIONS:
                (target / f"{name}-{options:02x}").write_bytes(bytes([options]) + data)
    target = out / "parts"
    target.mkdir(parents=True, exist_ok=True)
    for index, name in enumerate(PARTS_SEEDS):
        # Shape byte 0: the rest of the input is the name itself.
        (target / f"name-{index}").write_bytes(b"\0" + name.encode("utf-8", "surrogatepass"))


if __name__ == "__main__":
    main()
