# Sourced by the scripts: finds the interpreter and prepares the project's venv.
#   PYTHON     the interpreter to build with; by default CPython 3.10 from pyenv
#              or PATH, else the newest supported one found (3.15 down to 3.11)
#   VENV       where the venv lives (default: .venv in the checkout)
#   REBUILD=1  reinstall the package even when the installed build matches
#              the checkout
# Progress goes to stderr, one line per step.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"
export KORVEX_WERROR="${KORVEX_WERROR:-1}"  # compiler warnings fail development builds
# In the order they are looked for: 3.10 first, then the newest.
SEARCHED_PYTHONS=(3.10 3.15 3.14 3.13 3.12 3.11)
source "$ROOT/scripts/_packages.sh"

step() { echo ":: $*" >&2; }

# "X.Y" of a CPython interpreter of a supported version, or a failure.
python_version() {
  "$1" -c '
import platform, sys
version = sys.version_info[:2]
ok = platform.python_implementation() == "CPython" and (3, 10) <= version <= (3, 15)
print("%d.%d" % version) if ok else sys.exit(1)' 2>/dev/null
}

# Its full version and where it is, for messages.
describe_python() {
  "$1" -c 'import platform, sys; print(f"Python {platform.python_version()} ({sys.executable})")'
}

# An interpreter of one version, from pyenv or PATH, that runs; or nothing.
python_of_version() {
  local version="$1" pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}" candidate
  if command -v pyenv >/dev/null 2>&1; then
    pyenv_root="$(pyenv root)"
  fi
  for candidate in \
    "$(ls -d "$pyenv_root"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V | tail -n 1 || true)" \
    "$(command -v "python$version" || true)"; do
    # A pyenv shim exists for every version pyenv has, but runs only the
    # versions selected; the test run tells.
    if [ -n "$candidate" ] && [ "$(python_version "$candidate" || true)" = "$version" ]; then
      echo "$candidate"
      return
    fi
  done
}

