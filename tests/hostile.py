"""Hostile archive shapes for the resource bounds, and a probe that measures one extraction in a fresh process.

Each shape is small compressed and costly to read: extended headers held whole, records copied into every
member, a PAX body that sends a backtracking parser into a long search, damaged data behind a bomb, and the
bombs of the attack corpus.
"""

import gzip
import json
import os
import subprocess
import sys
import tarfile
import zlib

KiB = 1024
MiB = 1024 * KiB


def header(name, kind=tarfile.REGTYPE, size=0):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = size
    return info.tobuf(tarfile.GNU_FORMAT)


def padded(data):
    return data + b"\0" * (-len(data) % 512)


def record(keyword, value):
    """One PAX record, its length prefix counting itself."""
    text = b" " + keyword + b"=" + value + b"\n"
    length = len(text) + 1
    while len(str(length)) + len(text) != length:
        length += 1
    return str(length).encode() + text


def extended(kind, body, declared=None):
    """An extended header block and its body (`declared`: the size its header states instead)."""
    return header("././@LongLink" if kind in (b"L", b"K") else "pax", kind,
                  len(body) if declared is None else declared) + padded(body)


def plain(name, data=b""):
    return header(name, size=len(data)) + padded(data)


def _end():
    return b"\0" * 1024


def _compress(*blocks):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = [packer.compress(block) for block in blocks]
    out.append(packer.flush())
    return b"".join(out)


def global_records_in_every_member():
    """A global PAX header of 10,000 records, then 3,000 members that each get a copy of them."""
    body = b"".join(record(b"k%05d" % index, b"") for index in range(10_000))
    return _compress(extended(b"g", body), *(plain(f"f{index}") for index in range(3000)), _end())


def one_huge_pax_header():
    """One PAX header of 300 MB: a single path record."""
    size = 300_000_000
    prefix = b"%d path=" % (size)
    value = size - len(prefix) - 1
    head = header("pax", b"x", size)
    return _compress(head, prefix, b"a" * value, b"\n", b"\0" * (-size % 512), plain("x"), _end())


def huge_long_name():
    """A GNU long name of 300 MB."""
    size = 300_000_000
    return _compress(header("././@LongLink", b"L", size), b"a" * (size - 1), b"\0" * (-size % 512 + 1),
                     plain("x"), _end())


def many_pax_records():
    """A PAX header of a million short records with distinct keywords."""
    body = b"".join(record(b"%x" % index, b"") for index in range(1_000_000))
    return _compress(extended(b"x", body), plain("x"), _end())


def backtracking_pax_body():
    """The shape of CVE-2024-6232: records whose '=' lies far away, each a long search for a backtracking parser."""
    body = b"2 " * 24_000 + b"=\n"
    return _compress(extended(b"x", body), plain("x"), _end())


