"""Pass-through wrappers of the path functions extraction calls.

With them in place the functions are no longer the standard library's own
objects, so extraction calls them at the Python level: the genuine
behaviour, which its native path operations must match exactly.
"""

import contextlib
import functools
import os
import posixpath

# (module, name) of every function extraction may do natively.
WRAPPED = (
    (posixpath, "realpath"),
    (posixpath, "join"),
    (posixpath, "dirname"),
    (posixpath, "commonpath"),
    (posixpath, "islink"),
    (os, "makedirs"),
)


def _passing(function):
    @functools.wraps(function)
    def call(*args, **kwargs):
        return function(*args, **kwargs)

    return call


@contextlib.contextmanager
def python_paths():
    """Within the block every path function is a pass-through wrapper."""
    saved = [(module, name, getattr(module, name)) for module, name in WRAPPED]
    for module, name, function in saved:
        setattr(module, name, _passing(function))
    try:
        yield
    finally:
        for module, name, function in saved:
            setattr(module, name, function)
