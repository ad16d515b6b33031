# SPDX-License-Identifier: MIT
"""Numbered message channels between applications, over libkxcall and libkxwin.

    import kxcall
    kxcall.send(7, b"hello")                      # to channel 7 of this machine
    kxcall.send(7, "hi", host="alpha")            # to channel 7 of machine alpha
    print(kxcall.send_confirmed(7, "hello"))      # waits for the receiver's confirmation

    with kxcall.Channel(7) as channel:            # opens channel 7 with a window of its own
        for message in channel:                   # blocks; Ctrl-C ends the loop
            print(message.time, message.ip, message.host, message.data)

    async for message in channel.messages():      # the same in asyncio
        ...

A failed call raises KXError, an OSError whose errno is the library's cause
(errno.EINVAL, errno.ENOENT ...; 0 where the library gave none).

Pure Python over ctypes: the libraries are loaded by their SONAMEs
(libkxcall.so.1, libkxwin.so.1), or from KXCALL_LIBRARY_DIR when it is set.
"""

import asyncio
import ctypes
import os
import select
import time as _time
from dataclasses import dataclass
from types import TracebackType
from typing import AsyncIterator, Callable, Iterator, List, Optional, Type, Union

__all__ = ["Channel", "KXError", "Message", "send", "send_confirmed", "LOCAL_MAX", "REMOTE_MAX"]
__version__ = "1.0.0"

LOCAL_MAX = 60000  # bytes to a channel of this machine
REMOTE_MAX = 320  # bytes to another machine

_INFO_TIME, _INFO_IP, _INFO_HOST = 9, 16, 41
_INFO_SIZE = _INFO_TIME + _INFO_IP + _INFO_HOST


class KXError(OSError):
    """A call of the library failed.

    errno is the cause the library gave (errno.EINVAL for a bad argument,
    errno.ENOENT where nobody has the channel open ...; 0 where it gave none),
    strerror its text, and str() says what was being done as well.
    """

    def __init__(self, errno: int, action: str) -> None:
        super().__init__(errno, os.strerror(errno) if errno else "the library gave no cause")
        self.action = action

    def __str__(self) -> str:
        return f"{self.action}: {self.strerror}"


def _load(soname: str) -> ctypes.CDLL:
    directory = os.environ.get("KXCALL_LIBRARY_DIR")
    # use_errno: ctypes keeps the errno each call leaves, for KXError.
    return ctypes.CDLL(os.path.join(directory, soname) if directory else soname, use_errno=True)


def _call(function: Callable[..., int], *arguments: object) -> int:
    """Calls a library function with errno cleared, so that the errno read after
    a failure (_failure) is the one this call left."""
    ctypes.set_errno(0)
    return function(*arguments)


def _failure(action: str) -> KXError:
    """The error of the call that has just failed in this thread."""
    return KXError(ctypes.get_errno(), action)


_kx = _load("libkxcall.so.1")
_win = _load("libkxwin.so.1")

_i32, _p = ctypes.c_int32, ctypes.c_char_p
for _name, _args in {
    "KXInit": [_i32, _i32, _i32],
    "KXEnd": [_i32],
    "KXSendData": [_p, _i32, ctypes.c_void_p, _i32],
    "KXSendDataSync": [_p, _i32, ctypes.c_void_p, _i32, _i32],
    "KXConvID": [_i32, _i32],
    "KXRecvDataInfo": [_i32, ctypes.c_void_p, _i32, _p, ctypes.c_void_p],
}.items():
    getattr(_kx, _name).argtypes, getattr(_kx, _name).restype = _args, _i32
for _name, _args in {
    "KXWinCreate": [_p],
    "KXWinDestroy": [_i32],
    "KXWinDescriptor": [_i32],
    "KXWinTakeNotification": [_i32, ctypes.POINTER(_i32), ctypes.POINTER(_i32)],
}.items():
    getattr(_win, _name).argtypes, getattr(_win, _name).restype = _args, _i32


@dataclass(frozen=True)
class Message:
    """One message with its sender record."""

    data: bytes
    time: str  # send time, hh:mm:ss
    ip: str  # the sender's IPv4 address
    host: str  # the sender's host name


def _body(data: Union[bytes, str], host: Optional[str]) -> bytes:
    body = data.encode() if isinstance(data, str) else bytes(data)
    limit = REMOTE_MAX if host else LOCAL_MAX
    if len(body) > limit:
        raise ValueError(f"at most {limit} bytes go to {'another machine' if host else 'this machine'}")
    if not body:
        raise ValueError("an empty message cannot be sent")
    return body


def _channel(channel: int) -> int:
    if not 1 <= channel <= 255:
        raise ValueError(f"channel {channel} is not from 1 to 255")
    return channel


def send(channel: int, data: Union[bytes, str], host: Optional[str] = None) -> None:
    """Sends data to a channel of this machine, or of host (name or IPv4 text)."""
    body = _body(data, host)
    if _call(_kx.KXSendData, host.encode() if host else None, _channel(channel), body, len(body)) != 0:
        raise _failure(f"cannot send to channel {channel} {_where(host)}")


def _where(host: Optional[str]) -> str:
    return f"on {host}" if host else "on this machine"


