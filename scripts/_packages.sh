# Sourced by the scripts that build the package.

# Installs the Debian packages the scripts need when they are missing and
# this is a Debian machine run as root (CI), saying so first: cmake (to build
# zlib-ng, scripts/build-zlib-ng, and the package) and libarchive-tools
# (bsdtar, for the benchmark and the real-world archives of the tests).
# Elsewhere it installs nothing; a missing cmake then fails the build, a
# missing bsdtar skips the tests that need it.
ensure_build_packages() {
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v bsdtar >/dev/null 2>&1 || missing+=(libarchive-tools)
  if [ "${#missing[@]}" -eq 0 ] || [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    return 0
  fi
  echo ":: installing the Debian packages ${missing[*]} with apt-get (running as root; they are missing)" >&2
  apt-get update -qq >/dev/null 2>&1 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 \
    || echo "could not install ${missing[*]}" >&2
}
