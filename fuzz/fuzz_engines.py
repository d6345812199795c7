"""Fuzz target: the native engine against the host's steps, on mutated .tar.gz archives.

An input is one options byte followed by the archive, as for fuzz_archive: the
options choose strip_top_level, the limits, the state of the destination
(absent, empty, holding a file, holding a symbolic link to a directory outside
it) and whether the archive is passed as bytes or as a path.

Each input is extracted twice, into two fresh destinations set up alike: once
as the module decides, once with the host's steps forced (the module's os
rebound to another module object that forwards to os).  The two must agree:
the same exception type, cause type and message (or both succeed), the same
tree below the destination (kinds, file data, link targets), and the same
sequence of the audit events of the call's writes and plan, with paths made
relative to each run's directory.  The host's steps open an archive given as a
path twice and the native engine once, so the archive's own opens are left
out.

A differential target is worth only the inputs the native engine takes: the
share of calls it ran is printed every REPORT_EVERY inputs.  The mutator mostly
works on the decompressed tar stream, and mostly in place: one field of a
header, an extended header's records, a member added (with a path-like name),
repeated or dropped, now and then anything anywhere; it then sets the checksum
of every header in the chain right, since a header whose checksum is wrong
sends the call to the host's steps.
"""

import io
import os
import random
import shutil
import sys
import tempfile
import types
import zlib

import atheris

with atheris.instrument_imports(include=["tarfile", "gzip", "fuzz_support"]):
    import gzip  # noqa: F401
    import tarfile

    import fuzz_support

from korvex_core.utils import safetar

ENGINE = "korvex_core.utils.safetar.engine"
PLAN = "korvex_core.utils.safetar.plan"
WATCHED = {ENGINE, PLAN, "open", "os.mkdir", "os.remove", "os.rmdir", "os.rename", "os.symlink", "os.link",
           "os.chmod", "os.utime", "os.truncate", "shutil.rmtree"}
REPORT_EVERY = 1000
SCRATCH = tempfile.mkdtemp(prefix="korvex-fuzz-engines-")
BLOCK = 512
TAR_CAP = 1 << 22  # the tar stream a mutation may grow to: members repeated soon compress to little
TYPES = b"0\x00525x1Lgx0K7S"

recording = []
events = []
counts = {"inputs": 0, "native": 0, "reference": 0}


def _hook(event, args):
    if recording and event in WATCHED:
        events.append((event, args))


sys.addaudithook(_hook)


class HostOs(types.ModuleType):
    """The host's os seen through another module object: the call then takes the host's steps."""

    def __getattr__(self, name):
        return getattr(os, name)


def relative(value, top):
    """`value` with the run's directory spelled "<top>", through tuples and lists."""
    if isinstance(value, str):
        return value.replace(top, "<top>")
    if isinstance(value, bytes):
        return value.replace(os.fsencode(top), b"<top>")
    if isinstance(value, (tuple, list)):
        return tuple(relative(item, top) for item in value)
    return value


def tree(dest, top):
    """Everything below `dest`, links not followed: relative path -> kind and content (a link's target
    with the run's directory spelled "<top>"); None if `dest` is absent."""
    if not os.path.lexists(dest):
        return None
    found = {}
    for folder, dirs, files in os.walk(dest):
        for name in dirs + files:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, dest)
            if os.path.islink(path):
                found[key] = ("link", relative(os.readlink(path), top))
            elif os.path.isdir(path):
                found[key] = ("dir",)
            elif os.path.isfile(path):
                with open(path, "rb") as handle:
                    found[key] = ("file", handle.read())
            else:
                found[key] = ("other", os.lstat(path).st_mode)
    return found


def extract(options, archive, host):
    """(engine, outcome, tree, events) of one call in a fresh directory set up as `options` ask."""
    run = fuzz_support.Run(options, archive, SCRATCH)
    top, source, dest = run.top, run.source, run.dest
    try:
        saved_members = safetar.MAX_MEMBERS
        if run.max_members is not None:
            safetar.MAX_MEMBERS = run.max_members
        if host:
            safetar.os = HostOs("os")
        events.clear()
        recording.append(True)
        try:
            safetar.extract_tar_gz_safely(source, dest, **run.kwargs)
            outcome = ("success",)
        except Exception as error:  # the outcome is compared, whatever it is
            cause = error.__cause__
            outcome = ("error", type(error), relative(str(error), top), type(cause) if cause else None)
        finally:
            recording.pop()
            safetar.os = os
            safetar.MAX_MEMBERS = saved_members
        engines = [args[0] for event, args in events if event == ENGINE]
        assert len(engines) == 1, f"engine events: {engines}"
        # Opens of what lies outside the run's directory (modules imported on a first use) are not the
        # call's; nor are the archive's own.
        seen = [(event, relative(args, top)) for event, args in events if event != ENGINE and not (
            event == "open" and (args[0] == source or not str(relative(args[0], top)).startswith("<top>")))]
        return engines[0], outcome, tree(dest, top), seen
    finally:
        shutil.rmtree(top)


