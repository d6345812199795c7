"""Fuzz target: safetar.extract_tar_gz_safely on mutated .tar.gz archives.

An input is one options byte followed by the archive.  The options choose
strip_top_level, the limits (the module's, a small max_bytes, a small
MAX_MEMBERS, max_bytes equal to the archive's size), the state of the
destination (absent, empty, holding a file, holding a symbolic link to a
directory outside it) and whether the archive is passed as bytes or as a path.
The mutator works on the decompressed tar stream and compresses it again, so
most inputs reach the tar reader; now and then it mutates the compressed bytes.

Each run extracts into a fresh destination inside a sentinel directory and
checks: only the allowed exceptions escape (the module's ValueErrors, the tar
reader's and gzip's errors, OSError, EOFError, zlib.error, UnicodeError);
nothing appears, changes or disappears outside the destination; nothing but
regular files and directories is created; every file present is a complete
member (its declared size and its data), also after an exception; after a
successful call every member is present.
"""

import io
import os
import shutil
import tempfile
import zlib

import atheris

# The tar reader and gzip are Python code: instrumenting them lets coverage of
# the reader guide the mutations too.  They must be imported before safetar,
# which imports tarfile itself.
with atheris.instrument_imports(include=["tarfile", "gzip", "fuzz_support"]):
    import gzip  # noqa: F401
    import tarfile

    import fuzz_support

from korvex_core.utils import safetar

FIXED_MESSAGES = {
    "Archive exceeds compressed size limit",
    "Archive exceeds member limit",
    "Archive file has an empty path",
    "Archive exceeds expanded size limit",
    "Archive has no members",
    "Archive file path conflicts with a directory",
    "Archive header exceeds size limit",
    "Archive has a malformed extended header",
}
NAMED_PREFIXES = (
    "Unsupported archive member: ",
    "Unsafe archive path: ",
    "Archive member exceeds size limit: ",
    "Duplicate archive path: ",
    "Portable archive path collision: ",
    "Archive path leaves destination: ",
    "Archive directory is a link: ",
    "Cannot read archive file: ",
    "Archive member size mismatch: ",
)
READER_ERRORS = (tarfile.TarError, OSError, EOFError, zlib.error, UnicodeError)
SENTINEL = b"sentinel, must stay\n"
READ_CAP = 1 << 24
SCRATCH = tempfile.mkdtemp(prefix="korvex-fuzz-archive-")


def parts_of(name):
    if not isinstance(name, str) or not name or name.startswith(("/", "\\")) or "\\" in name or "\x00" in name:
        return None
    parts = tuple(piece for piece in name.split("/") if piece not in ("", "."))
    if ".." in parts or (parts and ":" in parts[0]):
        return None
    return parts


def archive_files(archive):
    """(parts, declared size, data) of each regular member the reader yields.

    The data is None when the reader fails on it or when the member declares
    more than READ_CAP bytes (a sparse member can declare far more than it
    holds); a file of such a member is compared by size only.
    """
    files = []
    try:
        with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
            for member in tar:
                if not member.isfile():
                    continue
                parts = parts_of(member.name)
                data = None
                if 0 <= member.size <= READ_CAP:
                    try:
                        stream = tar.extractfile(member)
                        if stream is not None:
                            data = stream.read(member.size + 1)
                    except Exception:
                        pass
                files.append((parts, member.size, data))
    except Exception:
        pass
    return files


def check_exception(error):
    if isinstance(error, ValueError) and not isinstance(error, UnicodeError):
        message = str(error)
        if type(error) is ValueError and (message in FIXED_MESSAGES or message.startswith(NAMED_PREFIXES)):
            return
        raise AssertionError(f"unexpected ValueError: {error!r}") from error
    if isinstance(error, READER_ERRORS):
        return
    raise AssertionError(f"unexpected exception: {error!r}") from error


