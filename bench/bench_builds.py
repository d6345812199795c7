"""Extraction of one large archive by different builds of the package, against tarfile.

Usage: python bench/bench_builds.py PYTHON [PYTHON...]

Each PYTHON is an interpreter with a build of korvex_core installed (say, a
venv built with the default zlib-ng and one built with
-C cmake.define.KORVEX_INFLATER=zlib).  The archive, made once in bench/out/,
holds 40 members of 5 MiB, each part random and part zeros: about 91 MB
compressed.  For every interpreter: the inflater its build reports, and the
best of three extractions with extract_tar_gz_safely; for the first one also
the standard library's tarfile (extractall with the "data" filter).
"""

import os
import pathlib
import subprocess
import sys

OUT = pathlib.Path(__file__).resolve().parent / "out"
ARCHIVE = OUT / "builds-91mb.tar.gz"
MEMBERS = 40
MEMBER_BYTES = 5 << 20
RANDOM_BYTES = 2_270_000  # of each member; the rest is zeros

MAKE = """
import io, os, random, sys, tarfile
rng = random.Random(1)
with tarfile.open(sys.argv[1] + ".part", "w:gz") as tar:
    for index in range({members}):
        data = rng.randbytes({random}) + bytes({size} - {random})
        info = tarfile.TarInfo(f"bundle/member-{{index:02d}}.bin")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
os.replace(sys.argv[1] + ".part", sys.argv[1])
"""

TIME = """
import os, shutil, sys, tarfile, tempfile, time
from korvex_core import _build_info
from korvex_core.utils import safetar
archive, with_tarfile = sys.argv[1], sys.argv[2] == "1"

def best(extract):
    times = []
    for _ in range(3):
        scratch = tempfile.mkdtemp(dir=os.path.dirname(archive))
        start = time.perf_counter()
        extract(os.path.join(scratch, "out"))
        times.append(time.perf_counter() - start)
        shutil.rmtree(scratch)
    return min(times)

print(f"korvex_core ({_build_info.INFLATERS['korvex_core.utils.safetar']}): "
      f"{best(lambda dest: safetar.extract_tar_gz_safely(archive, dest)):.2f} s")
if with_tarfile:
    def with_stdlib(dest):
        with tarfile.open(archive, "r:gz") as tar:
            tar.extractall(dest, filter="data")
    print(f"tarfile (the standard library, {sys.version.split()[0]}): {best(with_stdlib):.2f} s")
"""


def main(pythons):
    pythons = [os.path.abspath(python) for python in pythons]
    if not pythons:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    OUT.mkdir(exist_ok=True)
    if not ARCHIVE.exists():
        make = MAKE.format(members=MEMBERS, random=RANDOM_BYTES, size=MEMBER_BYTES)
        subprocess.run([pythons[0], "-c", make, str(ARCHIVE)], check=True)
    print(f"{ARCHIVE.name}: {ARCHIVE.stat().st_size / 1e6:.1f} MB, {MEMBERS} members of {MEMBER_BYTES >> 20} MiB")
    for index, python in enumerate(pythons):
        subprocess.run([python, "-c", TIME, str(ARCHIVE), "1" if index == 0 else "0"], check=True,
                       cwd=os.path.dirname(ARCHIVE))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
