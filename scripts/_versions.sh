# Sourced by scripts/dist and scripts/matrix: the CPython versions they name.
#   3.10 ... 3.13   from pyenv or PATH (PYTHON_3_12=/opt/bin/python3.12 points
#                   at one elsewhere)
#   X.Y-SUITE       Debian's pythonX.Y inside the debootstrap chroot of SUITE
#                   (scripts/chroot_python; needs root): 3.13-trixie,
#                   3.14-sid, 3.15-sid
DEFAULT_VERSIONS="3.10 3.11 3.12 3.13 3.13-trixie 3.14-sid 3.15-sid"

# The Debian suite of a chroot version (3.14-sid: sid); fails for the others.
chroot_suite() {
  case "$1" in
    *-*) echo "${1#*-}" ;;
    *) return 1 ;;
  esac
}

# The interpreter of a version; inside its chroot, Debian's own.
version_python() {
  local version="$1" override="PYTHON_${1//[^A-Za-z0-9]/_}"
  if chroot_suite "$version" >/dev/null; then
    echo "/usr/bin/python${version%%-*}"
    [ -x "/usr/bin/python${version%%-*}" ]
    return
  fi
  if [ -n "${!override:-}" ]; then
    echo "${!override}"
    return
  fi
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}" candidate
  if command -v pyenv >/dev/null 2>&1; then
    pyenv_root="$(pyenv root)"
  fi
  candidate=$(ls -d "$pyenv_root"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$candidate" ]; then
    echo "$candidate"
    return
  fi
  command -v "python$version"
}
