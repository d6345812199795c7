"""Another process changing the destination tree while an extraction writes it: directories replaced by
links to a directory outside (plant), exchanged with such links in one step (swap), or the destination
itself moved away with a link to outside left at its name (rename).  A trial reports every path that
appeared outside."""

import os
import subprocess
import sys
import time

from archive_builder import file, targz

MODES = ("plant", "swap", "rename")
DIRS = 400

# The racer: waits for the first directory, then, as fast as it can until the extraction is over (the
# stop file appears) or 20 s have passed, puts links to outside at the names of the directories still to
# come and in place of those already made.
_RACER = r"""
import ctypes, os, sys, time
mode, dest, outside, stop, count = sys.argv[1:6]
names = [f"d{d:03d}" for d in range(int(count))]
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
deadline = time.monotonic() + 20
while not os.path.exists(os.path.join(dest, names[0])) and time.monotonic() < deadline:
    pass
if mode == "rename":
    try:
        os.rename(dest, dest + ".moved")
        os.symlink(outside, dest)
    except OSError:
        pass
while mode != "rename" and not os.path.exists(stop) and time.monotonic() < deadline:
    for name in names:
        path = os.path.join(dest, name)
        try:
            if os.path.islink(path):
                continue
            if not os.path.lexists(path):
                os.symlink(outside, path)  # ahead of the extraction
            elif mode == "plant":
                os.rename(path, os.path.join(dest, "." + name))
                os.symlink(outside, path)
            else:
                link = os.path.join(dest, ".link-" + name)
                if not os.path.lexists(link):
                    os.symlink(outside, link)
                libc.renameat2(-100, link.encode(), -100, path.encode(), RENAME_EXCHANGE)
        except OSError:
            pass
"""


def archive():
    """400 directories of two files each."""
    return targz(*[file(f"d{d:03d}/f{i}", bytes([d % 256, i]) * 64) for d in range(DIRS) for i in range(2)])


def trial(mode, workdir, data, extract, env=None):
    """One extraction of ``data`` by ``extract(data, dest)`` against a racer of ``mode``: (the paths found
    outside, the outcome of the call)."""
    dest = os.path.join(workdir, "dest")
    outside = os.path.join(workdir, "outside")
    stop = os.path.join(workdir, "stop")
    os.makedirs(dest)
    os.makedirs(outside)
    racer = subprocess.Popen([sys.executable, "-c", _RACER, mode, dest, outside, stop, str(DIRS)], env=env)
    try:
        # The racer is started and polling before the extraction begins.
        time.sleep(0.2)
        try:
            extract(data, dest)
            outcome = "done"
        except (ValueError, OSError) as error:
            outcome = f"{type(error).__name__}: {error}"
    finally:
        open(stop, "w").close()
        racer.wait()
    found = []
    for base, dirs, files in os.walk(outside):
        found += [os.path.relpath(os.path.join(base, name), outside) for name in dirs + files]
    return sorted(found), outcome

