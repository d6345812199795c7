"""The command line's cost over the library: extract against the library call, check against the validation phase.

Usage: .venv/bin/python bench/bench_cli.py [--rounds N] [--workloads 128m,small]

Runs in this process, so that the interpreter's start is not in the figures:

- `extract ARCHIVE DEST` (python -m korvex_core's main()) against
  extract_tar_gz_safely(ARCHIVE, DEST);
- `check ARCHIVE` and `list ARCHIVE` against the validation phase: the
  library call stopped by an audit hook at its plan's event, which comes
  once the whole index and plan passed, before the destination is resolved.

The workloads are bench_extract.py's (kept under bench/out/). Every round
runs each contender once per workload, in turn; the table shows medians and
each median's ratio to its baseline. Indicative only on a shared machine.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_extract import LABELS, OUT, workload  # noqa: E402

from korvex_core import __main__ as cli  # noqa: E402
from korvex_core.utils import safetar  # noqa: E402


class _Stop(Exception):
    pass


_stopping = []


def _hook(event, args):
    if _stopping and event == cli.PLAN_EVENT:
        raise _Stop


def validation(path, scratch):
    _stopping.append(True)
    try:
        safetar.extract_tar_gz_safely(path, os.path.join(scratch, "validated"))
    except _Stop:
        pass
    finally:
        _stopping.clear()


def library(path, scratch):
    safetar.extract_tar_gz_safely(path, os.path.join(scratch, "library"))


def command(*args):
    def run(path, scratch):
        argv = [arg.format(archive=path, dest=os.path.join(scratch, "command")) for arg in args]
        # The output goes to /dev/null at the descriptor, as a shell's
        # redirection sends it: the command writes through sys.stdout as it
        # does when run.
        sys.stdout.flush()
        saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        try:
            status = cli.main(argv)
            sys.stdout.flush()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(null)
        assert status == 0, status
    return run


CONTENDERS = (
    ("library call", library, None),
    ("extract", command("extract", "{archive}", "{dest}"), "library call"),
    ("validation phase", validation, None),
    ("check", command("check", "{archive}"), "validation phase"),
    ("list", command("list", "{archive}"), "validation phase"),
)


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--rounds", type=int, default=5)
    options.add_argument("--workloads", default="128m,small")
    options = options.parse_args()
    sys.addaudithook(_hook)
    names = options.workloads.split(",")
    paths = {name: workload(name) for name in names}
    times = {(name, label): [] for name in names for label, _run, _base in CONTENDERS}
    os.makedirs(OUT, exist_ok=True)
    for _round in range(options.rounds):
        for name in names:
            for label, run, _base in CONTENDERS:
                scratch = tempfile.mkdtemp(dir=OUT, prefix="cli-")
                try:
                    start = time.perf_counter()
                    run(paths[name], scratch)
                    times[name, label].append(time.perf_counter() - start)
                finally:
                    shutil.rmtree(scratch)
    for name in names:
        print(f"{name}: {LABELS[name]}, {os.path.getsize(paths[name]) / 1048576:.0f} MiB compressed")
        medians = {label: statistics.median(times[name, label]) for label, _run, _base in CONTENDERS}
        for label, _run, base in CONTENDERS:
            ratio = f"  {medians[label] / medians[base]:.2f}x {base}" if base else ""
            print(f"  {label:<17} {medians[label]:7.3f} s{ratio}")


if __name__ == "__main__":
    main()
