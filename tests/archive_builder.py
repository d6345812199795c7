"""Small builders for gzip tar archives and for looking at what was extracted."""

import io
import os
import tarfile
import types


def file(name, data=b""):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info, data


def directory(name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    return info, None


def special(name, kind, linkname=""):
    """A member of another kind: tarfile.SYMTYPE, LNKTYPE, FIFOTYPE, CHRTYPE, BLKTYPE."""
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    return info, None


def declared(name, size):
    """A regular-file header that declares `size` bytes with no data after it."""
    info = tarfile.TarInfo(name)
    info.size = size
    return info, None


def pax_path(shown, real, data=b""):
    """A regular file whose plain header says `shown` and whose PAX header says `real`."""
    info, data = file(shown, data)
    info.pax_headers = {"path": real}
    return info, data


def targz(*members, format=tarfile.PAX_FORMAT):
    """The bytes of a gzip tar archive holding `members` in this order."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=format) as archive:
        for info, data in members:
            if data is not None:
                archive.addfile(info, io.BytesIO(data))
            else:
                _header_only(archive, info)
    return buffer.getvalue()


def _header_only(archive, info):
    """Writes a member's header with no data after it, whatever size it declares.

    (The writer's addfile refuses that for regular files on newer interpreters.)
    """
    header = info.tobuf(archive.format, archive.encoding, archive.errors)
    archive.fileobj.write(header)
    archive.offset += len(header)
    archive.members.append(info)


def _read(path):
    with open(path, "rb") as handle:
        return handle.read()


def tree(root, file=_read, directory="<dir>", link=lambda target: ("link", target)):
    """Everything under `root`: relative path -> file bytes, "<dir>" or ("link", target), or what the
    given functions make of a file's path and a link's target."""
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                found[key] = link(os.readlink(path))
            elif os.path.isdir(path):
                found[key] = directory
            else:
                found[key] = file(path)
    return found


class Recording:
    """Stands in for a module: calls of its functions are logged, then passed on.

    `overrides` maps attribute names (dotted for submodules, such as
    "path.isfile") to replacements, which are logged the same way.
    """

    def __init__(self, log, label, real, overrides=None):
        self._log = log
        self._label = label
        self._real = real
        self._overrides = overrides or {}

    def __getattr__(self, name):
        label = f"{self._label}.{name}"
        if name in self._overrides:
            value = self._overrides[name]
        else:
            value = getattr(self._real, name)
        if isinstance(value, types.ModuleType):
            prefix = name + "."
            nested = {key[len(prefix):]: v for key, v in self._overrides.items() if key.startswith(prefix)}
            return Recording(self._log, label, value, nested)
        if not callable(value):
            return value

        def record(*args, **kwargs):
            self._log.append((label, args, kwargs))
            return value(*args, **kwargs)

        return record


class Archive:
    """Wraps an open TarFile, logging how it is used as a context manager.

    `streams` maps member names to the data stream `extractfile` gives for
    them instead of the real one (None for no stream at all).
    """

    def __init__(self, log, real, streams=None, suppress=False):
        self._log = log
        self._real = real
        self._streams = streams or {}
        self._suppress = suppress

    def __enter__(self):
        self._log.append(("archive.__enter__",))
        self._real.__enter__()
        return "not the archive"

    def __exit__(self, *exc_info):
        self._log.append(("archive.__exit__", exc_info))
        self._real.__exit__(*exc_info)
        return self._suppress

    def __iter__(self):
        return iter(self._real)

    def extractfile(self, member):
        self._log.append(("archive.extractfile", member.name))
        if member.name in self._streams:
            return self._streams[member.name]
        return Stream(self._log, "source", self._real.extractfile(member))


class Stream:
    """Wraps a binary stream, logging reads, writes and the context exit."""

    def __init__(self, log, label, real):
        self._log = log
        self._label = label
        self._real = real

    def __enter__(self):
        self._real.__enter__()
        return "not the stream"

    def __exit__(self, *exc_info):
        self._log.append((f"{self._label}.__exit__", exc_info[0]))
        return self._real.__exit__(*exc_info)

    def read(self, size):
        self._log.append((f"{self._label}.read", size))
        return self._real.read(size)

    def write(self, data):
        self._log.append((f"{self._label}.write", len(data)))
        return self._real.write(data)


def recording_tarfile(log, **archive_options):
    """A stand-in for the tarfile module whose open() logs and wraps the archive."""

    def open_archive(*args, **kwargs):
        log.append(("tarfile.open", args, kwargs))
        return Archive(log, tarfile.open(*args, **kwargs), **archive_options)

    return types.SimpleNamespace(open=open_archive)


def gnu_sparse(name, real_size, data=b""):
    """The bytes of a GNU sparse-file header: `data` at offset 0, then a hole up to `real_size`.

    Returned as a raw 512-byte header plus its padded data, to be put into an
    archive with raw_targz.
    """
    info = tarfile.TarInfo(name)
    info.size = len(data)
    header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
    header[156:157] = tarfile.GNUTYPE_SPARSE
    header[386:398] = tarfile.itn(0, 12, tarfile.GNU_FORMAT)
    header[398:410] = tarfile.itn(len(data), 12, tarfile.GNU_FORMAT)
    header[482] = 0
    header[483:495] = tarfile.itn(real_size, 12, tarfile.GNU_FORMAT)
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    padding = -len(data) % tarfile.BLOCKSIZE
    return bytes(header) + data + b"\0" * padding


def raw_targz(*blocks):
    """A gzip tar archive made of raw member blocks, with the end-of-archive marker."""
    import gzip

    return gzip.compress(b"".join(blocks) + b"\0" * (2 * tarfile.BLOCKSIZE))
