"""Helpers shared by the fuzz targets."""

import os
import shutil
import sys
import tempfile
import zlib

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


def gzipped(data):
    """`data` as one gzip member, compressed at the best level."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return packer.compress(data) + packer.flush()


def run_then_remove(scratch, test_one_input, **setup):
    """run(), then the target's scratch directory removed however the run ends."""
    try:
        run(test_one_input, **setup)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


PLANTED = b"planted, must stay\n"


class Run:
    """The setting of one call, as an input's options byte chooses it, in a fresh directory below `scratch`.

    Bit 0: strip_top_level.  Bits 1-2: the limits (the module's; a max_bytes of 16 bytes to 64 KiB, by
    bits 6-7; a MAX_MEMBERS of 3, `max_members`; a max_bytes of the archive's size).  Bits 3-4: the
    destination (absent, empty, holding the file "pkg", holding the link "a" to the directory `outside`).
    Bit 5: the archive passed as a path (`source`) instead of as bytes.
    """

    def __init__(self, options, archive, scratch):
        self.strip = bool(options & 1)
        limits = (options >> 1) & 3
        self.dest_state = (options >> 3) & 3
        self.top = tempfile.mkdtemp(dir=scratch)
        self.outside = os.path.join(self.top, "outside")
        os.mkdir(self.outside)
        os.mkdir(os.path.join(self.top, "base"))
        self.dest = os.path.join(self.top, "base", "dest")
        self.planted = (None, None, "pkg", "a")[self.dest_state]
        if self.dest_state:
            os.makedirs(self.dest)
        if self.dest_state == 2:
            with open(os.path.join(self.dest, self.planted), "wb") as handle:
                handle.write(PLANTED)
        elif self.dest_state == 3:
            os.symlink(self.outside, os.path.join(self.dest, self.planted))
        self.source = archive
        if options & 32:
            self.source = os.path.join(self.top, "archive.tar.gz")
            with open(self.source, "wb") as handle:
                handle.write(archive)
        self.kwargs = {"strip_top_level": self.strip}
        if limits == 1:
            self.kwargs["max_bytes"] = 16 ** (1 + (options >> 6))
        elif limits == 3:
            self.kwargs["max_bytes"] = len(archive)
        self.max_members = 3 if limits == 2 else None


def plain_mutation(data, max_size, seed, raw_every):
    """An input's options byte and archive, and for some seeds a mutation of the input done here: of the
    options byte alone (one seed in 11), or of the archive's compressed bytes (one in `raw_every`);
    None for the target's own mutation of the archive."""
    options, archive = (data[0], data[1:]) if data else (0, b"")
    if seed % 11 == 0:
        return options, archive, (atheris.Mutate(bytes([options]), 1)[:1] or b"\0") + archive
    if seed % raw_every == 0:
        return options, archive, bytes([options]) + atheris.Mutate(archive, max(1, max_size - 1))
    return options, archive, None
