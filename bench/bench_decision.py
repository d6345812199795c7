"""Cost of the decision each extract_tar_gz_safely call makes at its start.

The call measured is refused at its first check: an input of 100 bytes with
max_bytes=10, so that nothing is opened, inflated or written and what is
left is the call itself and the comparison of the world with the one the
module captured.  Against it, the same refusal written as a Python function.
A third row makes the call after each change of a dict the world is read
from (sys.modules gains a key and loses it): the interpreter tells that one
of them may have changed, and the whole world is compared.

Run with the installed package:  .venv/bin/python bench/bench_decision.py
"""

import statistics
import sys
import tempfile
import timeit

from korvex_core.utils import safetar

MESSAGE = "Archive exceeds compressed size limit"


def python_refusal(archive, destination, *, strip_top_level=False, max_bytes=None):
    limit = safetar.MAX_ARCHIVE_BYTES if max_bytes is None else max_bytes
    if len(archive) > limit:
        raise ValueError(MESSAGE)


def touch():
    sys.modules["bench_decision.touched"] = None
    del sys.modules["bench_decision.touched"]


def per_call_us(func, archive, destination, number=20000, before=None):
    def run():
        if before is not None:
            before()
        try:
            func(archive, destination, max_bytes=10)
        except ValueError:
            pass

    return timeit.timeit(run, number=number) / number * 1e6


def engines_of(archive, destination):
    """The engines the call announces (the audit hook stays for the process,
    so it is added last, after the figures)."""
    seen = []
    sys.addaudithook(lambda event, args: seen.append(args[0]) if event == "korvex_core.utils.safetar.engine" else None)
    try:
        safetar.extract_tar_gz_safely(archive, destination, max_bytes=10)
    except ValueError as error:
        assert str(error) == MESSAGE, error
    return seen


def main():
    archive = b"x" * 100
    with tempfile.TemporaryDirectory() as scratch:
        destination = scratch + "/out"
        natives, pythons, touched = [], [], []
        # Interleave the contenders round by round.
        for _ in range(7):
            natives.append(per_call_us(safetar.extract_tar_gz_safely, archive, destination))
            pythons.append(per_call_us(python_refusal, archive, destination))
            touched.append(per_call_us(safetar.extract_tar_gz_safely, archive, destination, number=2000,
                                       before=touch) - per_call_us(lambda *args, **options: None, archive,
                                                                   destination, before=touch))
        native, python, whole = statistics.median(natives), statistics.median(pythons), statistics.median(touched)
        engines = engines_of(archive, destination)
    version = "%d.%d" % sys.version_info[:2]
    print(f"refused at the first check (Python {version}, {'/'.join(engines)} engine)")
    print(f"{'contender':<52}{'us per call':>12}")
    print(f"{'extract_tar_gz_safely':<52}{native:>12.2f}")
    print(f"{'the refusal as a Python function':<52}{python:>12.2f}")
    print(f"{'extract_tar_gz_safely, a dict of the world changed':<52}{whole:>12.2f}")


if __name__ == "__main__":
    main()
