"""Counts, per corpus of tests/corpus, how the archives went: the engine that ran (native or declined), the
outcome (extracted or refused) and any archive on which the chosen engine and the host's steps differ.

Run with the interpreter of a venv that has the package installed:
    .venv/bin/python scripts/corpus_counts.py [--by-archive]
"""

import collections
import os
import platform
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))

import corpus_runner  # noqa: E402
from korvex_core.utils import safetar  # noqa: E402


def main(argv):
    counts = collections.defaultdict(collections.Counter)
    with tempfile.TemporaryDirectory() as work:
        for index, name in enumerate(corpus_runner.names()):
            data = corpus_runner.read(name)
            for as_path in (False, True):
                workdir = os.path.join(work, "%d-%d" % (index, as_path))
                chosen, host, chosen_writes, host_writes, native = corpus_runner.both(safetar, data, workdir, as_path)
                row = counts[corpus_runner.corpus_of(name)]
                row["runs"] += 1
                row["native" if native else "declined"] += 1
                row[corpus_runner.kind(host)] += 1
                if chosen != host or chosen_writes != host_writes:
                    row["differ"] += 1
                if "--by-archive" in argv and not as_path:
                    reason = corpus_runner.documented_decline(data)
                    outcome = host[1].__name__ + ": " + host[2] if host[0] == "error" else "extracted"
                    print("%-70s %-8s %-30s %s" % (name, "native" if native else "declined", reason, outcome[:90]))
    columns = ["runs", "native", "declined", "extracted", "refused", "differ"]
    print("Python %s (each archive from bytes and from a path)" % platform.python_version())
    print("%-12s" % "corpus" + "".join("%10s" % c for c in columns))
    total = collections.Counter()
    for corpus in sorted(counts):
        total.update(counts[corpus])
        print("%-12s" % corpus + "".join("%10d" % counts[corpus][c] for c in columns))
    print("%-12s" % "all" + "".join("%10d" % total[c] for c in columns))
    return 1 if total["differ"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
