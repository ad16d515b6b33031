# SPDX-License-Identifier: MIT
"""Numbered message channels between applications, over libkxcall and libkxwin.

    import kxcall
    kxcall.send(7, b"hello")                      # to channel 7 of this machine
    kxcall.send(7, "hi", host="alpha")            # to channel 7 of machine alpha
    print(kxcall.send_confirmed(7, "hello").host) # waits for the receiver's confirmation

    with kxcall.Channel(7) as channel:            # opens channel 7 with a window of its own
        for message in channel:                   # blocks; Ctrl-C ends the loop
            print(message.time, message.ip, message.host, message.data)

    async for message in channel.messages():      # the same in asyncio
        ...

    import kxcall.aio                             # sends that never block the event loop
    await kxcall.aio.send(7, b"hello")
    confirmation = await kxcall.aio.send_confirmed(7, b"hello")

A body is bytes-like (bytes, bytearray, memoryview ...) or str, which is sent in
the encoding of the user's locale (UTF-8 in the C locale), as every text of the
facility crosses the library; a host is str (encoded the same way) or bytes.
Arguments of the wrong type raise TypeError (a bool is no channel), values
outside what the library takes raise ValueError, before anything is sent.

A failed call raises KXError, an OSError whose errno is the library's cause
(errno.EINVAL, errno.ENOENT ...; 0 where the library gave none).

Pure Python over ctypes: the libraries are loaded by their SONAMEs
(libkxcall.so.1, libkxwin.so.1), or from KXCALL_LIBRARY_DIR when it is set.
"""

import asyncio
import codecs
import ctypes
import errno as _errno
import locale
import math
import operator
import os
import selectors
import struct
import time as _time
from dataclasses import dataclass, field
from types import TracebackType
from typing import AsyncIterator, Callable, Iterator, List, Optional, Tuple, Type, Union

from ._version import __version__

__all__ = ["Channel", "Confirmation", "KXError", "Message", "send", "send_confirmed",
           "text_encoding", "LOCAL_MAX", "REMOTE_MAX", "CHANNEL_MIN", "CHANNEL_MAX",
           "INTERVAL_MAX"]

LOCAL_MAX = 60000  # bytes to a channel of this machine
REMOTE_MAX = 320  # bytes to another machine
CHANNEL_MIN, CHANNEL_MAX = 1, 255  # the channel IDs there are
INTERVAL_MAX = 2**31 - 1  # the relay's check interval is a 32-bit signed number of ms
_HOST_MAX = 107  # bytes of a host name the library takes

_INFO_TIME, _INFO_IP, _INFO_HOST = 9, 16, 41
_INFO_SIZE = _INFO_TIME + _INFO_IP + _INFO_HOST

# The envelope in front of every message (docs/library.md, "The envelope"): a
# confirmation's body is the receiver's own envelope. (offset, width)
_ENVELOPE_TIME, _ENVELOPE_IP, _ENVELOPE_HOST = (0, 9), (9, 16), (25, 40)
_ENVELOPE_CONFIRM_CHANNEL, _ENVELOPE_OS_KIND = (68, 4), (72, 4)
_ENVELOPE_SIZE = 76

Body = Union[bytes, bytearray, memoryview, str]
"""What send() takes as a message: any bytes-like object, or str."""
Host = Union[str, bytes]
"""A host name or dotted IPv4 address."""


