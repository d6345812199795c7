"""Command line of korvex_core: python -m korvex_core [info | check | list | extract].

  info                         the version, the inflater each native module
                               was built with, the interpreter, the build type
  check ARCHIVE [options]      validates ARCHIVE as extract_tar_gz_safely
                               would, and writes nothing
  list ARCHIVE [options]       checks ARCHIVE, then lists the paths extract
                               would write, with their kind and size
  extract ARCHIVE DEST [opts]  extracts ARCHIVE into DEST

ARCHIVE "-" is read from standard input, as bytes.  --json prints one JSON
object on stdout instead of the lines.  The exit status says what failed:
see EXIT_STATUS.
"""

import argparse
import contextvars
import errno
import gzip
import json
import os
import platform
import sys
import tarfile
import threading
import zlib

import korvex_core
from korvex_core import _build_info

PROG = "python -m korvex_core"
MODULES = ("korvex_core.utils.safetar", "korvex_core.networking.remote_agent.curriculum")

OK, REFUSED, USAGE, DAMAGED, DESTINATION = 0, 1, 2, 3, 4
EXIT_STATUS = (
    (OK, "success"),
    (REFUSED, "the archive is refused (unsafe, or over a limit)"),
    (USAGE, "a usage error, an invalid --max-bytes included"),
    (DAMAGED, "the archive is damaged or unreadable"),
    (DESTINATION, "the destination failed: it exists, is not a directory, or hit a permission or space error"),
)
# What the standard library raises for an archive it cannot read
# (gzip.BadGzipFile is an OSError).  UnicodeError is a ValueError, but never
# one of safetar's refusals.
ARCHIVE_ERRORS = (OSError, tarfile.TarError, EOFError, zlib.error, gzip.BadGzipFile, UnicodeError)
# The errors of a destination that cannot take the archive.
DESTINATION_ERRNOS = frozenset({
    errno.EEXIST, errno.ENOTDIR, errno.EISDIR, errno.EACCES, errno.EPERM, errno.ENOSPC, errno.EDQUOT,
    errno.EROFS, errno.ENAMETOOLONG, errno.ELOOP, errno.EMLINK,
})
ENGINE_EVENT = "korvex_core.utils.safetar.engine"
# Raised once per call by the engine that runs, when the index and the plan
# have passed every check and before the destination is resolved: a tuple of
# (path below the destination, "file" or "directory", size) in plan order.
PLAN_EVENT = "korvex_core.utils.safetar.plan"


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
    return OK


# --- what an extraction shows through its audit events ------------------------

class _Planned(Exception):
    """Raised by the audit hook at the plan's event of a checked archive: it passed every check."""


class _WouldWrite(Exception):
    """Raised by the audit hook at a write under a checked destination, which the plan's event precedes."""


class Watch:
    """What one extraction into `root` (a resolved path) showed of itself.

    The audit hook fills it while the call runs in this context: the engine
    that ran, its plan (the entries it announced, in order), the files it
    created, in that order, and whether it removed one of them again (a file
    whose data did not match its declared size).  With `stop` true, the plan's event raises
    _Planned: the index and the plan were then validated, and the
    destination was neither resolved nor touched.
    """

    def __init__(self, root, *, stop=False):
        self.root = root
        self.prefix = root.rstrip(os.sep) + os.sep
        self.stop = stop
        self.engine = None
        self.plan = None
        self.files = []
        self.writing = False
        self.removed = False

    def below(self, path):
        return path == self.root or path.startswith(self.prefix)


_watch = contextvars.ContextVar("_watch", default=None)
_hook_installed = False


def _audit(event, args):
    watch = _watch.get()
    if watch is None:
        return
    if event == ENGINE_EVENT:
        watch.engine = args[0]
        return
    if event == PLAN_EVENT:
        watch.plan = args[0]
        if watch.stop:
            raise _Planned
        return
    if event == "open":
        # The archive itself is opened for reading; only an exclusive
        # creation is a write.
        if not (isinstance(args[1], str) and "x" in args[1]):
            return
    elif event not in ("os.mkdir", "os.remove"):
        return
    path = args[0]
    if not isinstance(path, str):
        try:
            path = os.fsdecode(path)
        except TypeError:
            return
    if not watch.below(path):
        return
    if event == "os.remove":
        watch.removed = True
        return
    watch.writing = True
    if watch.stop:
        raise _WouldWrite(path)
    if event == "open":
        watch.files.append(path)


def _install_hook():
    global _hook_installed
    if not _hook_installed:
        sys.addaudithook(_audit)
        _hook_installed = True


def _extract(archive, destination, watch, options):
    from korvex_core.utils import safetar

    _install_hook()
    token = _watch.set(watch)
    try:
        safetar.extract_tar_gz_safely(archive, destination, strip_top_level=options.strip_top_level,
                                      max_bytes=options.max_bytes)
    finally:
        _watch.reset(token)


