"""Runs one extraction while recording the audit events of what it changes to the file system, and forces
the host's steps (the native engine declines) by rebinding the module's os."""

import contextlib
import os
import signal
import sys
import threading
import types

from archive_builder import tree

ENGINE = "korvex_core.utils.safetar.engine"
PLAN = "korvex_core.utils.safetar.plan"
WATCHED = {ENGINE, PLAN, "open", "os.mkdir", "os.remove"}
events = []
recording = []
refused = []  # (event, end of its path): the hook raises there
interrupters = []  # called with every event


def _hook(event, args):
    for interrupter in interrupters:
        interrupter(event, args)
    if recording and event in WATCHED:
        events.append((event, args))
        if refused and event == refused[0][0] and str(args[0]).endswith(refused[0][1]):
            raise PermissionError("refused by an audit hook")


sys.addaudithook(_hook)


@contextlib.contextmanager
def in_the_call(action):
    """``action()`` on another thread as soon as the call in the block first releases the interpreter lock.

    The switch interval is made so long that the other thread, woken as the block starts, gets the lock
    only when the main thread releases it, i.e. inside the call, however loaded the machine is.
    """
    gate = threading.Lock()
    gate.acquire()

    def run():
        with gate:
            action()

    worker = threading.Thread(target=run, daemon=True)
    interval = sys.getswitchinterval()
    worker.start()
    sys.setswitchinterval(1000.0)
    try:
        gate.release()
        yield
    finally:
        sys.setswitchinterval(interval)
        worker.join()


def interrupted_in_the_call():
    """SIGINT to the main thread as soon as the call in the block first releases the interpreter lock."""
    main = threading.main_thread().ident
    return in_the_call(lambda: signal.pthread_kill(main, signal.SIGINT))


class HostOs(types.ModuleType):
    """The host's os seen through another module object: the native engine then declines."""

    def __getattr__(self, name):
        return getattr(os, name)


def run(safetar, archive, dest, **options):
    """(outcome, events): the tree written or the error raised, and the audit events seen."""
    events.clear()
    recording.append(True)
    try:
        safetar.extract_tar_gz_safely(archive, dest, **options)
        result = ("tree", tree(dest))
    except Exception as error:  # the outcome is compared, whatever it is
        written = tree(dest) if os.path.isdir(dest) else None
        result = ("error", type(error), str(error).replace(dest, "<dest>"), written)
    finally:
        recording.pop()
    seen = [(e, tuple(a.replace(dest, "<dest>") if isinstance(a, str) else a for a in args)) for e, args in events]
    return result, seen


def writes(seen):
    """The events of changes to the destination, in order."""
    return [e for e in seen if e[0] != ENGINE and (e[0] != "open" or str(e[1][0]).startswith("<dest>"))]
