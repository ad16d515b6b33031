# SPDX-License-Identifier: MIT
"""Sends that never block the asyncio event loop.

    import kxcall.aio
    await kxcall.aio.send(7, b"hello")
    confirmation = await kxcall.aio.send_confirmed(7, "hello", timeout=5)
    print(confirmation.host, confirmation.ip, confirmation.time)

The same arguments, checks, results and errors as kxcall.send and
kxcall.send_confirmed (bad arguments raise at the await, before anything is
sent). The library's calls that may wait (a send waits up to about 2 s for a
channel nobody serves, opening the confirmation channel up to 5 s for its relay)
run in a small thread pool of this module, which the library allows: its sends
run in parallel from any number of threads. The wait for a confirmation is a
watch of the channel's descriptor in the running loop.

Cancellation: a send that the library has not started yet is dropped; one that
has started cannot be called back and may still be delivered. The confirmation
channel of a cancelled send_confirmed is closed before the cancellation
reaches the caller (when the cancellation comes while that channel is still
being opened, it is closed as soon as it is open).
"""

import asyncio
import concurrent.futures
import os
import threading
from typing import Callable, Optional, TypeVar

from . import Body, Channel, Confirmation, Host, _confirmation, _ConfirmedSend, _Send

__all__ = ["send", "send_confirmed", "WORKERS"]

WORKERS = 4  # threads of the pool that runs the library's calls
_T = TypeVar("_T")
_pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
_pool_lock = threading.Lock()


def _executor() -> concurrent.futures.ThreadPoolExecutor:
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS,
                                                          thread_name_prefix="kxcall")
        return _pool


def _forget_pool() -> None:
    # A forked child has none of the parent's threads: it makes a pool of its own.
    global _pool, _pool_lock
    _pool, _pool_lock = None, threading.Lock()


os.register_at_fork(after_in_child=_forget_pool)


async def _off_loop(function: Callable[[], _T]) -> _T:
    """function's result, called in the pool. Cancelling the awaiting task drops
    the call when it has not started yet."""
    return await asyncio.wrap_future(_executor().submit(function))


async def send(channel: int, data: Body, host: Optional[Host] = None) -> None:
    """kxcall.send, awaitable: the event loop goes on while the library waits."""
    request = _Send(channel, data, host)
    await _off_loop(request.deliver)


async def send_confirmed(channel: int, data: Body, host: Optional[Host] = None,
                         confirm_channel: Optional[int] = None, timeout: float = 10.0) -> Confirmation:
    """kxcall.send_confirmed, awaitable: sends data asking for a delivery
    confirmation and waits for it without blocking the loop. Raises TimeoutError
    when none came within timeout seconds."""
    request = _ConfirmedSend(channel, data, host, confirm_channel, timeout)
    opening = _executor().submit(request.open_channel)
    try:
        # Shielded: an open that has started must be seen to its end, to close it.
        opened = await asyncio.shield(asyncio.wrap_future(opening))
    except asyncio.CancelledError:
        opening.add_done_callback(_close_once_open)
        raise
    try:
        await _off_loop(lambda: request.deliver(opened.channel))
        try:
            return await asyncio.wait_for(_confirmation_on(opened), request.timeout)
        except asyncio.TimeoutError:  # not yet the built-in TimeoutError before Python 3.11
            raise request.timed_out() from None
    finally:
        opened._detach()
        # Waited for, even by a cancelled task, so that the channel is free once
        # the call has returned; a second cancellation leaves it to the pool.
        await asyncio.shield(asyncio.wrap_future(_executor().submit(opened._release)))


async def _confirmation_on(opened: Channel) -> Confirmation:
    """The first confirmation on the opened channel; anything else is dropped."""
    loop = asyncio.get_running_loop()
    ready = asyncio.Event()
    descriptor = opened.fileno()
    loop.add_reader(descriptor, ready.set)
    try:
        while True:
            message = opened._take()
            if message is None:
                ready.clear()
                await ready.wait()
                continue
            confirmation = _confirmation(message)
            if confirmation is not None:
                return confirmation
    finally:
        loop.remove_reader(descriptor)


def _close_once_open(opening: "concurrent.futures.Future[Channel]") -> None:
    if opening.cancelled() or opening.exception() is not None:
        return
    opened = opening.result()
    try:
        _executor().submit(opened._release)
    except RuntimeError:  # the pool has shut down: the interpreter is exiting
        opened._release()
