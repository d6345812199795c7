"""Which inflater: zlib, ISA-L and zlib-ng inflating the benchmark's large workload once, in 1 MiB blocks.

Usage: python bench/bench_inflate.py [--rounds N] [--workload 128m]

Each library through its Python package (zlib; isal, which wraps ISA-L; zlib-ng), so that the figures
compare the libraries and not the bindings: the same loop calls each one's decompressobj.  The gzip stream
links zlib-ng, with zlib as the fallback: ISA-L is faster still, but it decodes some streams zlib refuses
(incomplete Huffman codes), where the stream's outcome must be the interpreter's.
"""

import argparse
import importlib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_extract import workload  # noqa: E402

LIBRARIES = {"zlib": "zlib", "ISA-L (isal)": "isal.isal_zlib", "zlib-ng": "zlib_ng.zlib_ng"}
BLOCK = 1 << 20


def inflate(module, data):
    inflater = module.decompressobj(31)
    total = 0
    view = memoryview(data)
    for start in range(0, len(data), BLOCK):
        chunk = view[start : start + BLOCK]
        while chunk:
            out = inflater.decompress(chunk, BLOCK)
            total += len(out)
            chunk = inflater.unconsumed_tail
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workload", default="128m")
    options = parser.parse_args()
    with open(workload(options.workload), "rb") as handle:
        data = handle.read()
    modules = {}
    for label, name in LIBRARIES.items():
        try:
            modules[label] = importlib.import_module(name)
        except ImportError:
            print(f"{label}: not installed")
    times = {label: [] for label in modules}
    for _ in range(options.rounds):
        for label, module in modules.items():
            start = time.perf_counter()
            size = inflate(module, data)
            times[label].append(time.perf_counter() - start)
    print(f"inflating {options.workload} ({len(data) / 2**20:.1f} MiB compressed, {size / 2**20:.0f} MiB out), "
          f"median of {options.rounds}:")
    for label, spent in times.items():
        print(f"  {label:<14} {statistics.median(spent) * 1000:8.1f} ms")


if __name__ == "__main__":
    main()
