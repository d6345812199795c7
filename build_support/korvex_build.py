"""The build backend: scikit-build-core, with zlib-ng's sources made present first.

safetar's gzip stream is compiled with zlib-ng, from the sources in
third_party/zlib-ng (see zlib_ng_source.py), whose licence the package's
metadata lists.  An sdist always carries them; a clone that lacks them gets
them the same way, at its first build, with pip (which is then added to the
build requirements): every hook below that reads the metadata or builds makes
sure they are there first, whatever inflater the build asks for.  The build
compiles in parallel (CMAKE_BUILD_PARALLEL_LEVEL, unless set, is the number
of CPUs this process may use).  Everything else is scikit-build-core's.
"""

import os
import sys
import tarfile

from scikit_build_core import build as _backend

import zlib_ng_source  # beside this file, on the backend's path

INFLATER_SETTING = "cmake.define.KORVEX_INFLATER"


def _inflater(config_settings):
    """The inflater the build asks for (zlib-ng unless it says otherwise)."""
    value = (config_settings or {}).get(INFLATER_SETTING)
    if isinstance(value, list):  # a setting given more than once: the last one counts
        value = value[-1] if value else None
    return value or os.environ.get("KORVEX_INFLATER") or "zlib-ng"


def _fetch_requirements():
    return [] if zlib_ng_source.present() else ["pip"]


def _ensure_sources():
    if zlib_ng_source.present():
        return
    print(f"korvex-core: fetching the sources of {zlib_ng_source.WHAT} into {zlib_ng_source.DEST}",
          file=sys.stderr)
    try:
        zlib_ng_source.fetch()
    except (OSError, RuntimeError, tarfile.TarError) as error:
        raise SystemExit(f"korvex-core: the sources of zlib-ng {zlib_ng_source.VERSION} are missing from "
                         f"{zlib_ng_source.DEST} and could not be fetched ({error}); "
                         f"run `{zlib_ng_source.HOW_TO_GET}` with network access") from None


def _prepare_build(config_settings):
    _ensure_sources()
    if _inflater(config_settings) == "zlib":
        print("korvex-core: warning: safetar's gzip stream inflates with the system zlib, "
              "about half as fast as with zlib-ng", file=sys.stderr)
    if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
        try:
            cpus = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            cpus = os.cpu_count() or 1
        os.environ["CMAKE_BUILD_PARALLEL_LEVEL"] = str(cpus)


def get_requires_for_build_sdist(config_settings=None):
    return _backend.get_requires_for_build_sdist(config_settings) + _fetch_requirements()


def get_requires_for_build_wheel(config_settings=None):
    return _backend.get_requires_for_build_wheel(config_settings) + _fetch_requirements()


def get_requires_for_build_editable(config_settings=None):
    return _backend.get_requires_for_build_editable(config_settings) + _fetch_requirements()


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    _ensure_sources()
    return _backend.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    _ensure_sources()
    return _backend.prepare_metadata_for_build_editable(metadata_directory, config_settings)


def build_sdist(sdist_directory, config_settings=None):
    _ensure_sources()
    return _backend.build_sdist(sdist_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _prepare_build(config_settings)
    return _backend.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    _prepare_build(config_settings)
    return _backend.build_editable(wheel_directory, config_settings, metadata_directory)
