"""Helpers shared by the fuzz targets."""

import os
import sys

import atheris

# Pieces that member names and metadata keys are made of: separators, dot
# components, drive-like prefixes, characters that fold or compose together.
PATH_TOKENS = ["/", "/", "/", ".", "..", "a", "b", "pkg", "A", "C:", ":", "\\", "\x00", " ", "é", "e\u0301",
               "\u212a", "k", "K", "ß", "ss", "\ufb03", "ffi", "~", "\udc80", "\u00a0"]


def path_like_text(provider, tokens=PATH_TOKENS, max_tokens=12):
    """A text made of a few tokens and, sometimes, arbitrary characters."""
    pieces = []
    for _ in range(provider.ConsumeIntInRange(0, max_tokens)):
        if provider.ConsumeIntInRange(0, 7) == 0:
            pieces.append(provider.ConsumeUnicode(provider.ConsumeIntInRange(0, 4)))
        else:
            pieces.append(provider.PickValueInList(tokens))
    return "".join(pieces)


def run(test_one_input, **setup):
    """Runs a target under libFuzzer with the command line's options."""
    # What the sanitizer runtime starts (its symbolizer) is not to load the runtime and the modules
    # preloaded here: the modules need the interpreter's symbols.
    os.environ.pop("LD_PRELOAD", None)
    atheris.Setup(sys.argv, test_one_input, **setup)
    atheris.Fuzz()
