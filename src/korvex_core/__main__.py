"""Command line of korvex_core: python -m korvex_core [info | check | extract].

  info                         the version, the inflater each native module
                               was built with, the interpreter, the build type
  check ARCHIVE [options]      validates ARCHIVE as extract_tar_gz_safely
                               would, and writes nothing
  extract ARCHIVE DEST [opts]  extracts ARCHIVE into DEST

Exit status: 0 when it went well; 1 when safetar refuses the archive (its
message goes to stderr); 2 for a usage error or an error of the file system
or of the archive's data (a missing file, an archive cut short).
"""

import argparse
import contextvars
import gzip
import os
import platform
import shutil
import sys
import tarfile
import tempfile
import zlib

import korvex_core
from korvex_core import _build_info

PROG = "python -m korvex_core"
MODULES = ("korvex_core.utils.safetar", "korvex_core.networking.remote_agent.curriculum")
# What the standard library raises for an archive it cannot read or a file
# system that refuses (gzip.BadGzipFile is an OSError).  UnicodeError is a
# ValueError, but never one of safetar's refusals.
HOST_ERRORS = (OSError, tarfile.TarError, EOFError, zlib.error, gzip.BadGzipFile, UnicodeError)


# --- info ---------------------------------------------------------------------

def info_lines():
    """What `info` prints, one line each."""
    import importlib

    lines = [f"korvex-core {korvex_core.__version__}"]
    for name in MODULES:
        module = importlib.import_module(name)
        inflater = _build_info.INFLATERS.get(name)
        what = f"inflates with {inflater}" if inflater else "inflates nothing"
        lines.append(f"{name}: {what} ({os.path.basename(module.__file__)})")
    lines.append(f"interpreter: {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    options = "".join(f", {option}" for option in _build_info.OPTIONS)
    lines.append(f"build: {_build_info.BUILD_TYPE or 'no build type'}, {_build_info.COMPILER}{options}")
    return lines


def run_info(_args):
    print("\n".join(info_lines()))
    return 0


# --- check and extract ----------------------------------------------------------

class _WouldWrite(Exception):
    """Raised by the audit hook at the first write under a checked destination."""


# The destination `check` lets the extraction aim at, while one is running in
# this context; None otherwise.
_checked_destination = contextvars.ContextVar("_checked_destination", default=None)
# Events whose first arguments are paths about to be created or changed.  Any
# "open" under the destination counts: nothing there exists to be read.
_WRITE_EVENTS = frozenset({
    "open", "os.mkdir", "os.rename", "os.link", "os.symlink", "os.truncate", "os.chmod", "os.chown",
    "os.utime", "os.remove", "os.rmdir", "os.mkfifo", "os.mknod", "shutil.copyfile", "shutil.move",
})
_hook_installed = False


def _audit(event, args):
    destination = _checked_destination.get()
    if destination is None or event not in _WRITE_EVENTS:
        return
    for path in args[:2]:
        if isinstance(path, (str, bytes, os.PathLike)):
            try:
                path = os.fsdecode(path)
            except TypeError:
                continue
            if path == destination or path.startswith(destination + os.sep):
                raise _WouldWrite(path)


def check_archive(archive, *, strip_top_level=False, max_bytes=None):
    """Validates archive exactly as extract_tar_gz_safely does, writing nothing.

    The real extraction runs, aimed at a destination that does not exist yet
    inside a fresh temporary directory.  It validates the whole index and the
    plan before it touches the destination, and its first write creates the
    destination; an audit hook (installed once, active only during this call
    in this context) stops it there.  Returns normally when the archive
    would be extracted; raises what the extraction raises otherwise.  Should
    a write ever go unseen by the hook, it lands in the temporary directory,
    which is removed.
    """
    global _hook_installed
    from korvex_core.utils import safetar

    if not _hook_installed:
        sys.addaudithook(_audit)
        _hook_installed = True
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="korvex-check-"))
    destination = os.path.join(scratch, "destination")
    token = _checked_destination.set(destination)
    try:
        safetar.extract_tar_gz_safely(archive, destination, strip_top_level=strip_top_level, max_bytes=max_bytes)
    except _WouldWrite:
        pass
    finally:
        _checked_destination.reset(token)
        shutil.rmtree(scratch, ignore_errors=True)


def summary(archive):
    """"N members (F files, D directories), B bytes" of an archive that passed."""
    files = directories = size = 0
    with tarfile.open(archive, "r:gz") as tar:
        for member in tar:
            if member.isfile():
                files += 1
                size += member.size
            elif member.isdir():
                directories += 1
    return f"{files + directories} members ({files} files, {directories} directories), {size} bytes"


def _guarded(args, action):
    """Runs action(), mapping a refusal to exit 1 and a host error to exit 2, one line each."""
    try:
        action()
        line = summary(args.archive)
    except HOST_ERRORS as error:
        print(f"{PROG}: {args.archive}: {type(error).__name__}: {error}", file=sys.stderr)
        return 2
    except ValueError as error:
        print(f"{args.archive}: {error}", file=sys.stderr)
        return 1
    print(f"{args.archive}: {line}")
    return 0


def run_check(args):
    def action():
        check_archive(args.archive, strip_top_level=args.strip_top_level, max_bytes=args.max_bytes)
    return _guarded(args, action)


def run_extract(args):
    from korvex_core.utils import safetar

    def action():
        safetar.extract_tar_gz_safely(args.archive, args.destination, strip_top_level=args.strip_top_level,
                                      max_bytes=args.max_bytes)
    return _guarded(args, action)


# --- the parser -------------------------------------------------------------------

def parser():
    top = argparse.ArgumentParser(
        prog=PROG,
        description="The native core of the korvex SDK: what this build is, and safe extraction of gzip tar "
                    "archives from the command line. Without a command, prints what `info` prints.",
        epilog="Exit status: 0 on success; 1 when the archive is refused (the reason goes to stderr); 2 for a "
               "usage error, or when the file cannot be read or its data is damaged.")
    top.add_argument("--version", action="version", version=f"korvex-core {korvex_core.__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")

    info = commands.add_parser("info", help="the version, each module's inflater, the interpreter, the build type",
                               description="Prints the version, the inflater each native module was built with, "
                                           "the interpreter and the build type.")
    info.set_defaults(run=run_info)

    def archive_options(command):
        command.add_argument("archive", metavar="ARCHIVE", help="the .tar.gz file")
        command.add_argument("--strip-top-level", action="store_true",
                             help="strip the one top-level directory every member lies below, if there is one")
        command.add_argument("--max-bytes", type=int, metavar="N",
                             help="one limit, in bytes, for the compressed archive, the expanded total and each "
                                  "member (instead of the module's limits)")

    check = commands.add_parser(
        "check", help="validate an archive as extraction would, writing nothing",
        description="Validates ARCHIVE exactly as extract_tar_gz_safely would (member kinds, names, collisions, "
                    "limits, the gzip data) and writes nothing. Prints the members and bytes it would extract.")
    archive_options(check)
    check.set_defaults(run=run_check)

    extract = commands.add_parser(
        "extract", help="extract an archive safely into a directory",
        description="Extracts ARCHIVE into DEST with extract_tar_gz_safely: the whole index is validated first; "
                    "only regular files and directories are written, none is overwritten, none lands outside DEST.")
    archive_options(extract)
    extract.add_argument("destination", metavar="DEST", help="the directory to extract into (made if missing)")
    extract.set_defaults(run=run_extract)
    return top


def main(argv=None):
    args = parser().parse_args(argv)
    run = getattr(args, "run", run_info)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
