"""Speed and memory of extract_tar_gz_safely against other ways to unpack.

Usage: .venv/bin/python bench/bench_extract.py [--rounds N] [--workloads small,256k,128m,deep] [--no-rss]
                                           [--scratch DIR] [--what-if] [--no-threads]

Exits with status 1 when a target is missed (the last line names them), 0
when all are met.

Contenders besides this module and the floor: the module's own steps (a path
that is not an exact str, so that its native engine does not run), extractall
with and without the data filter, GNU tar and bsdtar (libarchive-tools), a C
floor (bench/c_floor.c, compiled here with zlib: the fewest system calls,
relative to a directory descriptor, and no checks), and, as a reference line,
the archive inflated once with the gzip stream's library (the zlib-ng package,
when installed, wraps the same zlib-ng), with nothing written.

--scratch puts the destinations elsewhere (a tmpfs such as /dev/shm takes
disk writeback out of the figures). --what-if adds a contender that is this
module with its path functions (os.path.realpath, join, dirname, commonpath,
islink and os.makedirs) wrapped in pass-throughs, so that it calls them at
the Python level: the difference is what their native forms save.

After the table: N threads (N = min(4, the cores this process may use)),
each extracting the small-file archive into its own destination, against
one thread; and one extraction under cProfile against one untraced.

The workloads are built once and kept under bench/out/ (git-ignored). Every
round runs every contender once per workload, in turn, so that drift of the
machine spreads over all of them; the table shows medians and the ratio of
each median to the floor's.

The floor is the least any extractor built on the standard tarfile module
pays when it reads the whole index before writing: list() of the archive,
then os.makedirs for directories and for parents not yet made, and each
file's data read in 1 MiB blocks into open(target, "xb"), with no checks at
all. (Reading the index first makes the gzip reader start again from the
beginning for the first extractfile; the floor pays that too.)
"""

import argparse
import cProfile
import io
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tarfile
import threading
import time

from korvex_core.utils import safetar

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")
WORKLOADS = os.path.join(OUT, "workloads")
SCRATCH = os.path.join(OUT, "scratch")  # --scratch replaces it
MiB = 1048576
BLOCK = 1048576


# --- workloads ----------------------------------------------------------------------


