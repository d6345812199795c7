"""The one decision each call makes at its start: the native engine while the world is the one the module
captured at execution, else the reference engine; and the same outcome whoever watches the call."""

import builtins
import gc
import cProfile
import gzip
import io
import os
import posixpath
import struct
import subprocess
import sys
import tarfile
import types
import unicodedata
import warnings
import zlib
from unittest import mock

import pytest

import hostile
from archive_builder import directory, file, pax_path, targz
from gzip_builder import outcome
from korvex_core.utils import safetar

MEMBERS = (directory("pkg"), file("pkg/a.txt", b"a" * 3000), pax_path("pkg/b", "pkg/" + "long-" * 30, b"b"))


def engine_of(call, engines_seen):
    before = engines_seen()
    call()
    after = engines_seen()
    ran = [name for name in after if after[name] > before[name]]
    assert len(ran) == 1, after
    return ran[0]


# --- which engine runs -----------------------------------------------------------------------------------


def _wrapped(function):
    return lambda *args, **kwargs: function(*args, **kwargs)


def _code_around(function):
    """Code of the shape of `function`'s (one free variable) that calls what its closure holds."""
    impl = function.__closure__[0].cell_contents

    def shim(name):
        return impl(name)

    return shim.__code__


class _Bases:
    """A class's bases as an item, so that monkeypatch.setitem assigns them and puts them back."""

    def __init__(self, cls):
        self.cls = cls

    def get(self, name, default=None):
        return self.cls.__bases__

    def __setitem__(self, name, bases):
        self.cls.__bases__ = bases


@pytest.mark.parametrize(
    "patch",
    [
        lambda mp: mp.setattr(safetar, "_parts", _wrapped(safetar._parts)),
        lambda mp: mp.setattr(safetar, "os", type(os)("os")),
        lambda mp: mp.setattr(posixpath, "realpath", _wrapped(posixpath.realpath)),
        lambda mp: mp.setattr(unicodedata, "normalize", _wrapped(unicodedata.normalize)),
        lambda mp: mp.setattr(struct, "unpack", _wrapped(struct.unpack)),
        lambda mp: mp.setattr(io, "DEFAULT_BUFFER_SIZE", io.DEFAULT_BUFFER_SIZE * 2),
        lambda mp: mp.setattr(zlib, "MAX_WBITS", zlib.MAX_WBITS - 1),
        lambda mp: mp.setattr(gzip._PaddedFile, "read", _wrapped(gzip._PaddedFile.read)),
        lambda mp: mp.setattr(gzip.GzipFile, "closed", property(lambda self: False)),
        lambda mp: mp.setattr(io, "BufferedReader", type("BufferedReader", (io.BufferedReader,), {})),
        lambda mp: mp.setattr(tarfile.TarInfo, "isdir", _wrapped(tarfile.TarInfo.isdir)),
        lambda mp: mp.setattr(tarfile.TarInfo, "isfile", _wrapped(tarfile.TarInfo.isfile)),
        lambda mp: mp.setitem(tarfile.TarFile.OPEN_METH, "gz", "taropen"),
        lambda mp: mp.setattr(builtins, "open", _wrapped(builtins.open)),
        lambda mp: mp.setattr(safetar, "open", builtins.open, raising=False),
        lambda mp: mp.setattr(os.makedirs, "__defaults__", (0o700, False)),
        lambda mp: mp.setattr(safetar._parts, "__code__", _code_around(safetar._parts)),
        lambda mp: mp.setattr(tarfile.TarFile, "encoding", "latin-1"),
        lambda mp: mp.setattr(tarfile.TarFile, "tarinfo", type("TarInfo", (tarfile.TarInfo,), {})),
        lambda mp: mp.setattr(tarfile.TarInfo, "isfile", tarfile.TarInfo.issym),
        lambda mp: mp.setattr(tarfile, "REGULAR_TYPES", (tarfile.CONTTYPE,)),
        lambda mp: mp.setattr(tarfile, "BLOCKSIZE", 1024),
        lambda mp: mp.setattr(posixpath.realpath, "__kwdefaults__", {"strict": True}),
        lambda mp: mp.setitem(posixpath.realpath.__kwdefaults__, "strict", True),
        lambda mp: mp.setattr(gzip._GzipReader.__init__.__closure__[0], "cell_contents", object),
        lambda mp: mp.setattr(posixpath, "__class__", type("posixpath", (types.ModuleType,), {})),
        lambda mp: mp.setitem(_Bases(gzip.GzipFile), "__bases__", (type("Stream", gzip.GzipFile.__bases__, {}),)),
    ],
    ids=[
        "_parts",
        "os",
        "os.path.realpath",
        "unicodedata.normalize",
        "struct.unpack",
        "io.DEFAULT_BUFFER_SIZE",
        "zlib.MAX_WBITS",
        "gzip._PaddedFile.read",
        "GzipFile.closed",
        "io.BufferedReader",
        "TarInfo.isdir",
        "TarInfo.isfile",
        "OPEN_METH",
        "builtins.open",
        "open in the namespace",
        "makedirs defaults",
        "_parts code",
        "TarFile.encoding",
        "TarFile.tarinfo",
        "isfile is issym",
        "REGULAR_TYPES",
        "BLOCKSIZE",
        "realpath kwdefaults",
        "realpath kwdefaults item",
        "a closure cell",
        "a module's class",
        "a class's bases",
    ],
)
def test_a_rebinding_the_steps_reach_runs_the_reference_engine(patch, monkeypatch, engines_seen):
    data = targz(*MEMBERS)
    native = outcome(data)
    assert engine_of(lambda: outcome(data), engines_seen) == "native"
    patch(monkeypatch)
    try:
        assert engine_of(lambda: outcome(data), engines_seen) == "reference"
    finally:
        monkeypatch.undo()
    assert engine_of(lambda: outcome(data), engines_seen) == "native"
    assert outcome(data) == native


