"""Sends UBSan's reports to a file in every sanitized interpreter.

GCC's UBSan runtime is a library of its own beside ASan's.  When both are
preloaded, ASan's copy of the report-path setting is the one the dynamic
linker binds, so UBSan would ignore UBSAN_OPTIONS' log_path and write to
stderr, which the test runner captures and loses when a report stops the
process.  Calling UBSan's own copy of the setting fixes that.
"""

import ctypes
import os

_runtime = os.environ.get("KORVEX_UBSAN_RUNTIME")
_log = os.environ.get("KORVEX_UBSAN_LOG")
if _runtime and _log:
    _ubsan = ctypes.CDLL(_runtime, mode=os.RTLD_NOLOAD)
    _ubsan.__sanitizer_set_report_path(os.fsencode(_log))
    del _ubsan
