"""Runs pytest and records its exit status in a file before the interpreter exits.

Used under the sanitizers, whose leak check at exit replaces the process's exit
status: the recorded status is the test run's own.
Usage: python _pytest_status.py STATUS_FILE [pytest arguments...]
"""

import sys

import pytest

if __name__ == "__main__":
    status_file = sys.argv[1]
    status = int(pytest.main(sys.argv[2:]))
    with open(status_file, "w") as out:
        out.write(f"{status}\n")
    sys.exit(status)