def text_block(rng, size):
    words = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9))) for _ in range(2000)]
    out = []
    length = 0
    while length < size:
        line = " ".join(rng.choices(words, k=12)) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def add(archive, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = 1_700_000_000
    info.mode = 0o644
    archive.addfile(info, io.BytesIO(data))


def build_small(archive, rng):
    text = text_block(rng, 4 * MiB)
    for index in range(10_000):
        size = rng.randint(100, 2000)
        start = rng.randrange(len(text) - size)
        add(archive, f"pkg{index % 100:03d}/file{index:05d}.txt", text[start : start + size])


def build_256k(archive, rng):
    text = text_block(rng, 4 * MiB)
    for index in range(400):
        if index % 2:
            data = rng.randbytes(256 * 1024)
        else:
            start = rng.randrange(len(text) - 256 * 1024)
            data = text[start : start + 256 * 1024]
        add(archive, f"blobs/part{index:03d}.bin", data)


def build_128m(archive, rng):
    text = text_block(rng, MiB)
    for index in range(2):
        half = 64 * MiB
        data = rng.randbytes(half) + text * (half // len(text))
        assert len(data) == 128 * MiB
        add(archive, f"weights/shard{index}.bin", data)


def build_deep(archive, rng):
    text = text_block(rng, MiB)
    for index in range(2000):
        branch = index % 50
        chain = "/".join(f"level{depth:02d}" for depth in range(1, 20))
        size = rng.randint(100, 2000)
        start = rng.randrange(len(text) - size)
        add(archive, f"branch{branch:02d}/{chain}/file{index:04d}.txt", text[start : start + size])


BUILDERS = {"small": build_small, "256k": build_256k, "128m": build_128m, "deep": build_deep}
LABELS = {
    "small": "10,000 small files, 100 dirs",
    "256k": "400 files of 256 KiB",
    "128m": "2 files of 128 MiB",
    "deep": "2,000 small files, 20 deep",
}


def workload(name):
    path = os.path.join(WORKLOADS, f"{name}.tar.gz")
    if not os.path.exists(path):
        os.makedirs(WORKLOADS, exist_ok=True)
        print(f"building {name} ...", flush=True)
        partial = path + ".partial"
        with tarfile.open(partial, "w:gz", compresslevel=6, format=tarfile.PAX_FORMAT) as archive:
            BUILDERS[name](archive, random.Random(name))
        os.replace(partial, path)
    return path


# --- contenders -----------------------------------------------------------------------


def this_module(path, dest):
    safetar.extract_tar_gz_safely(path, dest)


# The path functions extraction may do natively, as the module reaches them.
PATH_FUNCTIONS = (
    (os.path, "realpath"),
    (os.path, "join"),
    (os.path, "dirname"),
    (os.path, "commonpath"),
    (os.path, "islink"),
    (os, "makedirs"),
)


def python_level_paths(path, dest):
    """This module with the path functions wrapped, so that it calls them at the Python level."""

    def passing(function):
        return lambda *args, **kwargs: function(*args, **kwargs)

    saved = [(module, name, getattr(module, name)) for module, name in PATH_FUNCTIONS]
    for module, name, function in saved:
        setattr(module, name, passing(function))
    try:
        safetar.extract_tar_gz_safely(path, dest)
    finally:
        for module, name, function in saved:
            setattr(module, name, function)


class _HostPath(str):
    """A path that is not an exact str: the module's own steps run, not its native engine."""


def host_steps(path, dest):
    safetar.extract_tar_gz_safely(_HostPath(path), dest)


C_FLOOR = os.path.join(OUT, "c_floor")


def build_c_floor():
    """Compiles bench/c_floor.c (with zlib) into bench/out/; False when no compiler or zlib is there."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "c_floor.c")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return False
    os.makedirs(OUT, exist_ok=True)
    built = subprocess.run([compiler, "-O2", "-o", C_FLOOR, source, "-lz"], capture_output=True)
    return built.returncode == 0


def c_floor(path, dest):
    subprocess.run([C_FLOOR, path, dest], check=True)


def floor(path, dest):
    with tarfile.open(path, "r:gz") as archive:
        members = list(archive)
        made = set()
        for member in members:
            target = os.path.join(dest, member.name)
            if member.isdir():
                os.makedirs(target, exist_ok=True)
                made.add(target)
                continue
            parent = os.path.dirname(target)
            if parent not in made:
                os.makedirs(parent, exist_ok=True)
                made.add(parent)
            with archive.extractfile(member) as source, open(target, "xb") as output:
                while True:
                    block = source.read(BLOCK)
                    if not block:
                        break
                    output.write(block)


def extractall_data(path, dest):
    with tarfile.open(path, "r:gz") as archive:
        archive.extractall(dest, filter="data")


def extractall_plain(path, dest):
    with tarfile.open(path, "r:gz") as archive:
        archive.extractall(dest)


def tar_command(path, dest):
    subprocess.run(["tar", "-xzf", path, "-C", dest], check=True)


def bsdtar_command(path, dest):
    subprocess.run(["bsdtar", "-xzf", path, "-C", dest], check=True)


def inflate_only(path, dest):
    """The archive inflated once with the library the gzip stream uses (through its Python package, the
    zlib-ng package for zlib-ng), in blocks of 1 MiB, nothing written: a reference line, not an extractor."""
    try:
        from zlib_ng import gzip_ng as reader
    except ImportError:
        import gzip as reader
    with reader.open(path, "rb") as source:
        while source.read(BLOCK):
            pass


CONTENDERS = {
    "safetar": this_module,
    "safetar, host steps": host_steps,
    "floor": floor,
    'extractall(filter="data")': extractall_data,
    "extractall()": extractall_plain,
    "tar -xzf": tar_command,
}
if shutil.which("bsdtar"):
    CONTENDERS["bsdtar -xzf"] = bsdtar_command
CONTENDERS["inflate once (reference)"] = inflate_only
if build_c_floor():
    CONTENDERS["C floor (mkdirat, openat, write, close)"] = c_floor

# Largest accepted ratio to the floor, per workload.
TARGETS = {"small": 1.10, "256k": 0.45, "128m": 0.45, "deep": 1.20}
# How many times faster than extractall(filter="data") on these workloads.
AHEAD_OF_DATA_FILTER = {"small": 1.5, "deep": 1.5}
# Workloads on which safetar must be ahead of GNU tar.
AHEAD_OF_TAR = {"256k", "128m"}
# Largest accepted ratio to GNU tar's time, per workload.
TO_TAR = {"small": 0.90, "deep": 0.85}


def timed(function, path):
    dest = os.path.join(SCRATCH, "dest")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    os.sync()
    start = time.perf_counter()
    function(path, dest)
    elapsed = time.perf_counter() - start
    shutil.rmtree(dest)
    return elapsed


def run_rounds(names, rounds):
    paths = {name: workload(name) for name in names}
    times = {name: {contender: [] for contender in CONTENDERS} for name in names}
    for round_index in range(rounds):
        for name in names:
            order = list(CONTENDERS)
            random.Random(round_index).shuffle(order)
            for contender in order:
                times[name][contender].append(timed(CONTENDERS[contender], paths[name]))
        print(f"round {round_index + 1}/{rounds} done", flush=True)
    return {name: {c: statistics.median(t) for c, t in per.items()} for name, per in times.items()}


def report(medians):
    """The table, and the targets missed (one description each)."""
    width = max(len(c) for c in CONTENDERS)
    lines = []
    missed = []
    for name, per in medians.items():
        lines.append(f"\n{LABELS[name]} (target: safetar <= {TARGETS[name]:.2f} x floor)")
        for contender, seconds in per.items():
            ratio = seconds / per["floor"]
            lines.append(f"  {contender:<{width}}  {seconds * 1000:9.1f} ms  {ratio:6.3f} x floor")
        if "C floor (mkdirat, openat, write, close)" in per:
            distance = per["safetar"] / per["C floor (mkdirat, openat, write, close)"]
            lines.append(f"  safetar / C floor {distance:.2f} x")
        ratio = per["safetar"] / per["floor"]
        if ratio > TARGETS[name]:
            missed.append(f"{name}: {ratio:.3f} x floor > {TARGETS[name]:.2f}")
        if name in AHEAD_OF_TAR:
            ahead = per["tar -xzf"] / per["safetar"]
            lines.append(f"  ahead of tar -xzf {ahead:.2f} x (target > 1)")
            if ahead <= 1:
                missed.append(f"{name}: {ahead:.2f} x ahead of tar -xzf <= 1")
        if name in TO_TAR:
            to_tar = per["safetar"] / per["tar -xzf"]
            lines.append(f"  safetar / tar -xzf {to_tar:.2f} x (target <= {TO_TAR[name]:.2f})")
            if to_tar > TO_TAR[name]:
                missed.append(f"{name}: {to_tar:.2f} x tar -xzf's time > {TO_TAR[name]:.2f}")
        if name in AHEAD_OF_DATA_FILTER:
            ahead = per['extractall(filter="data")'] / per["safetar"]
            lines.append(f"  ahead of extractall(filter=\"data\") {ahead:.2f} x (target >= {AHEAD_OF_DATA_FILTER[name]:.2f})")
            if ahead < AHEAD_OF_DATA_FILTER[name]:
                missed.append(f"{name}: {ahead:.2f} x ahead of the data filter < {AHEAD_OF_DATA_FILTER[name]:.2f}")
        met = not any(entry.startswith(f"{name}: ") for entry in missed)
        lines.append(f"  -> {'met' if met else 'NOT met'}")
    text = "\n".join(lines)
    print(text)
    return text, missed


def plot(medians):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: no plot")
        return
    names = list(medians)
    contenders = [c for c in CONTENDERS if c != "floor"]
    fig, ax = plt.subplots(figsize=(10, 5))
    width = 0.8 / len(contenders)
    for index, contender in enumerate(contenders):
        ratios = [medians[n][contender] / medians[n]["floor"] for n in names]
        xs = [i + (index - (len(contenders) - 1) / 2) * width for i in range(len(names))]
        ax.bar(xs, ratios, width, label=contender)
    ax.axhline(1.0, color="black", linewidth=1, linestyle="--", label="floor")
    for i, name in enumerate(names):
        ax.plot([i - 0.45, i + 0.45], [TARGETS[name]] * 2, color="red", linewidth=1)
    ax.set_xticks(range(len(names)))
    ax.set_xticklabels([LABELS[n] for n in names], fontsize=8)
    ax.set_ylabel("median time / floor")
    ax.set_title("Extraction time relative to the floor (red: target for safetar)")
    ax.legend(fontsize=8)
    fig.tight_layout()
    out = os.path.join(OUT, "extract_ratios.png")
    fig.savefig(out, dpi=120)
    print(f"plot: {out}")


# --- threads and a profiler ---------------------------------------------------------------

# Smallest accepted throughput of N threads, each extracting its own archive,
# as a share of N times one thread's.
THREADS_TARGET = 0.75
# Largest accepted ratio of the time under cProfile to the time untraced.
PROFILED_TARGET = 1.3


def in_threads(path, count):
    """Seconds for `count` threads, each extracting the archive into a destination of its own."""
    dests = [os.path.join(SCRATCH, f"thread{index}") for index in range(count)]
    for dest in dests:
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
    os.sync()
    threads = [threading.Thread(target=safetar.extract_tar_gz_safely, args=(path, dest)) for dest in dests]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    for dest in dests:
        shutil.rmtree(dest)
    return elapsed


def profiled(path, dest):
    cProfile.Profile().runcall(safetar.extract_tar_gz_safely, path, dest)


def threads_and_profiler(name, rounds):
    """N threads against one, and cProfile against untraced, interleaved; the text and the targets missed."""
    path = workload(name)
    count = min(4, len(os.sched_getaffinity(0)))
    one, many, plain, traced = [], [], [], []
    for _ in range(rounds):
        one.append(in_threads(path, 1))
        many.append(in_threads(path, count))
        plain.append(timed(this_module, path))
        traced.append(timed(profiled, path))
    share = statistics.median(one) * count / statistics.median(many) / count
    ratio = statistics.median(traced) / statistics.median(plain)
    missed = []
    if share < THREADS_TARGET:
        missed.append(f"threads: {count} threads have {share:.2f} x {count} times one thread's throughput")
    if ratio > PROFILED_TARGET:
        missed.append(f"cProfile: {ratio:.2f} x the untraced time > {PROFILED_TARGET}")
    text = (
        f"\n{LABELS[name]}, {rounds} rounds:\n"
        f"  1 thread {statistics.median(one) * 1000:.1f} ms (range {min(one) * 1000:.1f}-{max(one) * 1000:.1f}), "
        f"{count} threads {statistics.median(many) * 1000:.1f} ms (range {min(many) * 1000:.1f}-{max(many) * 1000:.1f})\n"
        f"  throughput of {count} threads: {share:.2f} x {count} times one thread's (target >= {THREADS_TARGET})"
        f" -> {'met' if share >= THREADS_TARGET else 'NOT met'}\n"
        f"  under cProfile {statistics.median(traced) * 1000:.1f} ms, untraced {statistics.median(plain) * 1000:.1f} ms:"
        f" {ratio:.2f} x (target <= {PROFILED_TARGET}) -> {'met' if ratio <= PROFILED_TARGET else 'NOT met'}"
    )
    print(text)
    return text, missed


# --- peak resident memory ---------------------------------------------------------------

RSS_PROBE = """
import resource, sys
from korvex_core.utils import safetar

def status(field):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1])

