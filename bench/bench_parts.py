"""Cost per call of safetar._parts against the same steps written in Python.

Run with the installed package:  .venv/bin/python bench/bench_parts.py
"""

import statistics
import timeit

from korvex_core.utils.safetar import _parts


def python_parts(name):
    if not name or name.startswith(("/", "\\")) or "\\" in name or "\x00" in name:
        raise ValueError(f"Unsafe archive path: {name!r}")
    parts = tuple(part for part in name.split("/") if part not in ("", "."))
    if ".." in parts or (parts and ":" in parts[0]):
        raise ValueError(f"Unsafe archive path: {name!r}")
    return parts


CASES = {
    "short name": "model.bin",
    "three parts": "pkg/sub/file.txt",
    "dots and slashes": "./pkg//sub/./file.txt",
    "deep (20 parts)": "/".join(f"d{i}" for i in range(19)) + "/leaf.txt",
    "non-ASCII": "donn\u00e9es/caf\u00e9/\u65e5\u672c.txt",
    "rejected (..)": "pkg/../../etc/passwd",
}


def per_call_ns(func, name, number=20000, repeat=7):
    def run():
        try:
            func(name)
        except ValueError:
            pass

    times = []
    for _ in range(repeat):
        times.append(timeit.timeit(run, number=number) / number * 1e9)
    return statistics.median(times)


def main():
    print(f"{'case':<20}{'native ns':>12}{'python ns':>12}{'speed-up':>10}")
    for label, name in CASES.items():
        # Interleave the two contenders round by round.
        natives, pythons = [], []
        for _ in range(5):
            natives.append(per_call_ns(_parts, name, repeat=1))
            pythons.append(per_call_ns(python_parts, name, repeat=1))
        native, python = statistics.median(natives), statistics.median(pythons)
        print(f"{label:<20}{native:>12.0f}{python:>12.0f}{python / native:>9.1f}x")


if __name__ == "__main__":
    main()
