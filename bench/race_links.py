"""Races a writer of links against the native engine: directories of the destination replaced by links
to a directory outside (plant), exchanged with such links (swap), or the destination moved away with a
link to outside left at its name (rename).  Reports, per mode, the trials that found anything outside
the destination and the outcomes seen.

Usage: .venv/bin/python bench/race_links.py [--trials N] [--modes plant,swap,rename]
"""

import argparse
import collections
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
import racing  # noqa: E402

from korvex_core.utils import safetar  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--modes", default=",".join(racing.MODES))
    options = parser.parse_args()
    data = racing.archive()
    engines = []
    sys.addaudithook(lambda event, args: engines.append(args[0]) if event == "korvex_core.utils.safetar.engine"
                     else None)
    escaped = 0
    for mode in options.modes.split(","):
        outcomes = collections.Counter()
        outside = 0
        for _ in range(options.trials):
            workdir = tempfile.mkdtemp(prefix="race-")
            try:
                found, outcome = racing.trial(mode, workdir, data, safetar.extract_tar_gz_safely)
            finally:
                shutil.rmtree(workdir, ignore_errors=True)
            outside += bool(found)
            outcomes[outcome.rsplit(": ", 1)[0] if outcome.startswith("ValueError") else outcome.split(":")[0]] += 1
        escaped += outside
        print(f"{mode:7} {options.trials} trials, {outside} with anything outside; outcomes: "
              + ", ".join(f"{name} {count}" for name, count in outcomes.most_common()))
    print(f"engines: {dict(collections.Counter(engines))}")
    return 1 if escaped else 0


if __name__ == "__main__":
    sys.exit(main())