before = status("VmRSS")
try:
    # Resets the peak (VmHWM) to the current size, so that the peak below is
    # the extraction's own rather than the import's.
    with open("/proc/self/clear_refs", "w") as handle:
        handle.write("5")
    reset = True
except OSError:
    reset = False
if sys.argv[1] == "extract":
    safetar.extract_tar_gz_safely(sys.argv[2], sys.argv[3])
peak = status("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, before, peak)
"""


# Largest accepted growth of the peak RSS (MiB) that extracting adds, per
# workload.
RSS_TARGETS = {"small": 6, "128m": 2}


def peak_rss(name, repeats=3):
    """Peak RSS (MiB) of extracting from a path against importing only, and
    the targets missed."""
    path = workload(name)
    target = RSS_TARGETS[name]
    dest = os.path.join(SCRATCH, "rss")
    results = {}
    for mode in ("import", "extract"):
        runs = []
        for _ in range(repeats):
            shutil.rmtree(dest, ignore_errors=True)
            out = subprocess.run(
                [sys.executable, "-c", RSS_PROBE, mode, path, dest], check=True, capture_output=True, text=True
            )
            runs.append([int(value) / 1024 for value in out.stdout.split()])
        results[mode] = [statistics.median(column) for column in zip(*runs)]
    shutil.rmtree(dest, ignore_errors=True)
    (import_max, _, import_after), (extract_max, extract_before, extract_peak) = results["import"], results["extract"]
    added = extract_max - import_max
    # The import's own peak can hide the extraction's: the growth after the
    # reset counts too.
    grown = extract_peak - extract_before
    met = max(added, grown) <= target
    text = (
        f"\npeak resident memory, extracting {LABELS[name]} from a path (medians of {repeats} processes):\n"
        f"  peak of a process that imports the module and exits: {import_max:.1f} MiB\n"
        f"  peak of a process that imports the module and extracts: {extract_max:.1f} MiB\n"
        f"  added by extracting: {added:.1f} MiB (target <= {target} MiB) -> {'met' if met else 'NOT met'}\n"
        f"  with the peak reset once imported: {extract_before:.1f} MiB before extracting, peak "
        f"{extract_peak:.1f} MiB while extracting, growth {extract_peak - extract_before:.1f} MiB "
        f"(the same probe, not extracting: peak {import_after:.1f} MiB)"
    )
    print(text)
    return text, [] if met else [f"peak RSS: extracting {name} adds {max(added, grown):.1f} MiB > {target} MiB"]


def main():
    global SCRATCH
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workloads", default="small,256k,128m,deep")
    parser.add_argument("--no-rss", action="store_true")
    parser.add_argument("--scratch", default=SCRATCH)
    parser.add_argument("--what-if", action="store_true")
    parser.add_argument("--no-threads", action="store_true", help="leave out the threads and cProfile runs")
    options = parser.parse_args()
    SCRATCH = os.path.join(options.scratch, "korvex-bench-extract")
    if options.what_if:
        CONTENDERS["safetar, Python-level paths"] = python_level_paths
    names = options.workloads.split(",")
    os.makedirs(SCRATCH, exist_ok=True)
    print(f"destinations under {SCRATCH}")
    medians = run_rounds(names, options.rounds)
    text, missed = report(medians)
    if not options.no_threads:
        threads_text, threads_missed = threads_and_profiler("small", options.rounds)
        text += threads_text
        missed += threads_missed
    if not options.no_rss:
        for name in RSS_TARGETS:
            rss_text, rss_missed = peak_rss(name)
            text += rss_text
            missed += rss_missed
    summary = "targets: all met" if not missed else "targets NOT met: " + "; ".join(missed)
    with open(os.path.join(OUT, "extract_results.txt"), "w") as handle:
        handle.write(f"destinations under {SCRATCH}\n{text}\n\n{summary}\n")
    plot(medians)
    shutil.rmtree(SCRATCH, ignore_errors=True)
    print(f"\n{summary}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
