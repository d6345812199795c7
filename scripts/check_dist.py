"""Checks what a built sdist and its wheels carry.

Usage: python scripts/check_dist.py SDIST [WHEEL...]

The sdist must hold everything a build from it needs (the build files, the
README the metadata reads and the design it links, the licence, every file under src/ and
build_support/ that git tracks, zlib-ng's sources with their licence) and
nothing outside what pyproject.toml lists for it.  Each wheel must hold the
package with its native modules, stubs, py.typed marker, build information
and both licences, no C++ sources, a safetar built with zlib-ng, and a
platform tag of manylinux_2_28 or older.
"""

import ast
import pathlib
import re
import subprocess
import sys
import tarfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
NATIVE = ["korvex_core/utils/safetar", "korvex_core/networking/remote_agent/curriculum"]
# What the sdist may hold: these files, and what lies below these directories.
# docs/design.md: the README links it, and tests/test_readme.py runs its examples.
SDIST_FILES = {"pyproject.toml", "CMakeLists.txt", "README.md", "docs/design.md", "LICENSE", "PKG-INFO"}
SDIST_DIRS = ("build_support/", "src/", "third_party/zlib-ng/", "tests/", "examples/")
ZLIB_NG = ["third_party/zlib-ng/CMakeLists.txt", "third_party/zlib-ng/zlib-ng.h.in",
           "third_party/zlib-ng/LICENSE.md"]
LICENSES = ["LICENSE", "third_party/zlib-ng/LICENSE.md"]
NEWEST_GLIBC = (2, 28)


def tracked(*paths):
    """The files under paths that git tracks; outside a git checkout, those on disk."""
    try:
        listed = subprocess.run(["git", "ls-files", *paths], cwd=ROOT, check=True, capture_output=True, text=True)
        return {line for line in listed.stdout.splitlines() if line}
    except (OSError, subprocess.CalledProcessError):
        return {str(p.relative_to(ROOT)) for path in paths for p in (ROOT / path).rglob("*")
                if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".so"}


def check_sdist(path):
    with tarfile.open(path) as archive:
        names = {member.name.partition("/")[2] for member in archive if not member.isdir()}
    required = SDIST_FILES | tracked("src", "build_support") | set(ZLIB_NG)
    problems = [f"{path.name}: missing {name}" for name in sorted(required - names)]
    problems += [f"{path.name}: holds {name}, which it should not" for name in sorted(names)
                 if not (name in SDIST_FILES or name.startswith(SDIST_DIRS))
                 or "__pycache__" in name or name.endswith((".so", ".pyc"))]
    return problems


def glibc_of(tag):
    """(major, minor) of a manylinux platform tag, or None for another tag."""
    legacy = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
    match = re.fullmatch(r"(manylinux1|manylinux2010|manylinux2014)_[a-z0-9_]+", tag)
    if match:
        return legacy[match.group(1)]
    match = re.fullmatch(r"manylinux_(\d+)_(\d+)_[a-z0-9_]+", tag)
    return (int(match.group(1)), int(match.group(2))) if match else None


def check_wheel(path):
    problems = []
    # name-version-python-abi-platform(.platform...)
    platforms = path.stem.split("-")[-1].split(".")
    versions = [glibc_of(tag) for tag in platforms]
    if None in versions or not versions or min(versions) > NEWEST_GLIBC:
        problems.append(f"{path.name}: platform tag {'.'.join(platforms)}, not manylinux_2_28 or older")
    with zipfile.ZipFile(path) as archive:
        names = set(archive.namelist())
        build_info = archive.read("korvex_core/_build_info.py").decode() \
            if "korvex_core/_build_info.py" in names else None
    problems += [f"{path.name}: has source {name}" for name in sorted(names)
                 if name.endswith((".cpp", ".hpp", ".h", "/world_capture.py")) or "/_native/" in name]
    required = {"korvex_core/py.typed", "korvex_core/utils/logger.py", "korvex_core/__main__.py",
                "korvex_core/_build_info.py"}
    required |= {stem + ".pyi" for stem in NATIVE}
    problems += [f"{path.name}: missing {name}" for name in sorted(required - names)]
    for stem in NATIVE:
        if not any(name.startswith(stem + ".") and name.endswith(".so") for name in names):
            problems.append(f"{path.name}: missing the native module {stem}")
    for licence in LICENSES:
        if not any(re.fullmatch(r"[^/]+\.dist-info/licenses/" + re.escape(licence), name) for name in names):
            problems.append(f"{path.name}: missing the licence {licence}")
    if build_info is not None:
        inflaters = {}
        for node in ast.parse(build_info).body:
            if isinstance(node, ast.Assign) and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["INFLATERS"]:
                inflaters = ast.literal_eval(node.value)
        inflater = inflaters.get("korvex_core.utils.safetar") or ""
        if not inflater.startswith("zlib-ng "):
            problems.append(f"{path.name}: safetar inflates with {inflater or 'an unknown inflater'}, not zlib-ng")
    return problems


def main(paths):
    if not paths or not paths[0].name.endswith(".tar.gz"):
        print("usage: python scripts/check_dist.py SDIST [WHEEL...]", file=sys.stderr)
        return 2
    problems = check_sdist(paths[0])
    for path in paths[1:]:
        problems += check_wheel(path)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main([pathlib.Path(arg) for arg in sys.argv[1:]]))
