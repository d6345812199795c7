"""Where the kernel refuses openat2, the native engine's writer opens each directory one component at a time,
refusing a link at each: the tests of links, hostile paths and races pass on that walk too."""

import os
import pathlib
import subprocess
import sys

import pytest

import no_openat2

ROOT = pathlib.Path(__file__).resolve().parent.parent
FILES = ["tests/test_races.py", "tests/test_extract_attacks.py", "tests/test_extract_paths.py"]


@pytest.mark.skipif(os.environ.get("KORVEX_TEST_NO_OPENAT2") == "1", reason="already the run without openat2")
def test_the_walk_without_openat2_passes_the_link_path_and_race_tests(child_env, tmp_path):
    try:
        subprocess.run([sys.executable, "-c", "import no_openat2; no_openat2.forbid_openat2()"],
                       cwd=ROOT / "tests", env=child_env, check=True, capture_output=True)
    except subprocess.CalledProcessError as error:
        pytest.skip(f"no seccomp filter here: {error.stderr.decode(errors='replace')[-300:]}")
    env = dict(child_env, KORVEX_TEST_NO_OPENAT2="1")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
                          "--basetemp", str(tmp_path / "run"), *FILES],
                         cwd=ROOT, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
    assert " passed" in run.stdout.splitlines()[-1], run.stdout[-1000:]
