"""How a caller uses korvex_core's native modules, checked by `mypy --strict`.

Every call here is what the package's own loaders and remote-agent code do;
the lines marked `type: ignore[...]` are calls the modules refuse at run time
too, so the stubs must reject them (strict mode flags an ignore that is not
needed).
"""

from __future__ import annotations

import logging
import os
import pathlib
import tempfile
from typing import Any, Dict, List, Mapping, Optional, Tuple

from typing_extensions import assert_type

from korvex_core.networking.remote_agent import curriculum
from korvex_core.networking.remote_agent.curriculum import (
    CURRICULUM_KEYS,
    CURRICULUM_METADATA_KEY,
    check_curriculum,
    decode_curriculum_metadata,
    encode_curriculum_metadata,
    sanitize_curriculum,
)
from korvex_core.utils import safetar
from korvex_core.utils.safetar import extract_tar_gz_safely


def load_bundle(data: bytes, path: str) -> None:
    with tempfile.TemporaryDirectory() as destination:
        assert_type(extract_tar_gz_safely(data, destination), None)
        extract_tar_gz_safely(path, os.path.join(destination, "again"), strip_top_level=True)
        extract_tar_gz_safely(archive=data, destination=destination, max_bytes=2 << 30)
        extract_tar_gz_safely(data, destination, max_bytes=None)
        extract_tar_gz_safely(data, destination, True)  # type: ignore[call-arg]
        extract_tar_gz_safely(data)  # type: ignore[call-arg]
        extract_tar_gz_safely(3, destination)  # type: ignore[arg-type]
        extract_tar_gz_safely(data, destination, max_bytes="1")  # type: ignore[arg-type]


def load_bundle_from_paths(archive: pathlib.Path, workdir: pathlib.Path) -> None:
    extract_tar_gz_safely(archive, workdir / "bundle")
    extract_tar_gz_safely(archive=archive, destination=workdir / "again", strip_top_level=True)
    extract_tar_gz_safely(str(archive), workdir / "third")
    extract_tar_gz_safely(archive.read_bytes(), str(workdir / "fourth"))
    extract_tar_gz_safely(pathlib.PurePosixPath(archive), pathlib.PurePosixPath(workdir))
    extract_tar_gz_safely(archive, os.fsencode(workdir))  # type: ignore[arg-type]
    extract_tar_gz_safely(bytearray(archive.read_bytes()), workdir)  # type: ignore[arg-type]


def raise_limits() -> Tuple[int, ...]:
    safetar.MAX_MEMBERS = 20000
    safetar.MAX_ARCHIVE_BYTES = safetar.MAX_EXPANDED_BYTES = 1 << 30
    safetar.MAX_MEMBER_BYTES = safetar.MAX_EXPANDED_BYTES // 4
    safetar.MAX_MEMBERS = "many"  # type: ignore[assignment]
    return (safetar.MAX_ARCHIVE_BYTES, safetar.MAX_EXPANDED_BYTES, safetar.MAX_MEMBER_BYTES,
            safetar.MAX_MEMBERS)


def server_side(thresholds: Dict[str, Any]) -> List[Tuple[str, str]]:
    trailing: List[Tuple[str, str]] = []
    entry = encode_curriculum_metadata(thresholds)
    assert_type(entry, Optional[Tuple[str, str]])
    if entry is not None:
        key, value = entry
        trailing.append((key, value))
    return trailing


def client_side(trailing: Optional[List[Tuple[str, str]]]) -> Tuple[float, int]:
    received = decode_curriculum_metadata(trailing)
    assert_type(received, Dict[str, Any])
    decode_curriculum_metadata(None)
    decode_curriculum_metadata(metadata=iter([(CURRICULUM_METADATA_KEY, "{}")]))
    decode_curriculum_metadata(5)  # type: ignore[arg-type]
    thresholds = sanitize_curriculum(received)
    # The valid thresholds only, each of its own type; a missing one keeps the default.
    rate = thresholds.get("scenario_success_rate", 0.9)
    window = thresholds.get("scenario_success_window", 100)
    assert_type(rate, float)
    assert_type(window, int)
    if "scenario_success_rate" in thresholds:
        assert_type(thresholds["scenario_success_rate"], float)
    thresholds["warmup"]  # type: ignore[typeddict-item]
    as_mapping: Mapping[str, object] = thresholds
    return rate, window + len(as_mapping)


def validate(raw: object) -> List[str]:
    kept, issues = check_curriculum(raw)
    assert_type(kept.get("scenario_success_window"), Optional[int])
    assert_type(issues, List[str])
    assert_type(CURRICULUM_KEYS, Tuple[str, str])
    rate_key, window_key = CURRICULUM_KEYS
    assert_type(CURRICULUM_METADATA_KEY, str)
    check_curriculum(raw=raw)
    check_curriculum(raw, raw)  # type: ignore[call-arg]
    return [issue for issue in issues if rate_key in issue or window_key in issue]


def route_warnings(handler: logging.Handler) -> None:
    assert_type(curriculum.logger, logging.Logger)
    curriculum.logger.addHandler(handler)
    curriculum.logger = curriculum.logger_util.get_logger("korvex.validate")
