#!/usr/bin/env bash
# Times `pip install` of the package from a clone, from the sdist and from the
# wheel, each into a fresh venv, for each CPython version named (default 3.10
# to 3.13 from pyenv), and shows what each install reports: the inflater
# (`python -m korvex_core info`) and `ldd` of each native module.  The sdist
# and wheels are those scripts/dist left in DIST_DIR (default dist/); the
# clone is a fresh `git clone` of this checkout's HEAD, without zlib-ng's
# sources, so its install includes fetching them.  Output in bench/out/install.
#
#   bash bench/bench_install.sh [VERSION...]
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/_versions.sh"
DIST="${DIST_DIR:-$ROOT/dist}"
OUT="$ROOT/bench/out/install"
export PIP_DISABLE_PIP_VERSION_CHECK=1
versions=("$@")
[ "${#versions[@]}" -gt 0 ] || versions=(3.10 3.11 3.12 3.13)
sdist="$(ls "$DIST"/korvex_core-*.tar.gz)" || { echo "no sdist in $DIST: run scripts/dist" >&2; exit 1; }
rm -rf "$OUT"
mkdir -p "$OUT"

for version in "${versions[@]}"; do
  python="$(version_python "$version")" || { echo "no python$version" >&2; continue; }
  wheel="$(ls "$DIST/$version"/*.whl 2>/dev/null)" || wheel=""
  for source in clone sdist wheel; do
    work="$OUT/$version-$source"
    "$python" -m venv "$work/venv"
    "$work/venv/bin/python" -m pip install --quiet --upgrade pip 2>/dev/null
    case "$source" in
      clone) git clone --quiet "$ROOT" "$work/clone"; target="$work/clone" ;;
      sdist) target="$sdist" ;;
      wheel) target="$wheel" ;;
    esac
    [ -n "$target" ] || { echo "CPython $version, $source: no wheel in $DIST/$version"; continue; }
    start=$(date +%s.%N)
    "$work/venv/bin/python" -m pip install --quiet --no-cache-dir "$target" >"$work/pip.log" 2>&1 \
      || { echo "CPython $version, $source: pip install FAILED (log: $work/pip.log)"; continue; }
    seconds=$(echo "$(date +%s.%N) - $start" | bc)
    inflater="$(cd / && "$work/venv/bin/python" -m korvex_core info | sed -n 's/^korvex_core.utils.safetar: //p')"
    printf 'CPython %s, from the %s: %.1f s; safetar %s\n' "$version" "$source" "$seconds" "$inflater"
    for module in $(find "$work/venv" -name '*.so' -path '*korvex_core*' | sort); do
      echo "  ldd $(basename "$module"): $(ldd "$module" | awk '{print $1}' | tr '\n' ' ')"
    done
  done
done