def check_archive(archive, *, strip_top_level=False, max_bytes=None):
    """Validates archive exactly as extract_tar_gz_safely does, writing nothing.

    The real extraction runs, aimed at a destination that does not exist
    (a directory named after this process, at the file system's root), and
    is stopped by the audit hook at the plan's event: the whole index and
    the plan passed every check, and the destination was neither resolved
    nor touched.  Returns the plan, a tuple of (path, kind, size) in the
    order extraction would write them (after strip_top_level); raises what
    the extraction raises otherwise.
    """
    destination = os.path.join(os.path.realpath(os.sep), f".korvex-check-{os.getpid()}-{id(object())}")
    watch = Watch(destination, stop=True)
    options = argparse.Namespace(strip_top_level=strip_top_level, max_bytes=max_bytes)
    try:
        _extract(archive, destination, watch, options)
    except _Planned:
        pass
    if watch.plan is None:  # an extraction announces its plan before any write
        raise RuntimeError(f"the extraction announced no plan ({PLAN_EVENT})")
    return watch.plan


def plan_counts(plan):
    """The files, directories and bytes of a plan: the directories are those extraction makes or finds,
    the directory entries and the parents of every entry."""
    directories = set()
    files = size = 0
    for path, kind, length in plan:
        if kind == "directory":
            directories.add(path)
        else:
            files += 1
            size += length
        # A directory in the set has its parents there already.
        parent = path.rpartition("/")[0]
        while parent and parent not in directories:
            directories.add(parent)
            parent = parent.rpartition("/")[0]
    return {"files": files, "directories": len(directories), "bytes": size}


def counted(count, noun, plural=None):
    return f"{count} {noun if count == 1 else plural or noun + 's'}"


def summary(files, directories, size):
    """"F files, D directories, B bytes", pluralised."""
    return f"{counted(files, 'file')}, {counted(directories, 'directory', 'directories')}, {counted(size, 'byte')}"


# --- progress -------------------------------------------------------------------

class Progress:
    """One line on a terminal's standard error for an extraction that runs long.

    A daemon thread wakes after `delay` seconds, then redraws the line every
    `interval`: the files created so far and their bytes (the sizes of the
    files already closed, and the one being written), out of the plan's
    totals once the extraction announced its plan.  The extraction itself
    pays nothing for it beyond the hook's recording of each path.
    """

    def __init__(self, watch, stream, *, delay=1.0, interval=0.25):
        self.watch = watch
        self.stream = stream
        self.delay = delay
        self.interval = interval
        self.done = threading.Event()
        self.drawn = False
        self.measured = 0  # files whose size is counted in `closed`
        self.closed = 0
        self.totals = None  # the plan's counts, once it is announced
        self.thread = threading.Thread(target=self.run, name="korvex-progress", daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        if self.drawn:
            self.stream.write("\r\033[K")
            self.stream.flush()

    def run(self):
        if self.done.wait(self.delay):
            return
        while not self.done.is_set():
            self.draw()
            self.done.wait(self.interval)

    def draw(self):
        files = self.watch.files
        count = len(files)
        while self.measured < count - 1:
            self.closed += _size(files[self.measured])
            self.measured += 1
        written = self.closed + (_size(files[count - 1]) if count else 0)
        if self.totals is None and self.watch.plan is not None:
            self.totals = plan_counts(self.watch.plan)
        if self.totals is None:
            line = f"{counted(count, 'file')} written, {_bytes(written)}"
        else:
            line = (f"{count} of {counted(self.totals['files'], 'file')} written, "
                    f"{_bytes(written)} of {_bytes(self.totals['bytes'])}")
        self.stream.write(f"\r\033[K{PROG}: {line}")
        self.stream.flush()
        self.drawn = True


def _size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def _bytes(size):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return counted(size, "byte")


# --- check, list and extract ------------------------------------------------------

class Failure(Exception):
    """An outcome other than success: its exit status and its one line."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def _archive_input(args):
    """The archive as the extraction is given it: its path, or for standard input its bytes, read once.
    At most one byte over the compressed limit is read, so that an archive over it is refused by the
    extraction, with its own message, without being held whole."""
    if args.archive != "-":
        return args.archive
    from korvex_core.utils import safetar

    limit = args.max_bytes if args.max_bytes is not None else safetar.MAX_ARCHIVE_BYTES
    return sys.stdin.buffer.read(limit + 1)


def _classify(error, watch):
    """The exit status of an error raised by an extraction."""
    if isinstance(error, ValueError) and not isinstance(error, UnicodeError):
        # A refusal; the extraction removes the file it was writing only when
        # that file's data turned out damaged (its size did not match).
        return DAMAGED if watch is not None and watch.removed else REFUSED
    if isinstance(error, OSError) and watch is not None:
        # A file-system error about a path in the destination, or one of
        # those a destination raises once the extraction began writing.
        filename = error.filename
        if isinstance(filename, (str, bytes)) and watch.below(os.path.realpath(os.fsdecode(filename))):
            return DESTINATION
        if watch.writing and error.errno in DESTINATION_ERRNOS:
            return DESTINATION
    return DAMAGED


def _outcome(error, watch, name):
    status = _classify(error, watch)
    if status == REFUSED:
        return Failure(status, f"{name}: {error}")
    if status == DESTINATION:
        return Failure(status, f"{watch.root if watch else name}: {type(error).__name__}: {error}")
    return Failure(status, f"{name}: {type(error).__name__}: {error}")


def run_check(args, *, listing=False):
    name = "<stdin>" if args.archive == "-" else args.archive
    try:
        # One read of the archive: the check's own, whose plan is the listing.
        plan = check_archive(_archive_input(args), strip_top_level=args.strip_top_level,
                             max_bytes=args.max_bytes)
    except (ValueError, *ARCHIVE_ERRORS) as error:
        return report(args, _outcome(error, None, name))
    return report(args, None, name=name, counts=plan_counts(plan), entries=plan if listing else None)


def run_list(args):
    return run_check(args, listing=True)


def run_extract(args):
    name = "<stdin>" if args.archive == "-" else args.archive
    watch = Watch(os.path.realpath(args.destination))
    try:
        archive = _archive_input(args)
        if sys.stderr.isatty() and not args.json:
            with Progress(watch, sys.stderr):
                _extract(archive, args.destination, watch, args)
        else:
            _extract(archive, args.destination, watch, args)
    except (ValueError, *ARCHIVE_ERRORS) as error:
        return report(args, _outcome(error, watch, name))
    # Every planned entry was written, each file with its declared size.
    return report(args, None, name=name, counts=plan_counts(watch.plan))


OUTCOMES = {OK: "ok", REFUSED: "refused", DAMAGED: "damaged", DESTINATION: "destination"}


def report(args, failure, *, name=None, counts=None, entries=None):
    """Prints the outcome (lines, or one JSON object on stdout) and returns the exit status."""
    status = failure.status if failure else OK
    if args.json:
        result = {"command": args.command, "archive": args.archive, "outcome": OUTCOMES[status],
                  "status": status, "message": failure.message if failure else None, "counts": counts}
        if args.command == "extract":
            result["destination"] = args.destination
        if args.command == "list":
            result["entries"] = None if entries is None else [
                {"path": path, "kind": kind, "size": size} for path, kind, size in entries]
        print(json.dumps(result))
    elif failure:
        print(f"{PROG}: {failure.message}", file=sys.stderr)
    else:
        rows = "".join(f"{kind:<9} {size:>12}  {path}\n" for path, kind, size in entries or ())
        sys.stdout.write(f"{rows}{name}: {summary(counts['files'], counts['directories'], counts['bytes'])}\n")
    return status


# --- the parser -------------------------------------------------------------------

def byte_count(text):
    """--max-bytes: a positive whole number of bytes."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of bytes: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 byte: {text!r}")
    return value


