#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Forwards what comes to a channel of this machine to another channel, here
or on another machine, and says who confirmed each message, in one asyncio
loop: the loop goes on reading while a forward waits for its confirmation.

    python3 forward.py 7 9                 # channel 7 of this machine to channel 9 here
    python3 forward.py 7 9 --host alpha    # ... to channel 9 of alpha
    python3 forward.py 7 9 --count 1       # ends after the first message
"""

import argparse
import asyncio
import sys
from typing import List, Optional

import kxcall
import kxcall.aio


async def forward(message: kxcall.Message, target: int, host: Optional[str], timeout: float) -> None:
    try:
        confirmation = await kxcall.aio.send_confirmed(target, message.data, host=host, timeout=timeout)
    except (kxcall.KXError, TimeoutError) as error:
        print(f"{len(message.data)} bytes from {message.host}: not forwarded: {error}", file=sys.stderr)
        return
    print(f"{len(message.data)} bytes from {message.host} ({message.ip}) at {message.time}:"
          f" read by {confirmation.host} ({confirmation.ip or 'address unknown'}) at {confirmation.time}",
          flush=True)


async def main(arguments: List[str]) -> int:
    parser = argparse.ArgumentParser(description="Forwards the messages of one channel to another.")
    parser.add_argument("channel", type=int, help="the channel of this machine to read (1 to 255)")
    parser.add_argument("target", type=int, help="the channel to forward to (1 to 255)")
    parser.add_argument("--host", help="the target's machine (default: this machine)")
    parser.add_argument("--count", type=int, help="end after this many messages")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for each confirmation")
    options = parser.parse_args(arguments)
    forwards: "set[asyncio.Task[None]]" = set()
    try:
        with kxcall.Channel(options.channel, interval=10) as channel:
            print(f"forwarding channel {options.channel} to channel {options.target}"
                  f" {'on ' + options.host if options.host else 'of this machine'}", file=sys.stderr, flush=True)
            received = 0
            async for message in channel.messages():
                task = asyncio.create_task(forward(message, options.target, options.host, options.timeout))
                forwards.add(task)
                task.add_done_callback(forwards.discard)
                received += 1
                if received == options.count:
                    break
            await asyncio.gather(*forwards)
    except (kxcall.KXError, ValueError, TypeError) as error:
        print(f"forward.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main(sys.argv[1:])))
    except KeyboardInterrupt:
        sys.exit(130)