@pytest.mark.parametrize(
    "patch",
    [
        lambda mp: mp.setattr(builtins, "_", 42, raising=False),
        lambda mp: mp.setattr(tarfile.TarFile, "extraction_filter", staticmethod(tarfile.data_filter), raising=False)
        if hasattr(tarfile, "data_filter")
        else mp.setattr(tarfile.TarFile, "extraction_filter", None, raising=False),
        lambda mp: mp.setattr(safetar, "MAX_MEMBERS", 10_000),
        lambda mp: mp.setattr(zlib, "decompressobj", zlib.decompressobj),  # the same object again
        lambda mp: mp.setattr(warnings, "filters", [("error", None, Warning, None, 0)]),  # as catch_warnings does
        lambda mp: mp.setattr(sys, "stdout", io.StringIO()),  # as redirect_stdout does
        lambda mp: mp.setattr(sys, "stderr", io.StringIO()),
    ],
    ids=["builtins._", "extraction_filter", "a limit", "the same object", "warnings filters", "stdout redirected",
         "stderr redirected"],
)
def test_what_no_step_reaches_switches_nothing(patch, monkeypatch, engines_seen):
    data = targz(*MEMBERS)
    patch(monkeypatch)
    assert engine_of(lambda: outcome(data), engines_seen) == "native"


_REAL_READ = gzip.GzipFile.read


@pytest.mark.parametrize(
    "where, name, value",
    [
        (gzip.GzipFile, "read", lambda self, size=-1: _REAL_READ(self, size)),
        (tarfile.TarFile, "encoding", "latin-1"),
        (posixpath, "realpath", posixpath.abspath),  # the standard library's own, in another's place
    ],
    ids=["GzipFile.read", "TarFile.encoding", "realpath is abspath"],
)
def test_a_patch_in_place_at_execution_is_never_taken_for_the_standard_library(fresh_module, engines_seen,
                                                                                tmp_path, where, name, value):
    data = targz(*MEMBERS)
    with mock.patch.object(where, name, value):
        module = fresh_module("korvex_core.utils.safetar")
        assert engine_of(lambda: module.extract_tar_gz_safely(data, str(tmp_path / "d")), engines_seen) == "reference"
    assert (tmp_path / "d" / "pkg" / "a.txt").read_bytes() == b"a" * 3000


