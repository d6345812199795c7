"""Checks what a built sdist and wheel carry.

Usage: python scripts/check_dist.py DIST_DIR

The sdist must hold everything a build from it needs (the build files, the
README the metadata reads, every file under src/ that git tracks); the wheel
must hold the package with its native modules, stubs and py.typed marker, and
no C++ sources.
"""

import pathlib
import subprocess
import sys
import tarfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
NATIVE = ["korvex_core/utils/safetar", "korvex_core/networking/remote_agent/curriculum"]


def tracked_sources():
    """The files under src/ that git tracks; outside a git checkout, those on disk."""
    try:
        listed = subprocess.run(["git", "ls-files", "src"], cwd=ROOT, check=True, capture_output=True, text=True)
        return {line for line in listed.stdout.splitlines() if line}
    except (OSError, subprocess.CalledProcessError):
        return {str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*")
                if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".so"}


def check_sdist(path):
    with tarfile.open(path) as archive:
        names = {name.partition("/")[2] for name in archive.getnames()}
    required = {"pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO"} | tracked_sources()
    return [f"{path.name}: missing {name}" for name in sorted(required - names)]


def check_wheel(path):
    with zipfile.ZipFile(path) as archive:
        names = set(archive.namelist())
    problems = [f"{path.name}: has source {name}" for name in sorted(names)
                if name.endswith((".cpp", ".hpp", ".h")) or "/_native/" in name]
    required = {"korvex_core/py.typed", "korvex_core/utils/logger.py"}
    required |= {stem + ".pyi" for stem in NATIVE}
    problems += [f"{path.name}: missing {name}" for name in sorted(required - names)]
    for stem in NATIVE:
        if not any(name.startswith(stem + ".") and name.endswith(".so") for name in names):
            problems.append(f"{path.name}: missing the native module {stem}")
    return problems


def main(dist):
    sdists = sorted(dist.glob("*.tar.gz"))
    wheels = sorted(dist.glob("*.whl"))
    problems = []
    if len(sdists) != 1 or len(wheels) != 1:
        problems.append(f"{dist}: expected one sdist and one wheel, found {len(sdists)} and {len(wheels)}")
    for path in sdists:
        problems += check_sdist(path)
    for path in wheels:
        problems += check_wheel(path)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
