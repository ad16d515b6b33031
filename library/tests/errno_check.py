#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""errno of the library's exports as a Python program meets them through
ctypes, loading libkxcall.so.1 and libkxwin.so.1 by name: a failure sets the
documented cause, a success leaves errno as it was."""
import ctypes
import errno
import sys

MARK = 4242

kx = ctypes.CDLL("libkxcall.so.1", use_errno=True)
win = ctypes.CDLL("libkxwin.so.1", use_errno=True)
for name, argtypes in {
    "KXInit": [ctypes.c_int32] * 3,
    "KXEnd": [ctypes.c_int32],
    "KXSendData": [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32],
    "KXConvID": [ctypes.c_int32] * 2,
    "KXRecvData": [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p],
}.items():
    getattr(kx, name).argtypes = argtypes
    getattr(kx, name).restype = ctypes.c_int32
win.KXWinCreate.argtypes = [ctypes.c_char_p]
win.KXWinCreate.restype = ctypes.c_int32

failures = []


def row(what, call, want, want_errno=MARK):
    ctypes.set_errno(MARK)
    got = call()
    got_errno = ctypes.get_errno()
    if (got, got_errno) != (want, want_errno):
        failures.append(f"{what}: got {got} errno {errno.errorcode.get(got_errno, got_errno)}, "
                        f"want {want} errno {errno.errorcode.get(want_errno, 'untouched')}")


OPEN, NOT_OPEN, NO_RELAY = 61, 62, 63
buffer = ctypes.create_string_buffer(16)
window = win.KXWinCreate(b"errno-check")
assert window != 0, "no window"

row("KXSendData channel 0", lambda: kx.KXSendData(None, 0, b"x", 0), -1, errno.EINVAL)
row("KXSendData too large", lambda: kx.KXSendData(None, OPEN, b"a" * 60001, 60001), -1, errno.EMSGSIZE)
row("KXRecvData not open", lambda: kx.KXRecvData(NOT_OPEN, buffer, 16, b" "), -1, errno.EBADF)
row("KXConvID x 0", lambda: kx.KXConvID(0, -10), -1, errno.EINVAL)
row("KXConvID no relay", lambda: kx.KXConvID(-10, -10 * NO_RELAY), NO_RELAY, errno.ESRCH)
row("KXInit no such window", lambda: kx.KXInit(OPEN, 12345, 20), -1, errno.EINVAL)
row("KXInit", lambda: kx.KXInit(OPEN, window, 20), 0)
row("KXInit open here", lambda: kx.KXInit(OPEN, window, 20), -1, errno.EEXIST)
row("KXSendData", lambda: kx.KXSendData(None, OPEN, b"hi", 0), 0)
row("KXRecvData", lambda: kx.KXRecvData(OPEN, buffer, 16, b" ") in (0, 2), True)
row("KXEnd", lambda: kx.KXEnd(OPEN), 0)
row("KXSendData no relay", lambda: kx.KXSendData(None, NO_RELAY, b"x", 0), -1, errno.ENOENT)

for failure in failures:
    print("FAIL", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