class KXError(OSError):
    """A call of the library failed.

    errno is the cause the library gave (errno.EINVAL for a bad argument,
    errno.ENOENT where nobody has the channel open, errno.EBADF for a channel
    that is not open ...; 0 where it gave none), strerror its text, and str()
    says what was being done as well.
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
    return int(function(*arguments))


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
    "KXWinRecvVerified": [_i32],
}.items():
    getattr(_win, _name).argtypes, getattr(_win, _name).restype = _args, _i32


@dataclass(frozen=True)
class Message:
    """One message with its sender record."""

    data: bytes
    time: str  # send time, hh:mm:ss
    ip: str  # the sender's IPv4 address
    host: str  # the sender's host name
    # True when this machine's keyed mailslot service delivered the message with
    # a tag that verified (docs/mailslots.md, "Keyed LANs"): only then do ip and
    # host say where it came from. Never for a local sender, nor on an unkeyed LAN.
    verified: bool = False


@dataclass(frozen=True)
class Confirmation:
    """A receiver's confirmation that it has read a message: the receiver's own
    envelope of the moment it read it.

    Nothing in it names the message it confirms: with several confirmed
    messages outstanding on one confirmation channel, confirmations say how
    many were read, not which. Like every sender record it is what the other
    side wrote, unchecked.
    """

    time: str  # the receiver's local time when it read the message, hh:mm:ss
    ip: str  # the receiver's IPv4 address; "" when the receiver could not look its own up
    host: str  # the receiver's host name
    # The receiver's OsKind as of its own last confirmed send: 0 before any, else
    # 1, or 2 where its OS variable holds "NT" (which picks how it is confirmed to).
    os_kind: int
    envelope: bytes = field(repr=False)  # the confirmation's body as it came, 76 bytes

    @property
    def data(self) -> bytes:
        """The raw envelope (the body of the confirmation message), as
        send_confirmed() returned it before: prefer the parsed fields."""
        return self.envelope


def text_encoding() -> str:
    """The encoding in which str bodies and hosts are sent and sender records
    read: the user's locale's (Python's UTF-8 mode makes it UTF-8), with the C
    locale's ASCII counting as UTF-8, as it does everywhere in the facility."""
    name = codecs.lookup(locale.getpreferredencoding(False)).name
    return "utf-8" if name == "ascii" else name


def _integer(value: object, what: str) -> int:
    # A bool is an int to Python, but True is no channel 1.
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an int, not {type(value).__name__}") from None


def _channel(value: object, what: str = "channel") -> int:
    channel = _integer(value, what)
    if not CHANNEL_MIN <= channel <= CHANNEL_MAX:
        raise ValueError(f"{what} {channel} is not from {CHANNEL_MIN} to {CHANNEL_MAX}")
    return channel


def _interval(value: object) -> int:
    interval = _integer(value, "interval")
    if not 0 <= interval <= INTERVAL_MAX:
        raise ValueError(f"interval {interval} is not from 0 to {INTERVAL_MAX} ms (0 counts as 10 ms)")
    return interval


def _seconds(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"{what} {value} is not a number of seconds from 0 up")
    return seconds


def _host(host: object) -> Optional[bytes]:
    """The host as the library takes it; None (and "", as before) for this machine."""
    if host is None:
        return None
    if isinstance(host, str):
        encoded = host.encode(text_encoding())
    elif isinstance(host, bytes):
        encoded = host
    else:
        raise TypeError(f"host must be str, bytes or None, not {type(host).__name__}")
    if b"\0" in encoded:
        raise ValueError("host must not contain a NUL character")
    return encoded or None


def _body(data: object, host: Optional[bytes]) -> bytes:
    if isinstance(data, str):
        body = data.encode(text_encoding())
    elif _is_buffer(data):
        with memoryview(data) as view:  # type: ignore[arg-type]
            body = view.tobytes()
    else:
        # bytes(5) would be five zero bytes and bytes([65, 66]) b"AB": neither is a message.
        raise TypeError(f"data must be bytes-like or str, not {type(data).__name__}")
    limit = REMOTE_MAX if host else LOCAL_MAX
    if len(body) > limit:
        raise ValueError(f"at most {limit} bytes go to {'another machine' if host else 'this machine'}")
    if not body:
        raise ValueError("an empty message cannot be sent")
    return body


def _is_buffer(data: object) -> bool:
    try:
        memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


def _where(host: Optional[bytes]) -> str:
    return f"on {host.decode(text_encoding(), errors='replace')}" if host else "on this machine"


class _Send:
    """A send whose arguments have been checked: deliver() makes the library
    call, in whichever thread runs it (the errno read stays that thread's)."""

    def __init__(self, channel: object, data: object, host: object) -> None:
        self.channel = _channel(channel)
        self.host = _host(host)
        self.body = _body(data, self.host)

    def deliver(self, confirm_channel: Optional[int] = None) -> None:
        if confirm_channel is None:
            result = _call(_kx.KXSendData, self.host, self.channel, self.body, len(self.body))
        else:
            result = _call(_kx.KXSendDataSync, self.host, self.channel, self.body, len(self.body),
                           confirm_channel)
        if result != 0:
            raise _failure(f"cannot send to channel {self.channel} {_where(self.host)}")


class _ConfirmedSend(_Send):
    def __init__(self, channel: object, data: object, host: object, confirm_channel: object,
                 timeout: object) -> None:
        super().__init__(channel, data, host)
        self.confirm_channel = None if confirm_channel is None else _channel(confirm_channel,
                                                                             "confirm_channel")
        if self.confirm_channel == self.channel and not self.host:
            raise ValueError(f"channel {self.channel} of this machine cannot be its own confirmation"
                             " channel: the message itself would be taken for the confirmation")
        self.timeout = _seconds(timeout, "timeout")

    def open_channel(self) -> "Channel":
        """Opens the confirmation channel: the one asked for, else the highest free one."""
        if self.confirm_channel is not None:
            return Channel(self.confirm_channel).open()
        last: Optional[KXError] = None
        for candidate in range(CHANNEL_MAX, CHANNEL_MIN - 1, -1):
            if candidate == self.channel and not self.host:
                continue  # the message itself would be taken for the confirmation
            try:
                return Channel(candidate).open()
            except KXError as error:
                last = error
        raise KXError(last.errno if last else 0, "no channel of this machine is free for the confirmation")

    def timed_out(self) -> TimeoutError:
        return TimeoutError(f"no confirmation from channel {self.channel} {_where(self.host)}"
                            f" within {self.timeout:g} s")


def _confirmation(message: Message) -> Optional[Confirmation]:
    """The confirmation that message is; None for anything else that came to
    the confirmation channel (anybody may send to it)."""
    envelope = message.data
    if len(envelope) != _ENVELOPE_SIZE:
        return None
    encoding = text_encoding()

    def number(place: Tuple[int, int]) -> int:
        return int(struct.unpack_from("<i", envelope, place[0])[0])

    def text(place: Tuple[int, int]) -> str:
        return envelope[place[0]:place[0] + place[1]].split(b"\0", 1)[0].decode(encoding, errors="replace")

    if number(_ENVELOPE_CONFIRM_CHANNEL) != -1:
        return None
    # A host name of 40 characters or more leaves the envelope's field empty;
    # the sender record of the message holds up to 41.
    return Confirmation(time=text(_ENVELOPE_TIME) or message.time, ip=text(_ENVELOPE_IP),
                        host=text(_ENVELOPE_HOST) or message.host,
                        os_kind=number(_ENVELOPE_OS_KIND), envelope=envelope)


def send(channel: int, data: Body, host: Optional[Host] = None) -> None:
    """Sends data to a channel of this machine, or of host (name or IPv4 text).

    Blocks while the channel's inbox does not open: a channel nobody has open
    fails after about 2 s (KXError, errno.ENOENT). kxcall.aio.send does the same
    without blocking an event loop.
    """
    _Send(channel, data, host).deliver()


def send_confirmed(channel: int, data: Body, host: Optional[Host] = None,
                   confirm_channel: Optional[int] = None, timeout: float = 10.0) -> Confirmation:
    """Sends data asking for a delivery confirmation and waits for it.

    The confirmation arrives on confirm_channel of this machine, which is opened
    for the wait; None picks the highest free channel. Returns the confirmation;
    raises TimeoutError when none came within timeout seconds. Messages on the
    confirmation channel that are no confirmation are dropped.
    """
    request = _ConfirmedSend(channel, data, host, confirm_channel, timeout)
    with request.open_channel() as opened:
        request.deliver(opened.channel)
        deadline = _time.monotonic() + request.timeout
        while True:
            message = opened.receive(max(0.0, deadline - _time.monotonic()))
            if message is None:
                raise request.timed_out()
            confirmation = _confirmation(message)
            if confirmation is not None:
                return confirmation


# poll(2) (and epoll) take any descriptor number; select(2) stops at 1023.
_Selector: Type[selectors.BaseSelector] = getattr(selectors, "PollSelector", selectors.DefaultSelector)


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
    fails raises KXError: errno.EBADF when the channel is not open,
    errno.ESRCH when the channel's relay has gone (close the channel and open
    it again).

    interval is the relay's check interval in ms, 0 to INTERVAL_MAX (0 counts
    as 10 ms).
    """

    def __init__(self, channel: int, interval: int = 100) -> None:
        self.channel = _channel(channel)
        self.interval = _interval(interval)
        self._window = 0
        self._readers: List[_Reader] = []
        self._buffer = ctypes.create_string_buffer(LOCAL_MAX)
        self._info = ctypes.create_string_buffer(_INFO_SIZE)

    def open(self) -> "Channel":
        """Opens the channel (again, after close()); returns the channel."""
        if self._window:
            return self
        title = f"python kxcall {self.channel}/{os.getpid()}".encode()
        window = _call(_win.KXWinCreate, title)
        if not window:
            raise _failure("no window could be created")
        if _call(_kx.KXInit, self.channel, window, self.interval) != 0:
            error = _failure(f"channel {self.channel} cannot be opened")
            _win.KXWinDestroy(window)
            raise error
        self._window = window
        return self

    def close(self) -> None:
        """Closes the channel, which ends its relay. A messages() reader of the
        channel ends its iteration; call close() from the reader's loop thread."""
        self._detach()
        self._release()

    def _detach(self) -> None:
        # Before the descriptor closes: no loop may go on watching a number
        # that the next descriptor opened can get.
        for reader in list(self._readers):
            self._stop(reader)

    def _release(self) -> None:
        """The library's part of close(), which may wait (for the relay to end):
        in any thread, once no loop watches the descriptor."""
        if self._window:
            window, self._window = self._window, 0
            _kx.KXEnd(self.channel)
            _win.KXWinDestroy(window)

    def __enter__(self) -> "Channel":
        return self.open()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def fileno(self) -> int:
        """The window's descriptor: readable while a notification waits; -1 when
        the channel is closed."""
        return int(_win.KXWinDescriptor(self._window)) if self._window else -1

    def _check_open(self) -> None:
        if not self._window:
            raise KXError(_errno.EBADF, f"cannot read from channel {self.channel}: it is not open"
                                        " (open() it, or use the Channel in a with block)")

    def _take(self) -> Optional[Message]:
        self._check_open()
        x, y = _i32(), _i32()
        while _win.KXWinTakeNotification(self._window, ctypes.byref(x), ctypes.byref(y)) == 1:
            if _kx.KXConvID(x.value, y.value) != self.channel:
                continue
            length = _call(_kx.KXRecvDataInfo, self.channel, self._buffer, LOCAL_MAX, b" ", self._info)
            if length < 0:
                raise _failure(f"cannot read from channel {self.channel}")
            if length > 0:
                info, encoding = self._info.raw, text_encoding()

                def text(start: int, end: int) -> str:
                    return info[start:end].rstrip(b" ").decode(encoding, errors="replace")

                # The mark of the message this thread has just read on the channel.
                verified = _win.KXWinRecvVerified(self.channel) == 1
                return Message(self._buffer.raw[:length], text(0, _INFO_TIME),
                               text(_INFO_TIME, _INFO_TIME + _INFO_IP),
                               text(_INFO_TIME + _INFO_IP, _INFO_SIZE), verified)
        return None

    def receive(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next message, or None when none came within timeout seconds
        (None: wait as long as it takes)."""
        seconds = None if timeout is None else _seconds(timeout, "timeout")
        deadline = None if seconds is None else _time.monotonic() + seconds
        with _Selector() as selector:
            while True:
                message = self._take()
                if message is not None:
                    return message
                left = None if deadline is None else max(0.0, deadline - _time.monotonic())
                if left == 0.0:
                    return None
                # Registered for each wait: a signal handler may close the channel.
                descriptor = self.fileno()
                selector.register(descriptor, selectors.EVENT_READ)
                try:
                    selector.select(left)
                finally:
                    selector.unregister(descriptor)

    def __iter__(self) -> Iterator[Message]:
        while True:
            message = self.receive()
            if message is not None:
                yield message

    async def messages(self) -> AsyncIterator[Message]:
        """The channel's messages as they come, in the running asyncio loop.

        The iteration ends when the channel is closed (from another task, say);
        a break out of it or the cancellation of its task leaves the channel
        open for the next reader. Raises KXError (errno.EBADF) when the channel
        is not open.
        """
        self._check_open()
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