def describe(result):
    engine, outcome, written, seen = result
    shown = None if written is None else {key: value if value[0] != "file" or len(value[1]) < 64
                                          else ("file", f"{len(value[1])} bytes") for key, value in written.items()}
    return f"engine {engine}\n  outcome {outcome}\n  tree {shown}\n  events {seen[:40]}"


def run_one(options, archive):
    decided = extract(options, archive, host=False)
    forced = extract(options, archive, host=True)
    counts["inputs"] += 1
    counts[decided[0]] += 1
    if counts["inputs"] % REPORT_EVERY == 0:
        print(f"engines: {counts['inputs']} inputs, native {counts['native']} "
              f"({100 * counts['native'] / counts['inputs']:.1f}%)", file=sys.stderr, flush=True)
    assert forced[0] == "reference", f"the host's steps were forced, yet {forced[0]} ran"
    if decided[1:] != forced[1:]:
        raise AssertionError(f"the engines disagree (options {options:#04x})\n"
                             f"decided: {describe(decided)}\nforced: {describe(forced)}")


def test_one_input(data):
    if len(data) < 2:
        return
    run_one(data[0], data[1:])


# --- mutations ---------------------------------------------------------------------------------------

# Header fields (offset, width) a mutation rewrites in place, the blocks staying where they are.
FIELDS = [(0, 100), (0, 100), (0, 100), (100, 8), (124, 12), (124, 12), (136, 12), (156, 1), (156, 1), (157, 100),
          (257, 8), (329, 16), (345, 155), (345, 155), (483, 12)]
EXTENDED = {ord("x"), ord("g"), ord("L"), ord("K")}


def _octal(field):
    field = field.split(b"\0", 1)[0].strip(b" ")
    try:
        return int(field, 8) if field else 0
    except ValueError:
        return None


def inflated(archive):
    """As much of the tar stream as the gzip members of `archive` give, or None when not even a start."""
    out = []
    rest = archive
    while rest[:2] == b"\x1f\x8b":
        unpacker = zlib.decompressobj(16 + zlib.MAX_WBITS)
        try:
            out.append(unpacker.decompress(rest))
        except zlib.error:
            break
        if not unpacker.eof:
            break
        rest = unpacker.unused_data
    return b"".join(out) if out else None


def members(tar):
    """(start, end) of each header and its data in the chain the reader walks, the data skipped by its
    octal size."""
    spans = []
    at = 0
    while at + BLOCK <= len(tar) and tar[at:at + BLOCK].count(0) != BLOCK:
        size = _octal(tar[at + 124:at + 136])
        if size is None or size < 0:
            spans.append((at, len(tar)))
            break
        end = min(len(tar), at + BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK)
        spans.append((at, end))
        at = end
    return spans


def with_checksums(tar):
    raw = bytearray(tar)
    for at, _ in members(raw):
        raw[at + 148:at + 156] = b" " * 8
        raw[at + 148:at + 156] = b"%06o\0 " % sum(raw[at:at + BLOCK])
    return bytes(raw)


def _packed(info, data=b"", format=tarfile.GNU_FORMAT):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format) as tar:
        tar.addfile(info, io.BytesIO(data) if info.isreg() else None)
    raw = buffer.getvalue()
    return raw[:raw.rindex(bytes(BLOCK * 2))] if raw.endswith(bytes(BLOCK * 2)) else raw


