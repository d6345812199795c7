"""The package's loggers, on the standard :mod:`logging`.

Nothing is configured here: handlers, levels and formats are the
application's choice.
"""

import logging

__all__ = ["get_logger"]


def get_logger(name: str) -> logging.Logger:
    """The logger for ``name`` (usually a module's ``__name__``)."""
    return logging.getLogger(name)
