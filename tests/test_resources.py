"""Tiny archives cost bounded memory: each shape is extracted in a fresh
interpreter that reports how far its peak resident memory rose."""

import os
import subprocess
import sys
import textwrap

import pytest

MEASURE = textwrap.dedent(
    """
    import io, sys, tarfile, tempfile
    from korvex_core.utils import safetar

    def peak_mib():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM"):
                return int(line.split()[1]) / 1024

    depth, files = int(sys.argv[1]), int(sys.argv[2])
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as archive:
        for k in range(files):
            info = tarfile.TarInfo("/".join(f"d{k}" for _ in range(depth)) + "/f")
            archive.addfile(info)
    data = buffer.getvalue()
    del buffer
    base = peak_mib()
    with tempfile.TemporaryDirectory() as destination:
        try:
            safetar.extract_tar_gz_safely(data, destination + "/x")
        except (ValueError, OSError, RecursionError):
            pass  # the writing phase's own limits; the plan was made
    print(len(data), peak_mib() - base)
    """
)


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="a sanitizer build's memory says nothing of a real one's")
@pytest.mark.parametrize("depth, files", [(20_000, 1), (2_000, 200)])
def test_deep_names_plan_in_memory_linear_in_their_length(depth, files, child_env):
    result = subprocess.run(
        [sys.executable, "-c", MEASURE, str(depth), str(files)],
        env=child_env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    compressed, grown = result.stdout.split()
    assert int(compressed) < 64 * 1024
    # The names hold 20,000 and 400,000 parts: the plan's own share grows with
    # that count (it grew with its square: 1.1 and 3.5 GiB here).
    assert float(grown) < 128, f"peak memory grew {grown} MiB"
