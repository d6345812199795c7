"""What the header bounds charge, measured: the peak memory one extraction takes, in a fresh process, in each
engine, for archives that differ in one thing only (members, name parts, PAX records, PAX text).

    python bench/bench_bounds.py [--members N]

Prints the growth of each archive and the cost per unit derived from it (bytes per member, per name part,
per PAX record, per byte of PAX text), the figures the header guard's charges are sized from, and the
growth of ordinary archives at the limits (10,000 members with PAX headers, paths of 255 bytes and 30 levels).
"""

import argparse
import io
import os
import sys
import tarfile
import tempfile

# The probe of the test suite's resource bounds: one extraction in a fresh process.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from hostile import measure as probe  # noqa: E402

def archive(members, fmt=tarfile.PAX_FORMAT):
    """A gzip tar of empty regular files: (name, pax_headers) pairs."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=fmt, compresslevel=1) as tar:
        for name, pax in members:
            info = tarfile.TarInfo(name)
            info.pax_headers = pax
            tar.addfile(info)
    return out.getvalue()


def measure(data, engine):
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "a.tar.gz")
        with open(path, "wb") as handle:
            handle.write(data)
        result = probe(path, os.path.join(scratch, "d"), engine=engine)
        if result["growth"] is None:
            raise SystemExit(result["outcome"])
        return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--members", type=int, default=2000)
    n = parser.parse_args().members
    m = max(1, n // 5)  # fewer where the charges of today's bounds would refuse n
    shapes = {
        "members (1 part)": (n, archive([(f"f{i:06d}", {}) for i in range(n)], tarfile.USTAR_FORMAT)),
        "members (31 parts)": (n, archive([("ab/" * 30 + f"f{i:06d}", {}) for i in range(n)])),
        "members (20 records)": (m, archive([(f"f{i:06d}", {f"k{j:02d}": "" for j in range(20)})
                                             for i in range(m)])),
        "members (2,000 bytes of text)": (m, archive([(f"f{i:06d}", {"comment": "c" * 2000}) for i in range(m)])),
        "10,000 members, 255 bytes, 30 levels (PAX)": (10_000, archive(
            [("/".join(["d%06d" % (i // 100)] + ["pp"] * 28 + ["x" * 30 + "%06d" % i + "y" * 155]), {})
             for i in range(10_000)])),
    }
    rows = {}
    for label, (count, data) in shapes.items():
        for engine in ("native", "reference"):
            result = measure(data, engine)
            rows[label, engine] = result
            print(f"{label:45} {engine:9} {len(data) / 1024:8.0f} KiB in  {result['growth'] / 2**20:7.1f} MiB  "
                  f"{result['seconds']:6.2f} s  {result['outcome']}")
    for engine in ("native", "reference"):
        def each(label):
            count = shapes[label][0]
            return rows[label, engine]["growth"] / count

        base = each("members (1 part)")
        part = (each("members (31 parts)") - base) / 30
        record = (each("members (20 records)") - base) / 20
        text = (each("members (2,000 bytes of text)") - base) / 2000
        print(f"{engine}: {base:.0f} B a member, {part:.0f} B a name part, {record:.0f} B a PAX record, "
              f"{text:.2f} B a byte of PAX text")

if __name__ == "__main__":
    main()
