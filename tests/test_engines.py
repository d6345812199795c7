"""The one decision each call makes at its start: the native engine while the world is the one the module
captured at execution, else the reference engine; and the same outcome whoever watches the call."""

import builtins
import cProfile
import gzip
import io
import os
import posixpath
import struct
import sys
import tarfile
import unicodedata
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
    ],
    ids=["builtins._", "extraction_filter", "a limit", "the same object"],
)
def test_what_no_step_reaches_switches_nothing(patch, monkeypatch, engines_seen):
    data = targz(*MEMBERS)
    patch(monkeypatch)
    assert engine_of(lambda: outcome(data), engines_seen) == "native"


def test_a_patch_in_place_at_execution_is_never_taken_for_the_standard_library(fresh_module, engines_seen,
                                                                                tmp_path):
    real = gzip.GzipFile.read
    data = targz(*MEMBERS)
    with mock.patch.object(gzip.GzipFile, "read", lambda self, size=-1: real(self, size)):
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
def test_the_outcome_is_the_same_watched_or_not(make, watch, engine, engines_seen):
    data = make()
    alone = outcome(data)
    before = engines_seen()
    watched = watch(lambda: outcome(data))
    after = engines_seen()
    assert watched == alone
    assert after[engine] == before[engine] + 1


def test_gzip_faults_the_index_does_not_meet_are_refused_before_writing(engine):
    result = outcome(_crc_wrong())
    assert result[:3] == ("error", gzip.BadGzipFile, "Archive gzip member fails its CRC-32 check")
    assert result[4] is None
