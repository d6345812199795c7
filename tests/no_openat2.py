"""A kernel without openat2, as far as this process can tell: a seccomp filter makes the call fail with ENOSYS
(as in a container whose profile does not know it), so the native engine's writer opens each directory one
component at a time.  Installed for a whole test run by conftest when KORVEX_TEST_NO_OPENAT2=1."""

import ctypes
import errno
import struct

SYS_OPENAT2 = 437  # the same number on every architecture
_PR_SET_NO_NEW_PRIVS, _PR_SET_SECCOMP, _SECCOMP_MODE_FILTER = 38, 22, 2
_LOAD_NR, _JUMP_IF_EQUAL, _RETURN = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
_RET_ERRNO, _RET_ALLOW = 0x00050000, 0x7FFF0000


class _Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def _statement(code, k, true=0, false=0):
    return struct.pack("HBBI", code, true, false, k)


def forbid_openat2():
    """From now on, in this process and its children, openat2 fails with ENOSYS; raises OSError when the
    filter cannot be installed or does not take."""
    libc = ctypes.CDLL(None, use_errno=True)
    code = ctypes.create_string_buffer(b"".join([
        _statement(_LOAD_NR, 0),  # the system call's number
        _statement(_JUMP_IF_EQUAL, SYS_OPENAT2, 0, 1),
        _statement(_RETURN, _RET_ERRNO | errno.ENOSYS),
        _statement(_RETURN, _RET_ALLOW),
    ]))
    program = _Program(len(code.raw) // 8, ctypes.addressof(code))
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.byref(program), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "cannot install the seccomp filter")
    if libc.syscall(SYS_OPENAT2, -100, b"/", None, 0) != -1 or ctypes.get_errno() != errno.ENOSYS:
        raise OSError(ctypes.get_errno(), "openat2 still answers")