def snapshot(top, skip):
    """Every path below `top` except `skip`, with its kind and content."""
    seen = {}
    for folder, dirs, files in os.walk(top):
        if folder == skip:
            dirs[:] = []
            continue
        for name in dirs + files:
            path = os.path.join(folder, name)
            if path == skip:
                continue
            if os.path.islink(path):
                seen[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                seen[path] = ("dir", None)
            else:
                with open(path, "rb") as handle:
                    seen[path] = ("file", handle.read())
    return seen


def check_destination(dest, files, strip, planted, succeeded):
    by_path = {}
    for parts, size, data in files:
        if parts:
            by_path.setdefault(parts, []).append((size, data))
            if strip and len(parts) > 1:
                by_path.setdefault(parts[1:], []).append((size, data))
    present = set()
    for folder, dirs, names in os.walk(dest):
        for name in dirs + names:
            path = os.path.join(folder, name)
            relative = tuple(os.path.relpath(path, dest).split(os.sep))
            if planted and relative == (planted,):
                continue
            assert not os.path.islink(path), f"link created: {relative}"
            if os.path.isdir(path):
                continue
            assert os.path.isfile(path), f"not a regular file: {relative}"
            with open(path, "rb") as handle:
                content = handle.read()
            candidates = by_path.get(relative, [])
            assert any(size == len(content) and (data == content or (data is None and size > READ_CAP))
                       for size, data in candidates), (
                f"{relative} holds {len(content)} bytes, not a complete member: "
                f"{[(size, None if data is None else len(data)) for size, data in candidates]}")
            present.add(relative)
    if succeeded:
        for parts, _, _ in files:
            assert parts in present or (strip and parts[1:] in present), f"member {parts} missing after success"


def run_one(options, archive):
    run = fuzz_support.Run(options, archive, SCRATCH)
    strip, dest_state, top, outside, dest, planted = (run.strip, run.dest_state, run.top, run.outside, run.dest,
                                                      run.planted)
    try:
        with open(os.path.join(top, "sentinel"), "wb") as handle:
            handle.write(SENTINEL)
        before = snapshot(top, dest)
        saved_members = safetar.MAX_MEMBERS
        if run.max_members is not None:
            safetar.MAX_MEMBERS = run.max_members
        succeeded = False
        try:
            result = safetar.extract_tar_gz_safely(run.source, dest, **run.kwargs)
            assert result is None, result
            succeeded = True
        except Exception as error:
            check_exception(error)
        finally:
            safetar.MAX_MEMBERS = saved_members
        assert snapshot(top, dest) == before, "something outside the destination changed"
        if os.path.lexists(dest):
            if dest_state == 2:
                with open(os.path.join(dest, planted), "rb") as handle:
                    assert handle.read() == fuzz_support.PLANTED, "planted file changed"
            elif dest_state == 3:
                assert os.readlink(os.path.join(dest, planted)) == outside, "planted link changed"
            check_destination(dest, archive_files(archive), strip, planted, succeeded)
        else:
            assert not succeeded, "destination missing after success"
    finally:
        shutil.rmtree(top)


def test_one_input(data):
    if len(data) < 2:
        return
    run_one(data[0], data[1:])


def custom_mutator(data, max_size, seed):
    options, archive, mutated = fuzz_support.plain_mutation(data, max_size, seed, raw_every=7)
    if mutated is not None:
        return mutated
    try:
        tar = zlib.decompress(archive, 16 + zlib.MAX_WBITS)
    except zlib.error:
        tar = archive
    tar = atheris.Mutate(tar, len(tar) + 1024)
    packed = fuzz_support.gzipped(tar)
    if len(packed) >= max_size:
        return bytes([options]) + atheris.Mutate(archive, max(1, max_size - 1))
    return bytes([options]) + packed


if __name__ == "__main__":
    fuzz_support.run_then_remove(SCRATCH, test_one_input, custom_mutator=custom_mutator)
