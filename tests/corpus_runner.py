"""Runs the archives under tests/corpus (other tar readers' own test data) through the engine the module
chooses and through the host's steps, and tells why the native engine would decline one."""

import gzip
import os
import zlib

from engine_runs import ENGINE, HostOs, run as _run, writes as _writes

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
CORPORA = ("go", "libarchive", "node-tar", "tar-rs", "tar-split")  # longest prefix wins below
# The refusals made from the headers alone: the destination is not even created.
INDEX_REFUSALS = (
    "Archive exceeds", "Unsupported archive member: ", "Unsafe archive path: ", "Archive file has an empty path",
    "Archive member exceeds size limit: ", "Archive has no members", "Duplicate archive path: ",
    "Portable archive path collision: ", "Archive file path conflicts with a directory",
)

def names():
    return sorted(name for name in os.listdir(CORPUS) if name.endswith(".tar.gz"))


def corpus_of(name):
    return max((c for c in CORPORA if name.startswith(c + "-")), key=len)


def read(name):
    with open(os.path.join(CORPUS, name), "rb") as handle:
        return handle.read()


def both(safetar, data, workdir, as_path):
    """(chosen outcome, host outcome, chosen writes, host writes, whether the native engine ran)."""
    outcomes = []
    for label, host in (("chosen", False), ("host", True)):
        base = os.path.join(workdir, label + ("-path" if as_path else "-bytes"))
        os.makedirs(base)
        dest = os.path.join(base, "dest")
        source = data
        if as_path:
            source = os.path.join(base, "archive.tar.gz")
            with open(source, "wb") as handle:
                handle.write(data)
        saved = safetar.os
        if host:
            safetar.os = HostOs("os")
        try:
            outcomes.append(_run(safetar, source, dest))
        finally:
            safetar.os = saved
    (chosen, chosen_events), (host, host_events) = outcomes
    assert (ENGINE, ("native",)) not in host_events
    return chosen, host, _writes(chosen_events), _writes(host_events), (ENGINE, ("native",)) in chosen_events


def kind(outcome):
    """"extracted", or "refused" with the exception's type name."""
    return "extracted" if outcome[0] == "tree" else "refused"


# --- why the native engine declines: the kinds it documents, read from the raw tar -------------------------------

HANDLED_TYPES = set(b"0\x0012345\x367") | {ord("L"), ord("K"), ord("x"), ord("g")}
PAX_KEYS = {"path", "size", "atime", "mtime", "ctime", "uid", "gid", "uname", "gname", "linkpath", "hdrcharset",
            "comment", "SCHILY.dev", "SCHILY.ino", "SCHILY.nlink", "SCHILY.fflags", "SCHILY.acl.access",
            "SCHILY.acl.default", "SCHILY.acl.ace", "LIBARCHIVE.creationtime", "RHT.security.selinux"}
PAX_PREFIXES = ("SCHILY.xattr.", "LIBARCHIVE.xattr.")
NUMBERS = [(100, 108), (108, 116), (116, 124), (124, 136), (136, 148), (329, 337), (337, 345)]
PATH_MAX = 4096
NAME_MAX = 255


def _inflate_all(data):
    """The whole decompressed stream, or None at any gzip fault (also after the tar's end)."""
    out = []
    while data:
        unpacker = zlib.decompressobj(31)
        try:
            out.append(unpacker.decompress(data))
        except zlib.error:
            return None
        if not unpacker.eof:
            return None
        data = unpacker.unused_data
    return b"".join(out) if out else None


def _number(field):
    """The value of a numeric field written in the usual octal way, or None."""
    text = field.rstrip(b"\0 ").lstrip(b" ")
    if not all(48 <= c <= 55 for c in text):
        return None
    return int(text, 8) if text else 0


def _pax_records(payload):
    records = {}
    at = 0
    while at < len(payload):
        space = payload.find(b" ", at)
        if space < 0:
            return None
        try:
            length = int(payload[at:space])
        except ValueError:
            return None
        if length <= 0 or at + length > len(payload):
            return None
        record = payload[space + 1:at + length - 1]
        key, _, value = record.partition(b"=")
        records[key.decode("utf-8", "replace")] = value
        at += length
    return records


def documented_decline(data):
    """The documented kind of input on which the native engine declines, found in `data`, or None."""
    raw = _inflate_all(data)
    if raw is None:
        return "gzip fault"
    at = 0
    long_name = None
    pax_path = None
    while True:
        block = raw[at:at + 512]
        if len(block) < 512:
            return "no end block"
        if block == bytes(512):
            return None
        stored = _number(block[148:156])
        unsigned = sum(block[:148]) + 256 + sum(block[156:])
        signed = sum((c ^ 0x80) - 0x80 for c in block[:148]) + 256 + sum((c ^ 0x80) - 0x80 for c in block[156:])
        if stored is None or stored not in (unsigned, signed):
            return "bad checksum"
        for start, end in NUMBERS:
            if block[start] & 0x80:
                return "base-256 number"
            if _number(block[start:end]) is None:
                return "unusual number"
        flag = block[156]
        if flag == ord("S"):
            return "sparse"
        if flag not in HANDLED_TYPES:
            return "header type %r" % chr(flag)
        size = _number(block[124:136])
        payload = raw[at + 512:at + 512 + size]
        if flag in b"xgLK" and not size:
            return "empty extended header"
        if flag in (ord("x"), ord("g")):
            records = _pax_records(payload)
            if records is None:
                return "unusual pax header"
            if flag == ord("g") and set(records) - {"comment"}:
                return "global header beyond a comment"
            for key in records:
                if key.startswith("GNU.sparse."):
                    return "sparse"
                if key not in PAX_KEYS and not key.startswith(PAX_PREFIXES):
                    return "pax keyword %r" % key
            if "path" in records:
                pax_path = records["path"]
        v7_directory = flag == 0 and block[:100].split(b"\0", 1)[0].endswith(b"/")
        if (flag in b"123456" or v7_directory) and size:
            return "data size on a header of another kind"
        if flag == ord("L"):
            long_name = payload.split(b"\0", 1)[0]
        if flag not in b"LKxg":
            name = block[:100].split(b"\0", 1)[0]
            if block[257:263] == b"ustar\x00" and block[345:500].split(b"\0", 1)[0]:
                name = block[345:500].split(b"\0", 1)[0] + b"/" + name
            name = pax_path if pax_path is not None else long_name if long_name is not None else name
            parts = [p for p in name.split(b"/") if p]
            if len(name) >= PATH_MAX or any(len(p) > NAME_MAX for p in parts):
                return "path too long"
            if len(parts) > 256:
                return "path too deep"
            long_name = pax_path = None
        regular = flag in b"0\x007" and not v7_directory
        if regular or flag in b"LKxg" or flag not in HANDLED_TYPES:
            at += 512 + (size + 511) // 512 * 512
        else:
            at += 512
