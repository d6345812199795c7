"""One outcome under faults: each fault is injected at every step either engine takes, and the two engines'
outcomes are compared, row by row, in two aspects: the outcome (the error's type and message and its
context's type and message, the tree left in the destination, the descriptors left open, whether the fault's
step came at all) and the audit events the call raised.

The steps are the audit events of a clean call; a fault at one is matched across the engines by the event,
its first argument and how many such events came before it (the 2nd ``os.mkdir`` of a path), and an engine
that never raises that event has that as its outcome.  The limits on descriptors and file sizes reach the
steps that raise no event.  Each (archive, engine) pair runs all its cases in one interpreter
(fault_runs.py), which forks a fresh process for each case.
"""

import json
import os
import subprocess
import sys
import tempfile

import pytest

from archive_builder import directory, file, targz

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "fault_runs.py")
ENGINES = ("native", "reference")
MiB = 1024 * 1024

# Files in nested directories, listed and not (a directory of two entries, a chain of one each).
NESTED = [directory("pkg"), file("pkg/a.txt", b"a" * 10), file("pkg/sub/deeper/b.txt", b"b"), file("c.txt", b"c")]
# name -> (members, how the call is given the archive, the destination)
ARCHIVES = {
    "nested": (NESTED, "path", "new"),
    "nested, as bytes": (NESTED, "bytes", "new"),
    "nested, written before": (NESTED, "path", "written"),
    "empty file": ([directory("d"), file("d/empty")], "path", "new"),
    "large file": ([file("big/data.bin", bytes(range(256)) * (10 * 1024) + b"tail")], "path", "new"),  # 3 blocks
}
KINDS = ("OSError", "KeyboardInterrupt", "MemoryError", "RecursionError", "refusal")
# Descriptors left free at the call: none (the archive's own cannot be opened) up to a few more than any
# clean call needs.
FREE = range(0, 9)


def _file_sizes(members):
    return [(info.name, info.size) for info, data in members if info.isfile()]


def _sizes(members):
    """RLIMIT_FSIZE values around the files' sizes and the block size."""
    sizes = {0}
    for _, size in _file_sizes(members):
        sizes |= {size - 1, size} if size else set()
        if size > MiB:
            sizes |= {MiB, MiB + 1}
    return sorted(s for s in sizes if s >= 0)


def _failing_write(members):
    """(RLIMIT_FSIZE, path) of a write that fails part way: the first non-empty file gets one byte less than
    it needs, or one block when it has more."""
    for name, size in _file_sizes(members):
        if size:
            return min(size - 1, MiB), "<dest>/" + name
    return None


def _child_env():
    """As the child_env fixture makes it (no leak check at a sanitizer run's exit), with this directory on the path."""
    env = dict(os.environ, PYTHONPATH=HERE)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def _start(engine, archive, given, destination, workdir, cases):
    listed = os.path.join(workdir, "cases.json")
    with open(listed, "w") as handle:
        json.dump(cases, handle)
    with open(listed) as handle:
        return subprocess.Popen([sys.executable, RUNNER, engine, archive, given, destination, workdir], stdin=handle,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=_child_env())


def _runs(work, cases_of):
    """{(archive name, engine): [outcome of each case]}, all pairs run side by side."""
    started = {}
    for name, (members, given, destination) in ARCHIVES.items():
        archive = os.path.join(work, f"{len(started)}.tgz")
        with open(archive, "wb") as handle:
            handle.write(targz(*members))
        for engine in ENGINES:
            workdir = os.path.join(work, f"{len(started)}-{engine}")
            os.mkdir(workdir)
            started[name, engine] = _start(engine, archive, given, destination, workdir, cases_of(name))
    found = {}
    for key, process in started.items():
        out, err = process.communicate(timeout=600)
        assert process.returncode == 0, (key, err[-3000:])
        found[key] = json.loads(out)
    return found