def headers_at_the_archive_bound(unit=b"./"):
    """4 members with GNU long names of 900 KiB (they reduce to short names): just under the archive's bound."""
    blocks = []
    for index in range(4):
        final = f"d{index}".encode()
        name = unit * ((900 * KiB - len(final)) // len(unit)) + final
        blocks.append(extended(b"L", name + b"\0") + header(f"d{index}", tarfile.DIRTYPE))
    return _compress(*blocks, _end())


def a_name_of_many_parts():
    """A GNU long name of 900 KiB that splits into 460,000 parts."""
    name = b"a/" * (450 * KiB) + b"f"
    return _compress(extended(b"L", name + b"\0") + header("f"), _end())


def deep_file():
    """One file 20,000 directories deep (a name far past PATH_MAX)."""
    return _compress(extended(b"L", b"a/" * 20_000 + b"f\0") + header("f"), _end())


def many_deep_files():
    """200 files 2,000 directories deep, each name within PATH_MAX."""
    return _compress(*(extended(b"L", b"d%d/" % index + b"a/" * 2000 + b"f\0") + header("f")
                       for index in range(200)), _end())


def long_name_of_two_mebibytes():
    """A GNU long name of 2 MiB: a million parts."""
    return _compress(extended(b"L", b"a/" * MiB + b"f\0") + header("f"), _end())


def short_parts_at_the_bound(count=190, unit=b"ab/"):
    """As many names of 1,333 two-letter parts (separate strings) as the header bound lets through, then a file
    whose path is the first one's top directory, so that the plan is made and then refused."""
    blocks = [extended(b"L", b"d%05d/" % index + unit * (4000 // len(unit)) + b"f\0") + header("f")
              for index in range(count)]
    return _compress(*blocks, plain("d00000"), _end())


def names_not_utf8_at_the_bound():
    """The same with names of bytes that are not UTF-8 (one long part each), kept as two bytes a byte."""
    return headers_at_the_archive_bound(unit=b"\xff")


def bomb_then_damage():
    """A tar of one file, then 1 GiB of zeros in the same gzip member, whose CRC is wrong."""
    data = bytearray(_compress(plain("x", b"x"), _end(), b"\0" * (1 << 30)))
    data[-8] ^= 0xFF
    return bytes(data)


def bomb_then_bad_deflate():
    """A tar of one file, then 1 GiB of zeros in the same gzip member, then a deflate block of a type that
    does not exist."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    body = [packer.compress(plain("x", b"x") + _end())]
    zeros = b"\0" * (64 << 20)
    body += [packer.compress(zeros) for _ in range(16)]
    body.append(packer.flush(zlib.Z_SYNC_FLUSH))
    body.append(b"\x07")  # BFINAL set, BTYPE 11: reserved
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
    return header + b"".join(body) + b"\0" * 8


def bomb_after_the_end():
    """A tar of one file, then 1 GiB of zeros in the same gzip member (read to the end to check its CRC)."""
    return _compress(plain("x", b"x"), _end(), b"\0" * (1 << 30))


def member_count_bomb():
    return _compress(*(plain(f"f{index}") for index in range(10_001)), _end())


def declared_size_bomb():
    return _compress(header("huge", size=2**40), _end())


def sparse_bomb():
    info = tarfile.TarInfo("bomb.bin")
    header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
    header[156:157] = tarfile.GNUTYPE_SPARSE
    header[386:398] = tarfile.itn(0, 12, tarfile.GNU_FORMAT)
    header[398:410] = tarfile.itn(1, 12, tarfile.GNU_FORMAT)
    header[483:495] = tarfile.itn(2**40, 12, tarfile.GNU_FORMAT)
    header[124:136] = tarfile.itn(1, 12, tarfile.GNU_FORMAT)
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return _compress(bytes(header), padded(b"x"), _end())


SHAPES = {
    "global records in every member": global_records_in_every_member,
    "one 300 MB PAX header": one_huge_pax_header,
    "300 MB GNU long name": huge_long_name,
    "a million PAX records": many_pax_records,
    "backtracking PAX body (CVE-2024-6232)": backtracking_pax_body,
    "headers at the archive's bound": headers_at_the_archive_bound,
    "names not UTF-8 at the bound": names_not_utf8_at_the_bound,
    "a name of 460,000 parts": a_name_of_many_parts,
    "one file 20,000 directories deep": deep_file,
    "200 files 2,000 directories deep": many_deep_files,
    "a 2 MiB GNU long name": long_name_of_two_mebibytes,
    "short name parts at the header bound": short_parts_at_the_bound,
    "1 GiB bomb, CRC wrong": bomb_then_damage,
    "1 GiB bomb, then bad deflate data": bomb_then_bad_deflate,
    "1 GiB bomb after the end": bomb_after_the_end,
    "member count bomb": member_count_bomb,
    "declared size bomb": declared_size_bomb,
    "sparse bomb": sparse_bomb,
}

PROBE = r"""
import json, sys, time
sys.path[:0] = json.loads(sys.argv[3])
from korvex_core.utils import safetar
if sys.argv[4] == "reference":  # forced as a caller would: a module attribute rebound
    own = safetar._parts
    safetar._parts = lambda name: own(name)

def status(field):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as handle:
    handle.write("5")  # the peak (VmHWM) starts again from here
start = time.perf_counter()
try:
    safetar.extract_tar_gz_safely(sys.argv[1], sys.argv[2])
    outcome = "extracted"
except Exception as error:
    outcome = f"{type(error).__name__}: {str(error)[:60]}"
elapsed = time.perf_counter() - start
print(json.dumps({"growth": status("VmHWM") - before, "seconds": elapsed, "outcome": outcome}))
"""


def measure(path, dest, python=sys.executable, prefix=(), timeout=None, memory_limit=None, engine="native"):
    """Peak memory growth (bytes) and time of extracting `path` in a fresh process, and its outcome."""
    def limit():
        if memory_limit is not None:
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))

    try:
        done = subprocess.run([python, "-c", PROBE, path, dest, json.dumps(list(prefix)), engine], capture_output=True,
                              text=True, timeout=timeout, preexec_fn=limit, check=False)
    except subprocess.TimeoutExpired:
        return {"growth": None, "seconds": timeout, "outcome": "timed out"}
    if done.returncode != 0:
        return {"growth": None, "seconds": None, "outcome": f"process failed: {done.stderr.strip()[-80:]}"}
    return json.loads(done.stdout)
