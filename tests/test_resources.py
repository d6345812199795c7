"""Every hostile shape costs bounded memory and time: each is extracted in a fresh process that reads its
own peak memory (VmHWM, reset after the import) and the time of the call."""

import io
import os
import subprocess
import sys
import tarfile
import textwrap

import pytest

import hostile
from korvex_core.utils import safetar

MiB = 1024 * 1024

# Bounds: peak memory over the process's size after the import, and time per
# MiB of compressed input (an archive under half a MiB has a whole
# second: the tar reader walking ten thousand headers takes a third of one).
ANY_GROWTH = 96 * MiB
SMALL_ARCHIVE = 1 * MiB
SMALL_GROWTH = 32 * MiB
SECONDS_PER_MIB = 2.0
LEAST_SECONDS = 1.0


def inflates_fast():
    """Whether the module was built with zlib-ng (zlib inflates a bomb of zeros at 2.7 s a GiB)."""
    with open(safetar.__file__, "rb") as handle:
        image = handle.read()
    return b"zng_inflate" in image


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs /proc/self/clear_refs")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a process under AddressSanitizer has no meaningful peak memory or time")
@pytest.mark.parametrize("shape", list(hostile.SHAPES))
@pytest.mark.standard_world
def test_hostile_shape_costs_bounded_memory_and_time(tmp_path, shape, engine):
    path = tmp_path / "hostile.tar.gz"
    path.write_bytes(hostile.SHAPES[shape]())
    size = path.stat().st_size
    result = hostile.measure(str(path), str(tmp_path / "dest"), timeout=120, engine=engine)
    assert result["growth"] is not None, result
    assert result["growth"] <= (SMALL_GROWTH if size <= SMALL_ARCHIVE else ANY_GROWTH), result
    if result["seconds"] > max(LEAST_SECONDS, SECONDS_PER_MIB * size / MiB) and not inflates_fast():
        pytest.xfail(f"built with zlib, which is too slow for this bound: {result}")
    assert result["seconds"] <= max(LEAST_SECONDS, SECONDS_PER_MIB * size / MiB), result
    assert not result["outcome"].startswith(("MemoryError", "RecursionError")), result


# The plan of deep names, measured the same way: its memory grows with the
# names' length, not with the square of their depth.
MEASURE = textwrap.dedent(
    """
    import io, sys, tarfile, tempfile
    from korvex_core.utils import safetar
    if sys.argv[3] == "reference":
        own = safetar._parts
        safetar._parts = lambda name: own(name)

    def peak_mib():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM"):
                return int(line.split()[1]) / 1024

    depth, files = int(sys.argv[1]), int(sys.argv[2])
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as archive:
        for k in range(files):
            info = tarfile.TarInfo(f"d{k}/" + "a/" * depth + "f")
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
@pytest.mark.parametrize("depth, files", [(1_000, 30)])
@pytest.mark.standard_world
def test_deep_names_plan_in_memory_linear_in_their_length(depth, files, child_env, engine):
    result = subprocess.run(
        [sys.executable, "-c", MEASURE, str(depth), str(files), engine],
        env=child_env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    compressed, grown = result.stdout.split()
    assert int(compressed) < 64 * 1024
    # 30 names of 1,000 parts each, all within PATH_MAX and the header bound,
    # which charges every distinct leading sub-path (40 are refused by it).
    # The native engine declines names this deep; the reference engine's plan
    # keeps every sub-path's text and key, the square of each name's depth,
    # which the bound keeps within the memory bound.
    assert float(grown) < 96, f"peak memory grew {grown} MiB"


# Memory running out in the middle of a call, wherever it happens (the
# native passes run with the interpreter lock released): a MemoryError, or
# the extraction done, never a dead interpreter.
OUT_OF_MEMORY = textwrap.dedent(
    """
    import resource, sys
    from korvex_core.utils import safetar
    if sys.argv[4] == "reference":
        own = safetar._parts
        safetar._parts = lambda name: own(name)
    data = open(sys.argv[1], "rb").read()
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[2]), resource.RLIM_INFINITY))
    try:
        safetar.extract_tar_gz_safely(data, sys.argv[3])
    except MemoryError:
        sys.exit(3)
    """
)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or "ASAN_OPTIONS" in os.environ,
                    reason="a sanitizer's runtime needs more address space than any limit here")
@pytest.mark.standard_world
def test_running_out_of_memory_is_a_memory_error(tmp_path, child_env, engine):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
        for i in range(300):
            info = tarfile.TarInfo(f"d/f{i}")
            info.size = 64 * 1024
            if i == 0:
                info.pax_headers = {"comment": "x" * (900 * 1024)}
            archive.addfile(info, io.BytesIO(os.urandom(info.size)))
    path = tmp_path / "a.tar.gz"
    path.write_bytes(buffer.getvalue())
    for extra in range(0, 40 * MiB, 4 * MiB):
        result = subprocess.run(
            [sys.executable, "-c", OUT_OF_MEMORY, str(path), str(extra), str(tmp_path / f"d{extra}"), engine],
            env=child_env, capture_output=True, text=True, timeout=120,
        )
        assert result.returncode in (0, 3), (extra, result.returncode, result.stderr[-2000:])