def _steps():
    """{archive name: {engine: [(event, first argument, n)]}}: the steps of a clean call of each engine."""
    with tempfile.TemporaryDirectory() as work:
        clean = _runs(work, lambda name: [["clean"]])
    steps = {}
    for (name, engine), (outcome,) in clean.items():
        assert outcome["engines"] == [engine], (name, engine, outcome)
        counts = {}
        keys = []
        for event, arg in outcome["events"]:
            counts[event, arg] = counts.get((event, arg), 0) + 1
            keys.append((event, arg, counts[event, arg]))
        steps.setdefault(name, {})[engine] = keys
    return steps


def _cases(steps):
    """{archive name: [case]}, each case as fault_runs.py takes it: the faults at each of `steps` (the steps
    of either engine), then the limits."""
    cases = {}
    for name, (members, _, _) in ARCHIVES.items():
        rows = [["audit", kind, *step] for kind in KINDS for step in dict.fromkeys(steps[name])]
        rows += [["nofile", free] for free in FREE]
        rows += [["fsize", size] for size in _sizes(members)]
        failing = _failing_write(members)
        if failing:
            rows += [["fsize+audit", failing[0], kind, "os.remove", failing[1], 1] for kind in KINDS]
        cases[name] = rows
    return cases


def _label(case):
    kind = case[0]
    if kind == "audit":
        return f"{case[1]} at {case[2]}({case[3]})#{case[4]}"
    if kind == "nofile":
        return f"RLIMIT_NOFILE with {case[1]} free"
    if kind == "fsize":
        return f"RLIMIT_FSIZE {case[1]}"
    return f"RLIMIT_FSIZE {case[1]}, {case[2]} at {case[3]}({case[4]})#{case[5]}"


STEPS = _steps()
CASES = _cases({name: [step for engine in ENGINES for step in STEPS[name][engine]] for name in STEPS})


# --- where the engines differ ------------------------------------------------------------------------------
# A row is compared in two aspects: its outcome (the error, the tree, the descriptors left, whether the
# fault's event came) and the events the call raised.  The one difference is the README's: the host's steps
# open an archive given as a path twice, once for their proof pass and once in their reader, each with its
# `open` event, where the native engine opens it once.  So the events are compared with the two opens in a
# row taken as one, and a fault at the second open stops only the host's steps.

SECOND_OPEN = ("the host's steps open an archive given as a path twice (their proof pass, then their reader), "
               "the native engine once: a hook that refuses only the second open stops only the host's steps")


def _known(aspect, name, case):
    second = case[0] == "audit" and case[2:] == ["open", "<archive>", 2]
    return SECOND_OPEN if second else None


def _params():
    for name, cases in CASES.items():
        for case in cases:
            for aspect in ASPECTS:
                reason = _known(aspect, name, case)
                marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
                yield pytest.param(name, case, aspect, id=f"{name}: {_label(case)}: {aspect}", marks=marks)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """{(archive name, engine): {case: outcome}}, run on first use."""
    found = _runs(str(tmp_path_factory.mktemp("faults")), lambda name: CASES[name])
    return {key: {json.dumps(case): outcome for case, outcome in zip(CASES[key[0]], results)}
            for key, results in found.items()}


def _opened_once(events):
    """The events with an `open` of the archive right after another taken as one."""
    if events is None:
        return None
    return [e for i, e in enumerate(events) if not (i and e == ["open", "<archive>"] and events[i - 1] == e)]


ASPECTS = {
    "outcome": lambda outcome: {key: value for key, value in outcome.items() if key not in ("engines", "events")},
    "events": lambda outcome: _opened_once(outcome.get("events")),
}


@pytest.mark.parametrize("name, case, aspect", list(_params()))
def test_one_outcome_under_the_fault(outcomes, name, case, aspect):
    native = outcomes[name, "native"][json.dumps(case)]
    reference = outcomes[name, "reference"][json.dumps(case)]
    # Each call announces the one engine that ran it: the reference engine when forced; the native engine
    # unless it declined, before writing anything, to the host's steps.
    assert reference.get("engines", ["reference"]) == ["reference"], reference
    assert native.get("engines", ["native"]) in (["native"], ["reference"]), native
    assert ASPECTS[aspect](native) == ASPECTS[aspect](reference)
