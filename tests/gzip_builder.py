"""Gzip streams built by hand, and the outcome of an extraction by the interpreter's own gzip reader."""

import sys
import io
import os
import struct
import tarfile
import tempfile
import zlib

from archive_builder import tree
from korvex_core.utils import safetar

FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16


def member(data, level=6, flags=0, extra=b"xy", name=b"archive.tar", comment=b"made by hand", method=8,
           crc=None, length=None):
    """One gzip member holding `data`, with the optional header fields `flags` asks for."""
    header = bytearray(b"\x1f\x8b" + bytes([method, flags]) + struct.pack("<I", 1_700_000_000) + b"\x00\x03")
    if flags & FEXTRA:
        header += struct.pack("<H", len(extra)) + extra
    if flags & FNAME:
        header += name + b"\x00"
    if flags & FCOMMENT:
        header += comment + b"\x00"
    if flags & FHCRC:
        header += struct.pack("<H", zlib.crc32(header) & 0xFFFF)
    packer = zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS)
    body = packer.compress(data) + packer.flush()
    trailer = struct.pack("<II", zlib.crc32(data) if crc is None else crc,
                          (len(data) if length is None else length) & 0xFFFFFFFF)
    return bytes(header) + body + trailer


def tar_bytes(*members, format=tarfile.PAX_FORMAT):
    """The uncompressed tar stream of `members` (as archive_builder makes them)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format) as archive:
        for info, data in members:
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def split_members(payload, cuts, **options):
    """`payload` compressed as one gzip member per piece between the sorted `cuts`."""
    bounds = [0, *sorted(cuts), len(payload)]
    return b"".join(member(payload[a:b], **options) for a, b in zip(bounds, bounds[1:]))


# --- outcomes: the native engine, and the reference engine ---


def outcome(archive, **options):
    """What extract_tar_gz_safely makes of `archive`: the tree written, or the error and what was written."""
    with tempfile.TemporaryDirectory() as scratch:
        dest = os.path.join(scratch, "dest")
        try:
            safetar.extract_tar_gz_safely(archive, dest, **options)
        except Exception as error:  # the outcome is compared, whatever it is
            cause = error.__cause__
            written = tree(dest) if os.path.exists(dest) else None
            return ("error", type(error), str(error), type(cause) if cause else None, written)
        return ("tree", tree(dest))


def reference_outcome(archive, **options):
    """The outcome of the reference engine (the host's own reader and path functions, after the proof pass),
    forced by rebinding a module attribute."""
    saved = safetar._parts
    safetar._parts = lambda name: saved(name)
    try:
        return outcome(archive, **options)
    finally:
        safetar._parts = saved


_last_engine = [None]


def _on_audit(event, args):
    if event == "korvex_core.utils.safetar.engine":
        _last_engine[0] = args[0]


sys.addaudithook(_on_audit)


def native_engine_ran(archive):
    """Whether extracting `archive` went the native way (the engine a call announces tells)."""
    _last_engine[0] = None
    outcome(archive)
    return _last_engine[0] == "native"
