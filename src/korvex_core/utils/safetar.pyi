"""Bounded extraction for archives supplied to SDK plugin, checkpoint and bundle loaders."""

import io as io
import os as os
import tarfile as tarfile
import unicodedata as unicodedata
from typing import Optional as Optional, Union as Union

MAX_ARCHIVE_BYTES: int
MAX_EXPANDED_BYTES: int
MAX_MEMBER_BYTES: int
MAX_MEMBERS: int

def _parts(name: str) -> tuple[str, ...]: ...
def extract_tar_gz_safely(
    archive: Union[str, bytes, os.PathLike[str]],
    destination: Union[str, os.PathLike[str]],
    *,
    strip_top_level: bool = False,
    max_bytes: Optional[int] = None,
) -> None:
    """Extract only regular files/directories after validating the entire tar index.

    ``archive`` is a path or the archive's bytes. Paths, portable-name collisions,
    links, special entries and expanded sizes are checked before writing any member.
    The destination must be controlled by the caller; existing files are never
    overwritten. ``max_bytes`` replaces all three size limits, for archives the
    platform itself bounds (an agent bundle may be up to 2 GiB).
    """
