"""Carries a remote teacher's compute_scenario_advancement() thresholds over
the existing wire without a new RPC.

The isolation server attaches the dict as gRPC trailing metadata on the
filtered_sensor_space response; the client reads it back from the same call.
Neither side has to change the proto, and a client or server that predates
this simply never sees the key (old clients ignore unknown metadata, old
servers send none), in which case the EpisodeManager keeps its defaults.
"""

import json as json
import logging
from typing import (
    Any as Any,
    Dict as Dict,
    Iterable as Iterable,
    List as List,
    Optional as Optional,
    Tuple as Tuple,
    TypedDict as _TypedDict,
)

from korvex_core.utils import logger as _logger_module

logger_util = _logger_module

logger: logging.Logger
CURRICULUM_METADATA_KEY: str
CURRICULUM_KEYS: Tuple[str, str]

# Only for type checkers: what check_curriculum and sanitize_curriculum
# return, a dict holding the valid thresholds only (a plain dict at run time).
class _Thresholds(_TypedDict, total=False):
    scenario_success_rate: float
    scenario_success_window: int

def encode_curriculum_metadata(curriculum: Any) -> Optional[Tuple[str, str]]:
    """The (key, value) metadata pair for a curriculum dict, or None if there
    is nothing worth sending (not a dict, empty, or not JSON-encodable)."""

def decode_curriculum_metadata(metadata: Optional[Iterable[Any]]) -> Dict[str, Any]:
    """The curriculum dict carried in a metadata sequence of (key, value)
    pairs (a grpc.aio.Metadata iterates as such), or {} if absent or unreadable."""

def sanitize_curriculum(raw: Any) -> _Thresholds:
    """Keep only a valid scenario_success_rate (0 < rate <= 1) and
    scenario_success_window (int > 0); anything else is dropped with a warning
    so the EpisodeManager's defaults apply for that field."""

def check_curriculum(raw: Any) -> Tuple[_Thresholds, List[str]]:
    """The valid thresholds of a compute_scenario_advancement() dict, and why
    the rest is dropped, so `agent validate` can fail on it rather than
    training silently using the defaults. None, and a key that is missing or
    None, are the defaults."""