def test_a_rebinding_made_during_a_call_governs_the_next_one(monkeypatch, engines_seen):
    data = targz(*MEMBERS)
    real = safetar._parts
    calls = []

    def rebind_once(name):
        calls.append(name)
        return real(name)

    class Hook:
        armed = True

    def audit(event, args):
        if event == "korvex_core.utils.safetar.engine" and Hook.armed:
            Hook.armed = False
            safetar._parts = rebind_once

    sys.addaudithook(audit)
    try:
        first = engine_of(lambda: outcome(data), engines_seen)
        second = engine_of(lambda: outcome(data), engines_seen)
    finally:
        safetar._parts = real
    assert (first, second) == ("native", "reference")
    assert calls  # the second call ran the rebinding


# --- the same outcome whoever watches ------------------------------------------------------------------


def _crc_wrong():
    data = bytearray(targz(*MEMBERS))
    data[-8] ^= 0xFF
    return bytes(data)


def _long_name(length):
    name = b"./" * (length // 2) + b"d"
    return hostile._compress(hostile.extended(b"L", name + b"\0"), hostile.header("d", tarfile.DIRTYPE), hostile._end())


ARCHIVES = {
    "ordinary": lambda: targz(*MEMBERS),
    "global records in every member": hostile.global_records_in_every_member,
    "a million PAX records": hostile.many_pax_records,
    "CRC wrong": _crc_wrong,
    "2 KiB GNU long name": lambda: _long_name(2048),
    "2 MiB GNU long name": hostile.long_name_of_two_mebibytes,
    "a name of many parts": hostile.a_name_of_many_parts,
}


def _traced(call):
    sys.settrace(lambda frame, event, arg: None)
    try:
        return call()
    finally:
        sys.settrace(None)


def _profiled(call):
    sys.setprofile(lambda frame, event, arg: None)
    try:
        return call()
    finally:
        sys.setprofile(None)


def _cprofiled(call):
    profiler = cProfile.Profile()
    profiler.enable()
    try:
        return call()
    finally:
        profiler.disable()


def _monitored(call):
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    monitoring.use_tool_id(tool, "korvex-test")
    try:
        monitoring.register_callback(tool, monitoring.events.PY_START, lambda code, offset: None)
        monitoring.set_events(tool, monitoring.events.PY_START)
        return call()
    finally:
        monitoring.set_events(tool, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)


WATCHERS = {"settrace": _traced, "setprofile": _profiled, "cProfile": _cprofiled}
if hasattr(sys, "monitoring"):
    WATCHERS["sys.monitoring"] = _monitored


@pytest.mark.parametrize("watch", WATCHERS.values(), ids=WATCHERS.keys())
@pytest.mark.parametrize("make", ARCHIVES.values(), ids=ARCHIVES.keys())
@pytest.mark.standard_world
def test_the_outcome_is_the_same_watched_or_not(make, watch, engine, engines_seen):
    data = make()
    start = engines_seen()
    alone = outcome(data)
    middle = engines_seen()
    watched = watch(lambda: outcome(data))
    end = engines_seen()
    assert watched == alone
    # The same engine ran, watched or not: one call each.
    ran_alone = {name: middle[name] - start[name] for name in middle}
    ran_watched = {name: end[name] - middle[name] for name in end}
    assert ran_watched == ran_alone and sum(ran_alone.values()) == 1


@pytest.mark.standard_world
def test_gzip_faults_the_index_does_not_meet_are_refused_before_writing(engine):
    result = outcome(_crc_wrong())
    assert result[:3] == ("error", gzip.BadGzipFile, "Archive gzip member fails its CRC-32 check")
    assert result[4] is None


# --- callbacks and signals ---------------------------------------------------------------------------------

INTERRUPTED = r"""
import os, sys
sys.path[:0] = sys.argv[3].split(os.pathsep)
import hostile
from korvex_core.utils import safetar
if sys.argv[2] == "reference":
    own = safetar._parts
    safetar._parts = lambda name: own(name)
from engine_runs import interrupted_in_the_call
data = hostile.bomb_after_the_end()
try:
    with interrupted_in_the_call():
        safetar.extract_tar_gz_safely(data, sys.argv[1])
except KeyboardInterrupt:
    print("interrupted", os.path.exists(sys.argv[1]))
else:
    print("finished")
"""


@pytest.mark.standard_world
def test_a_signal_ends_the_proof_pass(engine, tmp_path, child_env):
    # A gigabyte of zeros after the tar: the pass that inflates it checks for
    # signals between batches, so SIGINT raises KeyboardInterrupt before
    # anything is written.
    import subprocess

    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", INTERRUPTED, str(tmp_path / "d"), engine, here],
                          capture_output=True, text=True, env=child_env, timeout=120, check=True)
    assert done.stdout.split() == ["interrupted", "False"], done


