"""The build backend: scikit-build-core, with zlib-ng's sources made present first.

safetar's gzip stream is compiled with zlib-ng, from the sources in
third_party/zlib-ng (see zlib_ng_source.py).  An sdist always carries them; a
wheel built from a clone that lacks them gets them the same way, unless the
build asks for another inflater (-C cmake.define.KORVEX_INFLATER=zlib, or the
KORVEX_INFLATER environment variable) or names a prebuilt zlib-ng
(KORVEX_ZLIB_NG_ROOT).  Fetching needs pip, which is then added to the build
requirements.  The build compiles in parallel (CMAKE_BUILD_PARALLEL_LEVEL,
unless set, is the number of CPUs this process may use).  Everything else is
scikit-build-core's.
"""

import os
import sys
import tarfile

from scikit_build_core import build as _backend
from scikit_build_core.build import (  # noqa: F401  (the hooks passed through as they are)
    get_requires_for_build_editable as _requires_editable,
    prepare_metadata_for_build_editable,
    prepare_metadata_for_build_wheel,
)

import zlib_ng_source  # beside this file, on the backend's path

INFLATER_SETTING = "cmake.define.KORVEX_INFLATER"


def _inflater(config_settings):
    """The inflater the build asks for (zlib-ng unless it says otherwise)."""
    value = (config_settings or {}).get(INFLATER_SETTING)
    if isinstance(value, list):  # a setting given more than once: the last one counts
        value = value[-1] if value else None
    if not value:
        value = os.environ.get("KORVEX_INFLATER")
    return value or "zlib-ng"


def _compiles_zlib_ng(config_settings):
    return _inflater(config_settings) == "zlib-ng" and not os.environ.get("KORVEX_ZLIB_NG_ROOT")


def _fetch_requirements():
    return [] if zlib_ng_source.present() else ["pip"]


def _ensure_sources():
    if zlib_ng_source.present():
        return
    print(f"korvex-core: fetching zlib-ng's sources ({zlib_ng_source.PACKAGE} "
          f"{zlib_ng_source.PACKAGE_VERSION}) into {zlib_ng_source.DEST}", file=sys.stderr)
    try:
        zlib_ng_source.fetch()
    except (OSError, RuntimeError, tarfile.TarError) as error:
        raise SystemExit(f"korvex-core: zlib-ng's sources are missing and could not be fetched ({error}); "
                         f"run `{zlib_ng_source.HOW_TO_GET}` with network access, or build with the "
                         f"system zlib: -C {INFLATER_SETTING}=zlib") from None


def _parallel_build():
    """Compiles on every CPU this process may use, unless the caller chose."""
    if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
        try:
            cpus = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            cpus = os.cpu_count() or 1
        os.environ["CMAKE_BUILD_PARALLEL_LEVEL"] = str(cpus)


def get_requires_for_build_sdist(config_settings=None):
    return _backend.get_requires_for_build_sdist(config_settings) + _fetch_requirements()


def build_sdist(sdist_directory, config_settings=None):
    # The sdist carries the sources whatever inflater this build asks for.
    _ensure_sources()
    return _backend.build_sdist(sdist_directory, config_settings)


def get_requires_for_build_wheel(config_settings=None):
    extra = _fetch_requirements() if _compiles_zlib_ng(config_settings) else []
    return _backend.get_requires_for_build_wheel(config_settings) + extra


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    if _compiles_zlib_ng(config_settings):
        _ensure_sources()
    elif _inflater(config_settings) == "zlib":
        print("korvex-core: warning: safetar's gzip stream inflates with the system zlib, "
              "about half as fast as with zlib-ng", file=sys.stderr)
    _parallel_build()
    return _backend.build_wheel(wheel_directory, config_settings, metadata_directory)


def get_requires_for_build_editable(config_settings=None):
    extra = _fetch_requirements() if _compiles_zlib_ng(config_settings) else []
    return _requires_editable(config_settings) + extra


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    if _compiles_zlib_ng(config_settings):
        _ensure_sources()
    _parallel_build()
    return _backend.build_editable(wheel_directory, config_settings, metadata_directory)
