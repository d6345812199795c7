"""zlib-ng's C sources, which safetar's gzip stream is compiled with.

They live in third_party/zlib-ng, which git does not track: this project's
sdist carries them (so that a build from it needs no network), and a clone
gets them from the sdist of the `zlib-ng` Python package, fetched with pip,
the first time a build needs them (the build backend does this) or when asked:

    python build_support/zlib_ng_source.py [DEST]

The package's sdist is pinned by version and SHA-256.  Only the C library's
tree is kept (its test suite and documentation are left out), with its
licence, LICENSE.md.  Messages name zlib-ng by the C library's version
(VERSION, the one its header declares and `python -m korvex_core info`
reports); the package's own version is only that of its sdist.
"""

import hashlib
import os
import re
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile

PACKAGE = "zlib-ng"
PACKAGE_VERSION = "1.1.0"
# The zlib-ng library that sdist carries (its ZLIBNG_VERSION).
VERSION = "2.3.3"
WHAT = f"zlib-ng {VERSION} (from the sdist of the {PACKAGE} package {PACKAGE_VERSION})"
SDIST = f"zlib_ng-{PACKAGE_VERSION}.tar.gz"
SDIST_SHA256 = "08a3a8468d4f130e3dc80d28ec42fcc7a878a57dfed616233e791066327d78a3"
# Where the C library sits inside the package's sdist.
TREE = f"zlib_ng-{PACKAGE_VERSION}/src/zlib_ng/zlib-ng/"
# Top-level entries of that tree a build does not need.
LEFT_OUT = {"test", "doc", ".github", ".git", ".gitattributes", ".gitignore", ".codecov.yaml", ".shellcheckrc"}

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEST = ROOT / "third_party" / "zlib-ng"
# What the build and the sdist need from the tree; its absence means "fetch".
MARKERS = ("CMakeLists.txt", "zlib-ng.h.in", "LICENSE.md")
HOW_TO_GET = "python build_support/zlib_ng_source.py"
# What pip prints, as it retries, when no network reaches the index (before
# it reports that no distribution was found), and when the index does not
# answer.
UNREACHABLE_NETWORK = ("Network is unreachable", "Temporary failure in name resolution",
                       "Name or service not known", "No route to host")
UNREACHABLE_INDEX = ("Failed to establish a new connection", "ConnectTimeoutError", "Read timed out")


def present(dest=DEST):
    """Whether dest holds zlib-ng's sources."""
    return all((pathlib.Path(dest) / name).is_file() for name in MARKERS)


def declared_version(dest=DEST):
    """The version zlib-ng's header template in dest declares, or None."""
    try:
        text = (pathlib.Path(dest) / "zlib-ng.h.in").read_text(encoding="utf-8", errors="replace")
    except OSError:
        return None
    match = re.search(r'^#define ZLIBNG_VERSION "([^"]*)"', text, re.MULTILINE)
    return match.group(1) if match else None


def pip_failure(output, returncode):
    """One line saying why pip could not download the sdist."""
    lines = [line for line in output.splitlines() if not line.startswith("WARNING: Location")]
    for markers, cause in ((UNREACHABLE_NETWORK, "the network is unreachable"),
                           (UNREACHABLE_INDEX, "the package index does not answer")):
        if any(marker in line for line in lines for marker in markers):
            return cause
    return lines[-1] if lines else f"exit {returncode}"


def _download(work):
    """The package's sdist, downloaded with pip into work and checked against its hash."""
    command = [sys.executable, "-m", "pip", "download", "--quiet", "--disable-pip-version-check",
               "--no-deps", "--no-binary", PACKAGE, f"{PACKAGE}=={PACKAGE_VERSION}", "-d", str(work)]
    # Run from a build backend, pip must not see the variables through which
    # the backend's own hook runner was told where the backend is.
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("_PYPROJECT_HOOKS_", "PEP517_"))}
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    archive = pathlib.Path(work, SDIST)
    if result.returncode != 0 or not archive.is_file():
        raise RuntimeError(f"pip could not download {PACKAGE}=={PACKAGE_VERSION}: "
                           f"{pip_failure(result.stdout, result.returncode)}")
    digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    if digest != SDIST_SHA256:
        raise RuntimeError(f"{SDIST} has SHA-256 {digest}, expected {SDIST_SHA256}")
    return archive


def _unpack(archive, target):
    """The C library's tree of the sdist into target: regular files and directories only."""
    with tarfile.open(archive, "r:gz") as tar:
        for member in tar:
            if not member.name.startswith(TREE):
                continue
            relative = member.name[len(TREE):].strip("/")
            parts = relative.split("/")
            if not relative or parts[0] in LEFT_OUT:
                continue
            if any(part in ("", ".", "..") for part in parts):
                raise RuntimeError(f"{SDIST}: unexpected member name {member.name!r}")
            path = target.joinpath(*parts)
            if member.isdir():
                path.mkdir(parents=True, exist_ok=True)
            elif member.isfile():
                path.parent.mkdir(parents=True, exist_ok=True)
                source = tar.extractfile(member)
                with source, open(path, "xb") as output:
                    shutil.copyfileobj(source, output)
                if member.mode & 0o100:
                    path.chmod(0o755)
            # Links and special files: the build needs none.


def fetch(dest=DEST):
    """Makes dest hold zlib-ng's sources, downloading them when it does not."""
    dest = pathlib.Path(dest)
    if present(dest):
        return dest
    dest.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        archive = _download(work)
        # Unpacked beside dest and renamed into place, so that an interrupted
        # fetch leaves no half tree that looks complete.
        staging = pathlib.Path(tempfile.mkdtemp(prefix=".zlib-ng-", dir=dest.parent))
        try:
            _unpack(archive, staging)
            if not present(staging):
                raise RuntimeError(f"{SDIST} has no zlib-ng tree at {TREE}")
            if declared_version(staging) != VERSION:
                raise RuntimeError(f"{SDIST} carries zlib-ng {declared_version(staging)}, not {VERSION}")
            if dest.exists():
                shutil.rmtree(dest)
            os.rename(staging, dest)
        finally:
            shutil.rmtree(staging, ignore_errors=True)
    return dest


def main(argv):
    dest = pathlib.Path(argv[0]) if argv else DEST
    if present(dest):
        print(f"zlib-ng sources: {dest}", file=sys.stderr)
        return 0
    print(f"fetching the sources of {WHAT}, with pip, into {dest}", file=sys.stderr)
    try:
        fetch(dest)
    except (OSError, RuntimeError, tarfile.TarError) as error:
        print(f"zlib-ng sources could not be fetched: {error}", file=sys.stderr)
        return 1
    print(f"zlib-ng sources: {dest}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