CLOSED_IN_GC = r"""
import gc, gzip, os, sys, zlib
sys.path[:0] = sys.argv[2].split(os.pathsep)
from archive_builder import file, targz
from korvex_core.utils import safetar

# Deflate data that goes bad after many members, read by the interpreter's
# gzip reader; a gc callback closes every gzip reader it finds while the
# extraction reads.
raw = gzip.decompress(targz(*(file("f%d" % index, b"%d" % index * 1000) for index in range(600))))
packer = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
half = len(raw) * 2 // 3
body = packer.compress(raw[:half]) + packer.flush(zlib.Z_SYNC_FLUSH) + b"\x07"  # a reserved block type
data = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + body + bytes(8)

def close_streams(phase, info):
    for obj in gc.get_objects():
        if isinstance(obj, gzip.GzipFile):
            try:
                obj.close()
            except (RuntimeError, ValueError, OSError):
                pass

gc.callbacks.append(close_streams)
gc.set_threshold(50)
for round in range(5):
    try:
        safetar.extract_tar_gz_safely(bytes(data), os.path.join(sys.argv[1], str(round)))
    except Exception:
        pass
print("survived")
"""


def test_a_gc_callback_closing_the_gzip_reader_while_it_reads_does_not_crash(tmp_path, child_env):
    import subprocess

    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(child_env, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, "-c", CLOSED_IN_GC, str(tmp_path), here], capture_output=True, text=True,
                          env=env, timeout=300, check=False)
    assert done.returncode == 0 and done.stdout.strip() == "survived", done


def _waiting_in_open(thread_ids):
    """Returns once the thread whose id is given waits in its open of a pipe (or after 10 s, if that cannot be seen)."""
    import time

    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if thread_ids:
            try:
                with open(f"/proc/self/task/{thread_ids[0]}/wchan") as wchan:
                    if wchan.read().strip() in ("wait_for_partner", "fifo_open", "pipe_wait"):
                        return
            except OSError:
                return
        time.sleep(0.001)


def test_the_proof_pass_leaves_a_pipe_to_the_reader(monkeypatch, tmp_path):
    # The pass does not even open a named pipe: a writer waiting for a reader
    # would then write to it, and what it wrote would be lost when the pass
    # closed it, the reader then waiting for a writer forever.  The writer is
    # first made to wait in its open.
    import threading

    own = safetar._parts
    monkeypatch.setattr(safetar, "_parts", lambda name: own(name))  # the reference engine reads a pipe
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    data = targz(*MEMBERS)
    writer_ids = []

    def write():
        writer_ids.append(threading.get_native_id())
        try:
            with open(pipe, "wb") as handle:
                handle.write(data)
        except BrokenPipeError:
            pass  # its reader went away: the extraction below fails

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    _waiting_in_open(writer_ids)
    # A reader left waiting for a writer gets an empty one after 30 s, and fails, rather than hang the suite.
    rescue = threading.Timer(30, lambda: open(pipe, "wb").close())
    rescue.daemon = True
    rescue.start()
    # The writer is let run at every chance: had the pass opened the pipe, it would write at once.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        safetar.extract_tar_gz_safely(str(pipe), str(tmp_path / "d"))
    finally:
        sys.setswitchinterval(interval)
        rescue.cancel()
    writer.join()
    assert (tmp_path / "d" / "pkg" / "a.txt").read_bytes() == b"a" * 3000


