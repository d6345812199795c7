"""The worst cases of the time and memory bounds docs/design.md states, measured in both engines.

    python bench/bench_worst_cases.py [--python PY ...] [--shapes NAME,...] [--rounds N]

Each shape is extracted from a file in a fresh process (the probe of the test suite's resource bounds:
peak memory over the size after the import, and the time of the call), by each interpreter given (default:
this one, which must have the package installed) and each engine. Prints the compressed size, the time and
its share of the time bound of docs/design.md (2 s per MiB of compressed input, at least 1 s), the growth, and the
outcome; with --rounds the best time and the lowest
growth of N runs.

Shapes: a PAX body cut short by the end of the data and made of digits (refused now), and the bodies at the
bound on a backtracking parser's work (a run of digits, complete or cut short, and searches for
"hdrcharset=" in a body cut short); files of zeros up to the expanded limit (4 x 128 MiB, 1 x 128 MiB),
zeros after the end of the tar; and the example of ordinary archives at the limits (10,000 members
with PAX headers, paths of 255 bytes and 30 levels), names of as many short parts as the
header bound lets through, 10,000 plain members, and files below
one chain of directories 900 deep.
"""

import argparse
import io
import math
import os
import sys
import tarfile
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from hostile import extended, header, measure, plain, record  # noqa: E402

KiB = 1024
MiB = 1024 * KiB
DIGIT_WORK = 1 << 29  # the header guard's bound on a backtracking parser's work
TAIL_WEIGHT = 4       # ... a byte of a search for "hdrcharset=" to the end counts so much


def _compress(chunks):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = [packer.compress(chunk) for chunk in chunks]
    out.append(packer.flush())
    return b"".join(out)


def _end():
    return b"\0" * 1024


def cut_short(body, declared=None):
    """A member, then a PAX header whose body the data ends within."""
    head = header("pax", b"x", len(body) + 4 * KiB if declared is None else declared)
    return _compress([plain("a.txt", b"a"), head, body])


def digits_cut_short():
    return cut_short(b"7" * 160_000)


def digits_at_the_bound_cut_short():
    digits = math.isqrt(DIGIT_WORK) - 100
    return cut_short(record(b"comment", b"1" * digits)[:-1])


def hdrcharset_at_the_bound_cut_short():
    unit = b"1 hdrcharset=x"
    # Each "hdrcharset=" costs the rest of the body, so n of them about
    # TAIL_WEIGHT * len(unit) * n^2 / 2.
    count = math.isqrt(2 * DIGIT_WORK // (TAIL_WEIGHT * len(unit))) - 20
    return cut_short(record(b"comment", unit * count)[:-1])


def digits_at_the_bound():
    digits = math.isqrt(DIGIT_WORK) - 100
    return _compress([extended(b"x", record(b"comment", b"1" * digits)), plain("f"), _end()])


def zero_files(count, size):
    def chunks():
        zeros = b"\0" * MiB
        for index in range(count):
            yield header(f"z{index}", size=size)
            for _ in range(size // MiB):
                yield zeros
        yield _end()

    return _compress(chunks())


def zeros_after_the_end(size):
    def chunks():
        yield plain("x", b"x")
        yield _end()
        zeros = b"\0" * MiB
        for _ in range(size // MiB):
            yield zeros

    return _compress(chunks())


def members(names, fmt):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=fmt, compresslevel=9) as tar:
        for name in names:
            tar.addfile(tarfile.TarInfo(name))
    return out.getvalue()


def readme_example():
    # The example of the design notes: 10,000 members with PAX headers, paths of 255 bytes and 30 levels.
    return members(["/".join(["d%04d" % (index // 100)] + ["pp"] * 28 + ["x" * 30 + "%06d" % index + "y" * 129])
                    for index in range(10_000)], tarfile.PAX_FORMAT)


def many_short_parts():
    # As many name parts as the header bound lets through in names of ordinary members: 10,000 names of 60
    # parts below a shared chain of directories (the parts cost 96 bytes each toward the archive's bound).
    return members(["/".join(["a"] * 49 + [f"{index:04x}"]) for index in range(10_000)], tarfile.PAX_FORMAT)


def deep_shared_chain():
    # Files below one chain of directories 900 deep: the guard charges the chain's parts once per name and
    # its sub-paths once, the native engine leaves names over 256 deep to the host's steps, and those
    # resolve every entry's parent with os.path.realpath, in time quadratic in its depth.
    return members(["/".join(["a"] * 899 + [f"{index:04x}"]) for index in range(650)], tarfile.PAX_FORMAT)


def plain_members():
    return members([f"f{index:06d}" for index in range(10_000)], tarfile.USTAR_FORMAT)


SHAPES = {
    "PAX body of 160,000 digits, cut short": digits_cut_short,
    "PAX digits at the work bound, cut short": digits_at_the_bound_cut_short,
    "PAX hdrcharset= at the work bound, cut short": hdrcharset_at_the_bound_cut_short,
    "PAX digits at the work bound": digits_at_the_bound,
    "4 x 128 MiB of zeros (files)": lambda: zero_files(4, 128 * MiB),
    "1 x 128 MiB of zeros (file)": lambda: zero_files(1, 128 * MiB),
    "512 MiB of zeros after the end": lambda: zeros_after_the_end(512 * MiB),
    "10,000 PAX paths, 255 bytes, 30 levels": readme_example,
    "10,000 names of 50 short parts": many_short_parts,
    "10,000 plain members": plain_members,
    "650 files 900 directories deep (one chain)": deep_shared_chain,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", action="append", help="an interpreter with the package installed (repeatable)")
    parser.add_argument("--shapes", help="comma-separated prefixes of the shapes to run")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=120)
    options = parser.parse_args()
    pythons = options.python or [sys.executable]
    chosen = [name for name in SHAPES
              if not options.shapes or any(name.startswith(prefix) for prefix in options.shapes.split(","))]
    with tempfile.TemporaryDirectory() as scratch:
        for name in chosen:
            path = os.path.join(scratch, "a.tar.gz")
            data = SHAPES[name]()
            with open(path, "wb") as handle:
                handle.write(data)
            size = len(data) / MiB
            for python in pythons:
                version = os.path.basename(os.path.dirname(os.path.dirname(python))) if "venv" in python else python
                for engine in ("native", "reference"):
                    runs = []
                    for round_ in range(options.rounds):
                        dest = os.path.join(scratch, f"d{round_}")
                        runs.append(measure(path, dest, python=python, engine=engine, timeout=options.timeout))
                        os.system(f"rm -rf {dest}")
                    seconds = min((run["seconds"] for run in runs if run["seconds"] is not None), default=None)
                    growths = [run["growth"] for run in runs if run["growth"] is not None]
                    growth = f"{min(growths) / MiB:7.1f} MiB" if growths else "      -    "
                    # The README's time bound: 2 s per MiB of compressed input, at least 1 s.
                    bound = max(1.0, 2 * size)
                    timing = f"{seconds:6.2f} s ({seconds / bound:4.2f} of {bound:4.2f} s)" if seconds is not None \
                        else f"{'-':>23}"
                    print(f"{name:45} {version:12} {engine:9} {len(data) / KiB:8.1f} KiB {timing} {growth}  "
                          f"{runs[-1]['outcome']}", flush=True)


if __name__ == "__main__":
    main()
