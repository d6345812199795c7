"""Core package of the korvex agent-training SDK."""

from korvex_core._build_info import VERSION as __version__

__all__ = ["__version__"]
