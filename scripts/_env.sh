# Sourced by the scripts: finds CPython 3.10 and prepares the project's venv.
# PYTHON overrides the interpreter; VENV overrides where the venv lives.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"
source "$ROOT/scripts/_packages.sh"

find_python() {
  if [ -n "${PYTHON:-}" ]; then
    echo "$PYTHON"
    return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local candidate
    candidate=$(ls -d "$(pyenv root)"/versions/3.10.*/bin/python3.10 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -n "$candidate" ]; then
      echo "$candidate"
      return
    fi
  fi
  command -v python3.10 || { echo "no python3.10 found; set PYTHON" >&2; exit 1; }
}

# Creates the venv if needed and installs the package (and the given extras).
prepare_venv() {
  local extras="${1:-}"
  if [ ! -x "$VENV/bin/python" ]; then
    "$(find_python)" -m venv "$VENV"
  fi
  "$VENV/bin/python" -m pip install --quiet --upgrade pip
  # ISA-L for the gzip stream of safetar, built once into .deps/isal
  # (without it, the build falls back to zlib and says so).
  ensure_build_packages
  if [ -z "${KORVEX_ISAL_ROOT:-}" ]; then
    if PYTHON="$VENV/bin/python" bash "$ROOT/scripts/build-isal" "$ROOT/.deps/isal"; then
      export KORVEX_ISAL_ROOT="$ROOT/.deps/isal"
    else
      echo "ISA-L could not be built: the gzip stream inflates with zlib" >&2
    fi
  fi
  local target="$ROOT"
  if [ -n "$extras" ]; then
    target="$ROOT[$extras]"
  fi
  "$VENV/bin/python" -m pip install --quiet "$target"
}
