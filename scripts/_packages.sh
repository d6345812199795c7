# Sourced by the scripts that build the package.

# Installs the Debian packages the build needs when they are missing and this
# is a Debian machine run as root (CI): cmake for zlib-ng
# (scripts/build-zlib-ng), zlib1g-dev for the zlib fallback, libarchive-tools for bsdtar (benchmark and
# real-world archives in the tests).
ensure_build_packages() {
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  [ -e /usr/include/zlib.h ] || missing+=(zlib1g-dev)
  command -v bsdtar >/dev/null 2>&1 || missing+=(libarchive-tools)
  if [ "${#missing[@]}" -eq 0 ] || [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    return 0
  fi
  echo "installing ${missing[*]}" >&2
  apt-get update -qq >/dev/null 2>&1 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 \
    || echo "could not install ${missing[*]}" >&2
}