def parser():
    status = "; ".join(f"{code} {meaning}" for code, meaning in EXIT_STATUS)
    top = argparse.ArgumentParser(
        prog=PROG,
        description="The native core of the korvex SDK: what this build is, and safe extraction of gzip tar "
                    "archives from the command line. Without a command, prints what `info` prints.",
        epilog=f"Exit status: {status}.")
    top.add_argument("--version", action="version", version=f"korvex-core {korvex_core.__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")

    info = commands.add_parser("info", help="the version, each module's inflater, the interpreter, the build type",
                               description="Prints the version, the inflater each native module was built with, "
                                           "the interpreter and the build type.")
    info.set_defaults(run=run_info)

    def archive_options(command):
        command.add_argument("archive", metavar="ARCHIVE", help='the .tar.gz file; "-" reads it from standard input')
        command.add_argument("--strip-top-level", action="store_true",
                             help="strip the one top-level directory every member lies below, if there is one")
        command.add_argument("--max-bytes", type=byte_count, metavar="N",
                             help="one limit, in bytes (at least 1), for the compressed archive, the expanded "
                                  "total and each member (instead of the module's limits)")
        command.add_argument("--json", action="store_true",
                             help="print one JSON object on stdout: the outcome, the exit status, the message and "
                                  "the counts")
        command.epilog = f"Exit status: {status}."

    check = commands.add_parser(
        "check", help="validate an archive as extraction would, writing nothing",
        description="Validates ARCHIVE exactly as extract_tar_gz_safely would (member kinds, names, collisions, "
                    "limits, the gzip data) and writes nothing. Prints the files, directories and bytes it "
                    "would extract.")
    archive_options(check)
    check.set_defaults(run=run_check)

    listing = commands.add_parser(
        "list", help="list what extraction would write, writing nothing",
        description="Checks ARCHIVE as `check` does, then lists the paths extraction would write (after "
                    "--strip-top-level), with their kind and size, in the order they would be written.")
    archive_options(listing)
    listing.set_defaults(run=run_list)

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
