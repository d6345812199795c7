"""Runs one engine over one archive under a list of faults, each case in a process forked from this one, and
prints every case's outcome as JSON: the error raised (type, message and the type and message of its
context), the tree left in the destination, the descriptors left open, and whether the fault was met.

Run as a script: ``fault_runs.py ENGINE ARCHIVE AS_PATH DESTINATION WORKDIR`` with the cases as a JSON
list on stdin.  ENGINE is "native" or "reference" (forced as any caller forces it, by rebinding
``_parts``); ARCHIVE is the archive's file, given to the call by path when AS_PATH is "path", else read
and given as bytes; DESTINATION is "new" (a directory that does not exist yet) or "written" (one that
already holds the archive's tree, written before the case without a fault).

A case is one of
  ["clean"]                          no fault: the events of the call are recorded
  ["audit", KIND, EVENT, ARG, N]     the audit hook raises KIND at the N-th EVENT whose first argument is ARG
  ["nofile", FREE]                   RLIMIT_NOFILE leaves FREE descriptors above those open at the call
  ["fsize", SIZE]                    RLIMIT_FSIZE is SIZE bytes (SIGXFSZ ignored: a write past it is EFBIG)
  ["fsize+audit", SIZE, KIND, EVENT, ARG, N]   both at once

Audit hooks cannot be removed, so the one hook here is driven by a global; forking for each case gives each
one a fresh process state (descriptors, limits, module attributes) at the cost of a fork.
"""

import errno
import gc
import json
import os
import resource
import signal
import sys

from archive_builder import tree

ENGINE = "korvex_core.utils.safetar.engine"
# Seconds after which a case is taken to have hung: a clean call here takes milliseconds.
HUNG = 3.0

# The error of the step's own kind that the hook raises for an OSError fault.
STEP_ERRNO = {"open": errno.EACCES, "os.mkdir": errno.ENOSPC, "os.remove": errno.EBUSY}


def _raised(kind, event, arg):
    if kind == "OSError":
        code = STEP_ERRNO.get(event, errno.EIO)
        if event == ENGINE:
            return OSError(code, os.strerror(code))
        return OSError(code, os.strerror(code), arg)
    if kind == "KeyboardInterrupt":
        return KeyboardInterrupt()
    if kind == "MemoryError":
        return MemoryError()
    if kind == "RecursionError":
        return RecursionError("maximum recursion depth exceeded")
    if kind == "refusal":
        return RuntimeError(f"{event} refused by an audit hook")
    raise AssertionError(kind)


class Case:
    """What the hook does in the call under way."""

    recording = False
    events = []  # (event, first argument) of the call, in order
    engines = []  # the engines the call announced
    target = None  # (kind, event, arg, n) to raise at
    counts = {}
    met = False
    names = {}  # text -> its stand-in, for paths that differ from case to case


def _shown(value):
    if isinstance(value, bytes):
        value = os.fsdecode(value)
    if not isinstance(value, str):
        return "<fd>" if isinstance(value, int) else repr(value)
    for text, stand_in in Case.names.items():
        value = value.replace(text, stand_in)
    return value


def _hook(event, args):
    if not Case.recording:
        return
    if event == ENGINE:
        Case.engines.append(args[0])
        arg = ""
    else:
        arg = _shown(args[0]) if args else ""
    Case.events.append((event, arg))
    key = (event, arg)
    Case.counts[key] = Case.counts.get(key, 0) + 1
    target = Case.target
    if target is not None and not Case.met and (event, arg, Case.counts[key]) == tuple(target[1:]):
        Case.met = True
        raise _raised(target[0], event, args[0] if args else None)


def _descriptors():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[name] = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return found


def _tree(root):
    """relative path -> "dir", ["file", size] or ["link", target]; None when the destination does not exist."""
    if not os.path.lexists(root):
        return None
    return tree(root, file=lambda path: ["file", os.lstat(path).st_size], directory="dir",
                link=lambda target: ["link", _shown(target)])


def _error(caught):
    if caught is None:
        return None
    context = caught.__context__
    return {
        "type": type(caught).__qualname__,
        "message": _shown(str(caught)),
        "context": None if context is None else [type(context).__qualname__, _shown(str(context))],
    }


def _limit_leaving(free, used):
    """The RLIMIT_NOFILE under which exactly `free` descriptor numbers are not in `used`."""
    number = 0
    while free or number in used:
        if number not in used:
            free -= 1
        number += 1
    return number


def one(safetar, source, dest, case, written):
    """The outcome of one call under `case`, in this process."""
    if written:
        safetar.extract_tar_gz_safely(source, dest)
    kind = case[0]
    limits = []
    if kind == "audit":
        Case.target = case[1:]
    if kind == "fsize+audit":
        Case.target = case[2:]
    if kind in ("fsize", "fsize+audit"):
        limits.append((resource.RLIMIT_FSIZE, case[1]))
    gc.collect()
    before = _descriptors()
    if kind == "nofile":
        limits.append((resource.RLIMIT_NOFILE, _limit_leaving(case[1], {int(name) for name in before})))
    saved = [(which, resource.getrlimit(which)) for which, _ in limits]

    def restore():
        for which, (soft, hard) in saved:
            resource.setrlimit(which, (soft, hard))

    for which, soft in limits:
        resource.setrlimit(which, (soft, resource.getrlimit(which)[1]))
    Case.recording = True
    try:
        safetar.extract_tar_gz_safely(source, dest)
    except BaseException as caught:  # the outcome is compared, whatever it is
        Case.recording = False
        restore()
        error = _error(caught)
    else:
        Case.recording = False
        restore()
        error = None
    after = _descriptors()
    left = sorted(_shown(target) for name, target in after.items() if before.get(name) != target)
    return {
        "error": error,
        "tree": _tree(dest),
        "descriptors left": left,
        "met": Case.met if Case.target is not None else None,
        "engines": Case.engines,
        "events": Case.events,
    }


def main():
    engine, archive, as_path, destination, workdir = sys.argv[1:6]
    cases = json.load(sys.stdin)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    from korvex_core.utils import safetar

    if engine == "reference":
        own = safetar._parts
        safetar._parts = lambda name: own(name)
    if as_path == "path":
        source = archive
    else:
        with open(archive, "rb") as handle:
            source = handle.read()
    sys.addaudithook(_hook)
    Case.names = {archive: "<archive>"}
    # Whatever a first call imports is imported before any case counts its events or descriptors.
    safetar.extract_tar_gz_safely(source, os.path.join(workdir, "warm-up"))
    results = []
    for index, case in enumerate(cases):
        place = os.path.join(workdir, f"case{index}")
        os.mkdir(place)
        dest = os.path.join(place, "dest")
        report = os.path.join(place, "outcome.json")
        Case.names = {dest: "<dest>", archive: "<archive>"}
        pid = os.fork()
        if pid == 0:
            status = 0
            # A call that never returns is ended by SIGALRM, whose default action ends the process.
            signal.setitimer(signal.ITIMER_REAL, HUNG)
            try:
                outcome = one(safetar, source, dest, case, destination == "written")
                with open(report, "w") as handle:
                    json.dump(outcome, handle)
            except BaseException:  # reported by the status; the parent must never go on in a child
                status = 70
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        if status == 0:
            with open(report) as handle:
                results.append(json.load(handle))
        else:
            code = os.waitstatus_to_exitcode(status)
            died = signal.Signals(-code).name if code < 0 else f"status {code}"
            results.append({"died": died, "tree": _tree(dest)})
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