def new_member(rng):
    """The blocks of one member: a path-like name, of a kind and format picked by `rng`."""
    provider = atheris.FuzzedDataProvider(rng.randbytes(64))
    name = fuzz_support.path_like_text(provider, max_tokens=6) or "a"
    info = tarfile.TarInfo(name)
    kind = rng.randrange(8)
    data = b""
    if kind == 0:
        info.type = tarfile.DIRTYPE
    elif kind == 1:
        info.type = rng.choice([tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.FIFOTYPE])
        info.linkname = rng.choice(["a", "../outside", "/"])
    else:
        data = rng.randbytes(rng.choice([0, 1, 100, 512, 700]))
        info.size = len(data)
    for format in (rng.choice([tarfile.GNU_FORMAT, tarfile.PAX_FORMAT, tarfile.USTAR_FORMAT]), tarfile.PAX_FORMAT):
        try:
            return _packed(info, data, format)
        except (ValueError, UnicodeError):
            pass  # a name the format cannot hold
    info.name = "a"
    return _packed(info, data)


def mutate_tar(tar, rng):
    """`tar` changed by one operation picked by `rng`; blocks keep their places unless a member is added
    or removed."""
    spans = members(tar)
    pick = rng.randrange(20)
    if pick < 4 or not spans:  # anywhere, anything: shifts the blocks now and then
        return atheris.Mutate(tar, len(tar) + 1024)
    start, end = rng.choice(spans)
    if pick < 10:  # one field of a header, in place
        offset, width = rng.choice(FIELDS)
        field = tar[start + offset:start + offset + width]
        changed = atheris.Mutate(field, width)[:width].ljust(width, b"\0")
        return tar[:start + offset] + changed + tar[start + offset + width:]
    if pick < 13:  # an extended header's records, its size set to theirs
        extended = [span for span in spans if tar[span[0] + 156] in EXTENDED]
        if extended:
            start, end = rng.choice(extended)
        records = tar[start + BLOCK:start + BLOCK + (_octal(tar[start + 124:start + 136]) or 0)]
        records = atheris.Mutate(records, len(records) + 256)
        header = bytearray(tar[start:start + BLOCK])
        header[124:136] = b"%011o\0" % len(records)
        padding = bytes(-len(records) % BLOCK)
        return tar[:start] + bytes(header) + records + padding + tar[end:]
    if pick < 16:  # a new member before this one
        return tar[:start] + new_member(rng) + tar[start:]
    if pick < 18:  # a member again, elsewhere: duplicates, and data that other names hold
        other, _ = rng.choice(spans)
        return tar[:other] + tar[start:end] + tar[other:]
    if pick < 19:  # a member dropped
        return tar[:start] + tar[end:]
    raw = bytearray(tar)  # a path-like name, a type or a size
    choice = rng.randrange(4)
    if choice <= 1:
        provider = atheris.FuzzedDataProvider(rng.randbytes(64))
        name = fuzz_support.path_like_text(provider)
        try:
            name = name.encode("utf-8", "surrogateescape")[:100]
        except UnicodeEncodeError:  # a surrogate no byte stands for
            name = name.encode("utf-8", "surrogatepass")[:100]
        raw[start:start + 100] = name.ljust(100, b"\0")
    elif choice == 2:
        raw[start + 156] = rng.choice(TYPES)
    else:
        size = rng.choice([0, 1, 511, 512, 513, rng.randrange(1 << 16)])
        raw[start + 124:start + 136] = b"%011o\0" % size
    return bytes(raw)


def custom_mutator(data, max_size, seed):
    options, archive, mutated = fuzz_support.plain_mutation(data, max_size, seed, raw_every=17)
    if mutated is not None:
        return mutated
    rng = random.Random(seed)
    tar = inflated(archive)
    if tar is None or not members(tar):
        # Nothing of a tar stream left (the compressed bytes were mutated): mostly a member of its own
        # instead, or the target would spend itself on inputs only the host's steps read.
        if rng.randrange(8) == 0:
            return bytes([options]) + atheris.Mutate(archive, max(1, max_size - 1))
        tar = new_member(rng)
    # libFuzzer lets inputs grow slowly: an archive grown past the size asked for is mutated again,
    # rather than its compressed bytes mutated, which would leave nothing the native engine reads.
    for _ in range(4):
        changed = mutate_tar(tar, rng)
        if rng.randrange(8):  # mostly every header's checksum right: a wrong one is declined
            changed = with_checksums(changed)
        if len(changed) > TAR_CAP:
            continue
        packed = fuzz_support.gzipped(changed)
        if len(packed) < max_size:
            return bytes([options]) + packed
    return data[:max_size]


if __name__ == "__main__":
    fuzz_support.run_then_remove(SCRATCH, test_one_input, custom_mutator=custom_mutator)