def send_confirmed(channel: int, data: Union[bytes, str], host: Optional[str] = None,
                   confirm_channel: Optional[int] = None, timeout: float = 10.0) -> Message:
    """Sends data asking for a delivery confirmation and waits for it.

    The confirmation arrives on confirm_channel of this machine, which is opened
    for the wait; None picks the highest free channel. Returns the confirmation's
    sender record; raises TimeoutError when none came in time.
    """
    body = _body(data, host)
    candidates = [_channel(confirm_channel)] if confirm_channel else range(255, 0, -1)
    last: Optional[KXError] = None
    for candidate in candidates:
        if candidate == channel and not host:
            continue  # the message itself would be taken for the confirmation
        try:
            opened = Channel(candidate).open()
        except KXError as error:
            if confirm_channel:
                raise
            last = error
            continue
        with opened:
            if _call(_kx.KXSendDataSync, host.encode() if host else None, _channel(channel), body,
                     len(body), candidate) != 0:
                raise _failure(f"cannot send to channel {channel} {_where(host)}")
            confirmation = opened.receive(timeout)
            if confirmation is None:
                raise TimeoutError(f"no confirmation within {timeout} s")
            return confirmation
    raise KXError(last.errno if last else 0, "no channel of this machine is free for the confirmation")


class _Reader:
    """One messages() generator: its loop, and the event that wakes it."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.ready = asyncio.Event()
        self.active = True


class Channel:
    """A channel of this machine opened with a window of its own.

    Use it as a context manager; iterate over it for messages (blocking), call
    receive(timeout) for one, or use messages() in asyncio. Messages whose
    sender asked for a confirmation are confirmed as they are read. A read that
    fails raises KXError: errno.ESRCH when the channel's relay has gone (close
    the channel and open it again).
    """

    def __init__(self, channel: int, interval: int = 100) -> None:
        self.channel = _channel(channel)
        self.interval = interval
        self._window = 0
        self._readers: List[_Reader] = []
        self._buffer = ctypes.create_string_buffer(LOCAL_MAX)
        self._info = ctypes.create_string_buffer(_INFO_SIZE)

    def open(self) -> "Channel":
        """Opens the channel (again, after close()); returns the channel."""
        if self._window:
            return self
        title = f"python kxcall {self.channel}/{os.getpid()}".encode()
        self._window = _call(_win.KXWinCreate, title)
        if not self._window:
            raise _failure("no window could be created")
        if _call(_kx.KXInit, self.channel, self._window, self.interval) != 0:
            error = _failure(f"channel {self.channel} cannot be opened")
            _win.KXWinDestroy(self._window)
            self._window = 0
            raise error
        return self

    def close(self) -> None:
        """Closes the channel, which ends its relay. A messages() reader of the
        channel ends its iteration; call close() from the reader's loop thread."""
        if self._window:
            # Before the descriptor closes: no loop may go on watching a number
            # that the next descriptor opened can get.
            for reader in list(self._readers):
                self._stop(reader)
            _kx.KXEnd(self.channel)
            _win.KXWinDestroy(self._window)
            self._window = 0

    def __enter__(self) -> "Channel":
        return self.open()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def fileno(self) -> int:
        """The window's descriptor: readable while a notification waits; -1 when
        the channel is closed."""
        return _win.KXWinDescriptor(self._window)

    def _take(self) -> Optional[Message]:
        x, y = _i32(), _i32()
        while _win.KXWinTakeNotification(self._window, ctypes.byref(x), ctypes.byref(y)) == 1:
            if _kx.KXConvID(x.value, y.value) != self.channel:
                continue
            length = _call(_kx.KXRecvDataInfo, self.channel, self._buffer, LOCAL_MAX, b" ", self._info)
            if length < 0:
                raise _failure(f"cannot read from channel {self.channel}")
            if length > 0:
                info = self._info.raw
                text = lambda a, b: info[a:b].rstrip(b" ").decode(errors="replace")
                return Message(self._buffer.raw[:length], text(0, _INFO_TIME),
                               text(_INFO_TIME, _INFO_TIME + _INFO_IP),
                               text(_INFO_TIME + _INFO_IP, _INFO_SIZE))
        return None

    def receive(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next message, or None when none came within timeout seconds."""
        deadline = None if timeout is None else _time.monotonic() + timeout
        while True:
            message = self._take()
            if message is not None:
                return message
            left = None if deadline is None else max(0.0, deadline - _time.monotonic())
            if left == 0.0:
                return None
            select.select([self.fileno()], [], [], left)

    def __iter__(self) -> Iterator[Message]:
        while True:
            message = self.receive()
            if message is not None:
                yield message

    async def messages(self) -> AsyncIterator[Message]:
        """The channel's messages as they come, in the running asyncio loop.

        The iteration ends when the channel is closed (from another task, say);
        a break out of it or the cancellation of its task leaves the channel
        open for the next reader.
        """
        if not self._window:
            raise ValueError(f"channel {self.channel} is not open")
        reader = _Reader(asyncio.get_running_loop())
        self._start(reader)
        try:
            while reader.active:
                message = self._take()
                if message is not None:
                    yield message
                    continue
                reader.ready.clear()
                await reader.ready.wait()
        finally:
            self._stop(reader)

    # A generator left by a break is closed only later, when the next one may
    # already read: the readers of one loop share the loop's watch on the
    # descriptor, which goes with the last of them.
    def _start(self, reader: _Reader) -> None:
        if not any(other.loop is reader.loop for other in self._readers):
            reader.loop.add_reader(self.fileno(), self._wake, reader.loop)
        self._readers.append(reader)

    def _wake(self, loop: asyncio.AbstractEventLoop) -> None:
        for reader in self._readers:
            if reader.loop is loop:
                reader.ready.set()

    def _stop(self, reader: _Reader) -> None:
        if not reader.active:
            return
        reader.active = False
        reader.ready.set()
        self._readers.remove(reader)
        if not any(other.loop is reader.loop for other in self._readers):
            reader.loop.remove_reader(self.fileno())