# A patch of the gzip reader the tar reader imports only when it opens a gzip archive, made after this
# module was imported in a fresh interpreter, in which nothing had imported gzip before.
_GZIP_LATER = r"""
import sys
from korvex_core.utils import safetar
from archive_builder import file, targz
engines = []
sys.addaudithook(lambda event, args: engines.append(args[0]) if event == "korvex_core.utils.safetar.engine" else None)
data = targz(file("a.txt", b"a"))
safetar.extract_tar_gz_safely(data, sys.argv[1] + "/first")
import gzip, struct, types
PATCH
try:
    safetar.extract_tar_gz_safely(data, sys.argv[1] + "/second")
except Exception as error:
    pass
print(" ".join(engines))
"""


@pytest.mark.parametrize(
    "patch",
    [
        "gzip.GzipFile.read = lambda self, size=-1: b''",
        "gzip._PaddedFile.read = lambda self, size: b''",
        "gzip.GzipFile.closed = property(lambda self: True)",
        "struct.unpack = lambda *args: (0,) * 8",
        "sys.modules['gzip'] = types.ModuleType('gzip')",
        "del sys.modules['gzip']; sys.meta_path.insert(0, None)",
    ],
    ids=["GzipFile.read", "_PaddedFile.read", "GzipFile.closed", "struct.unpack", "a fake gzip", "gzip unloaded"],
)
def test_the_gzip_reader_is_part_of_the_world_before_anything_imported_it(tmp_path, patch, child_env):
    env = dict(child_env, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", _GZIP_LATER.replace("PATCH", patch), str(tmp_path)],
                         capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["native", "reference"]


# Module instances, each executed anew from the installed module in one interpreter, more of them than an interpreter has
# watchers for dicts: each decides for itself, before, under and after a rebinding.
_MANY_INSTANCES = r"""
import importlib.util, posixpath, sys
from archive_builder import file, targz
engines = []
sys.addaudithook(lambda event, args: engines.append(args[0]) if event == "korvex_core.utils.safetar.engine" else None)
spec = importlib.util.find_spec("korvex_core.utils.safetar")
modules = [importlib.util.module_from_spec(spec) for _ in range(12)]
for module in modules:
    spec.loader.exec_module(module)
data = targz(file("a.txt", b"a"))
realpath = posixpath.realpath
for label in ("before", "under", "after"):
    posixpath.realpath = (lambda path, **options: realpath(path, **options)) if label == "under" else realpath
    for at, module in enumerate(modules):
        module.extract_tar_gz_safely(data, f"{sys.argv[1]}/{label}{at}")
    print(" ".join(engines))
    engines.clear()
"""


def test_each_of_many_module_instances_decides_for_itself(tmp_path, child_env):
    env = dict(child_env, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", _MANY_INSTANCES, str(tmp_path)], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == [" ".join([engine] * 12) for engine in ("native", "reference", "native")]


# The module in the main interpreter and in one of its own, each rebinding the path functions its own
# interpreter holds; the second interpreter is then destroyed, and the first goes on deciding.
_ROUNDS = r"""
import posixpath, sys
from korvex_core.utils import safetar
engines = []
sys.addaudithook(lambda event, args: engines.append(args[0]) if event == "korvex_core.utils.safetar.engine" else None)
realpath = posixpath.realpath
for label in ("before", "under", "after"):
    posixpath.realpath = (lambda path, **options: realpath(path, **options)) if label == "under" else realpath
    safetar.extract_tar_gz_safely(DATA, DEST + "/" + label)
assert engines == ["native", "reference", "native"], engines
"""
_TWO_INTERPRETERS = r"""
import sys
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    interp = interpreters.create()
else:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create(isolated=True)
from archive_builder import file, targz
data = targz(file("a.txt", b"a"))
rounds = lambda where: sys.argv[1].replace("DATA", repr(data)).replace("DEST", repr(sys.argv[2] + "/" + where))
exec(rounds("main"), {})
failure = interpreters.run_string(interp, rounds("own"))
assert failure is None, failure
interpreters.destroy(interp)
exec(rounds("again"), {})
print("ok")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="per-interpreter GIL is new in 3.12")
def test_an_interpreter_of_its_own_decides_for_itself(tmp_path, child_env):
    env = dict(child_env, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", _TWO_INTERPRETERS, _ROUNDS, str(tmp_path)], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]


def test_the_world_cannot_be_changed_through_what_reaches_it(fresh_module, tmp_path):
    """The captured world, which the garbage collector hands out, is held in tuples: nothing that reaches
    it (a key whose __eq__ rewrites its rows) can change it while it is checked."""
    module = fresh_module("korvex_core.utils.safetar")
    rows = [r for r in gc.get_referents(module)
            if isinstance(r, (list, tuple)) and r and all(isinstance(row, tuple) for row in r)]
    assert rows and all(isinstance(r, tuple) for r in rows)
    data = targz(*MEMBERS)
    module.extract_tar_gz_safely(data, str(tmp_path / "d"))
    assert (tmp_path / "d" / "pkg" / "a.txt").read_bytes() == b"a" * 3000


def test_another_reader_bound_as_tarfile_decides_what_its_input_is(monkeypatch, tmp_path, engines_seen):
    """The refusals made before any reader opens the archive are the standard reader's; a reader bound
    in its place is given the input as it is."""
    served = targz(*MEMBERS)
    reader = types.ModuleType("tarfile")
    reader.open = lambda *args, **kwargs: tarfile.open(fileobj=io.BytesIO(served), mode="r:gz")
    monkeypatch.setattr(safetar, "tarfile", reader)
    assert engine_of(lambda: safetar.extract_tar_gz_safely(b"\x1f\x8bnot gzip at all", str(tmp_path / "d")),
                     engines_seen) == "reference"
    assert (tmp_path / "d" / "pkg" / "a.txt").read_bytes() == b"a" * 3000


@pytest.mark.parametrize(
    "where, name, value",
    [
        (tarfile.TarInfo, "isfile", tarfile.TarInfo.issym),
        (tarfile, "REGULAR_TYPES", (tarfile.CONTTYPE,)),
        (tarfile, "BLOCKSIZE", 1024),
        (posixpath.realpath, "__kwdefaults__", {"strict": True}),
        (os.makedirs, "__defaults__", (0o700, False)),
    ],
    ids=["isfile is issym", "REGULAR_TYPES", "BLOCKSIZE", "realpath kwdefaults", "makedirs defaults"],
)
def test_data_defaults_and_functions_at_other_names_patched_before_the_import_are_seen(
        fresh_module, engines_seen, tmp_path, where, name, value):
    """A patch in place when the module is executed, of a value the standard library's source shows,
    is not taken for the standard library; a module executed afterwards runs native again."""
    data = targz(*MEMBERS)

    def call(module, dest):
        try:
            module.extract_tar_gz_safely(data, str(tmp_path / dest))
        except (ValueError, OSError, tarfile.TarError):
            pass  # the patch may well break the host's steps: only the engine is looked at

    with mock.patch.object(where, name, value):
        patched = fresh_module("korvex_core.utils.safetar")
        assert engine_of(lambda: call(patched, "d"), engines_seen) == "reference"
    restored = fresh_module("korvex_core.utils.safetar")
    assert engine_of(lambda: call(restored, "e"), engines_seen) == "native"