# The interpreter to build with, or a failure (status 1) with nothing printed.
locate_python() {
  if [ -n "${PYTHON:-}" ]; then
    python_version "$PYTHON" >/dev/null || return 1
    echo "$PYTHON"
    return
  fi
  local version candidate
  for version in "${SEARCHED_PYTHONS[@]}"; do
    candidate="$(python_of_version "$version")"
    if [ -n "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  return 1
}

# The interpreter to build with; exits the script, saying why, when there is
# none.  Call it as `python="$(find_python)"` (a failing assignment stops the
# script) rather than inside another command's arguments.
find_python() {
  if locate_python; then
    return
  fi
  if [ -n "${PYTHON:-}" ]; then
    echo "PYTHON=$PYTHON is not a CPython 3.10 to 3.15 that runs" >&2
  else
    echo "no CPython 3.10 to 3.15 found (looked in pyenv and PATH for python3.10 ... python3.15);" \
      "install one or set PYTHON=/path/to/python3.X" >&2
  fi
  exit 1
}

# What the installed build is made of: the checkout's build inputs and the
# build environment.
build_inputs() {
  {
    (cd "$ROOT" && find CMakeLists.txt pyproject.toml build_support src -type f ! -name '*.pyc' -print0 |
      LC_ALL=C sort -z | xargs -0 sha256sum)
    printf 'env %s\n' "${CC:-}" "${CXX:-}" "${CFLAGS:-}" "${CXXFLAGS:-}" "${LDFLAGS:-}" "${CMAKE_ARGS:-}" \
      "${KORVEX_ZLIB_NG_ROOT:-}" "${KORVEX_INFLATER:-}" "${KORVEX_WERROR:-}"
  } | sha256sum | cut -d' ' -f1
}

# The extension modules installed in the venv, so that a build installed
# there by other means is not taken for ours.
installed_modules() {
  find "$VENV"/lib/python*/site-packages/korvex_core -name '*.so' -print0 2>/dev/null |
    LC_ALL=C sort -z | xargs -0 -r sha256sum | sha256sum | cut -d' ' -f1
}

BUILD_STAMP="$VENV/korvex-core-build"

# Whether the venv holds the build of this checkout, with the given extras.
build_is_current() {
  local extras="$1" have extra
  [ "${REBUILD:-0}" != 1 ] && [ -f "$BUILD_STAMP" ] || return 1
  [ "$(sed -n 's/^inputs //p' "$BUILD_STAMP")" = "$(build_inputs)" ] || return 1
  [ "$(sed -n 's/^modules //p' "$BUILD_STAMP")" = "$(installed_modules)" ] || return 1
  have=" $(sed -n 's/^extras //p' "$BUILD_STAMP") "
  for extra in ${extras//,/ }; do
    [[ "$have" == *" $extra "* ]] || return 1
  done
  "$VENV/bin/python" -I -c 'import korvex_core.utils.safetar, korvex_core.networking.remote_agent.curriculum' \
    >/dev/null 2>&1
}

# Makes the venv, or reuses it: one of another Python version is reused
# (and said so) unless PYTHON names another version, which rebuilds it.
make_venv() {
  local python venv_version
  venv_version="$(python_version "$VENV/bin/python" || true)"
  if [ -n "$venv_version" ] && [ -z "${PYTHON:-}" ]; then
    if python="$(locate_python)" && [ "$(python_version "$python")" != "$venv_version" ]; then
      step "reusing $VENV with $(describe_python "$VENV/bin/python"); a new one would have" \
        "$(describe_python "$python") (remove $VENV, or set PYTHON, to rebuild it)"
    else
      step "using $VENV with $(describe_python "$VENV/bin/python")"
    fi
    return
  fi
  python="$(find_python)"
  if [ -n "$venv_version" ]; then
    if [ "$(python_version "$python")" = "$venv_version" ]; then
      step "using $VENV with $(describe_python "$VENV/bin/python")"
      return
    fi
    step "rebuilding $VENV: it has Python $venv_version, PYTHON is $(describe_python "$python")"
  elif [ -f "$VENV/pyvenv.cfg" ]; then
    step "rebuilding $VENV (its interpreter is missing or not CPython 3.10 to 3.15) with $(describe_python "$python")"
  elif [ -e "$VENV" ] && [ -n "$(ls -A "$VENV")" ]; then
    echo "$VENV exists and is not a venv; remove it or set VENV elsewhere" >&2
    exit 1
  else
    step "creating $VENV with $(describe_python "$python")"
  fi
  "$python" -m venv --clear "$VENV"
  step "upgrading pip in the venv"
  "$VENV/bin/python" -m pip install --quiet --upgrade pip
}

# zlib-ng for the gzip stream of safetar, built once into .deps/zlib-ng from
# the sources in third_party/zlib-ng (fetched with pip the first time), so
# that each build of the package links it instead of compiling it again.
# Without it the build fails, saying why; KORVEX_INFLATER=zlib
# builds with the system zlib and needs none.  $1: a Python with pip (by
# default the venv's).
prepare_inflater() {
  local python="${1:-$VENV/bin/python}"
  ensure_build_packages
  if [ -z "${KORVEX_ZLIB_NG_ROOT:-}" ] && [ "${KORVEX_INFLATER:-zlib-ng}" = zlib-ng ]; then
    PYTHON="$python" bash "$ROOT/scripts/build-zlib-ng" "$ROOT/.deps/zlib-ng" || {
      echo "zlib-ng could not be built; KORVEX_INFLATER=zlib builds with the system zlib instead" >&2
      exit 1
    }
    export KORVEX_ZLIB_NG_ROOT="$ROOT/.deps/zlib-ng"
  fi
}

# Makes or reuses the venv and installs the package (with the given extras,
# comma-separated) unless the installed build already matches the checkout.
prepare_venv() {
  local extras="${1:-}" target="$ROOT" have=""
  make_venv
  prepare_inflater
  if build_is_current "$extras"; then
    step "korvex-core in $VENV is up to date with the checkout (REBUILD=1 to rebuild)"
    return
  fi
  if [ -n "$extras" ]; then
    target="$ROOT[$extras]"
  fi
  step "building the native modules and installing korvex-core${extras:+[$extras]} (about 15 s;" \
    "the first time also its dependencies)..."
  rm -f "$BUILD_STAMP.new"
  "$VENV/bin/python" -m pip install --quiet "$target"
  # The extras installed before stay installed.
  if [ -f "$BUILD_STAMP" ]; then
    have="$(sed -n 's/^extras //p' "$BUILD_STAMP")"
  fi
  {
    echo "inputs $(build_inputs)"
    echo "modules $(installed_modules)"
    echo "extras $(printf '%s\n' $have ${extras//,/ } | sort -u | tr '\n' ' ')"
  } >"$BUILD_STAMP.new"
  mv "$BUILD_STAMP.new" "$BUILD_STAMP"
}
