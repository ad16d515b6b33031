# SPDX-License-Identifier: MIT
"""The Python package against the kxcall client: receiving in a plain loop
and in asyncio, the ends of an asyncio reader, sending with and without a
confirmation."""

import asyncio
import errno
import os
import subprocess
import unittest

import kxcall

KXCALL = os.environ["KXCALL_PROGRAM"]
RECEIVE_CHANNEL, SEND_CHANNEL = 230, 231
ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}


def run_kxcall(*arguments):
    return subprocess.Popen([KXCALL, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=ENV)


class Receiving(unittest.TestCase):
    def test_plain_loop_receives_and_confirms(self):
        with kxcall.Channel(RECEIVE_CHANNEL, interval=10) as channel:
            sender = run_kxcall("send", "--confirm", "auto", str(RECEIVE_CHANNEL), "from the client")
            message = channel.receive(timeout=10)
            out, err = sender.communicate(timeout=15)
        self.assertIsNotNone(message)
        self.assertEqual(message.data, b"from the client")
        self.assertRegex(message.time, r"^\d\d:\d\d:\d\d$")
        self.assertTrue(message.ip and message.host)
        self.assertEqual(sender.returncode, 0, err)
        self.assertTrue(out.startswith("confirmed by "), out)

    def test_asyncio_reader_receives(self):
        async def first_two(channel):
            got = []
            async for message in channel.messages():
                got.append(message.data)
                if len(got) == 2:
                    return got

        with kxcall.Channel(RECEIVE_CHANNEL, interval=10) as channel:
            for text in ("one", "two"):
                self.assertEqual(subprocess.run([KXCALL, "send", str(RECEIVE_CHANNEL), text], env=ENV,
                                                timeout=10).returncode, 0)
            got = asyncio.run(asyncio.wait_for(first_two(channel), 10))
        self.assertEqual(got, [b"one", b"two"])

    def test_a_channel_open_elsewhere_cannot_be_opened(self):
        with kxcall.Channel(RECEIVE_CHANNEL):
            with self.assertRaises(kxcall.KXError) as raised:
                kxcall.Channel(RECEIVE_CHANNEL).open()
        self.assertEqual(raised.exception.errno, errno.EEXIST)


def send_from_client(channel, text):
    return subprocess.run([KXCALL, "send", str(channel), text], env=ENV, timeout=10).returncode


def run_noting_loop_errors(main):
    """Runs main() in a new event loop; its result and whatever the loop reported
    to its exception handler meanwhile ("Task exception was never retrieved",
    errors of asynchronous generators closed at shutdown)."""
    errors = []

    async def noted():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: errors.append(context))
        return await asyncio.wait_for(main(), 20)

    return asyncio.run(noted()), errors


class AsyncioReaderEnds(unittest.TestCase):
    """A reader's iteration ends without leaving an error behind, whichever way
    it ends, and leaves the channel as it should: open after a break or a
    cancellation, closed after close()."""

    def test_break_inside_the_with_block(self):
        async def main():
            with kxcall.Channel(RECEIVE_CHANNEL, interval=10) as channel:
                self.assertEqual(send_from_client(RECEIVE_CHANNEL, "one"), 0)
                async for message in channel.messages():
                    break
                # Still open: another reader takes the next message.
                self.assertEqual(send_from_client(RECEIVE_CHANNEL, "two"), 0)
                async for later in channel.messages():
                    return message.data, later.data

        got, errors = run_noting_loop_errors(main)
        self.assertEqual(got, (b"one", b"two"))
        self.assertEqual(errors, [])

    def test_cancellation_of_the_reading_task(self):
        # Cancelled while the generator waits for a message, or while the loop
        # body handles one (the generator then stays suspended until it is
        # collected, after the next reader has started).
        for cancelled_while in ("waiting", "handling"):
            async def main():
                with kxcall.Channel(RECEIVE_CHANNEL, interval=10) as channel:
                    first, never = asyncio.Event(), asyncio.Event()

                    async def read():
                        async for _ in channel.messages():
                            first.set()
                            if cancelled_while == "handling":
                                await never.wait()

                    task = asyncio.create_task(read())
                    self.assertEqual(send_from_client(RECEIVE_CHANNEL, "one"), 0)
                    await first.wait()
                    await asyncio.sleep(0)  # the task goes on to where it waits
                    task.cancel()
                    with self.assertRaises(asyncio.CancelledError):
                        await task
                    self.assertEqual(send_from_client(RECEIVE_CHANNEL, "two"), 0)
                    async for message in channel.messages():
                        return message.data

            with self.subTest(cancelled_while=cancelled_while):
                got, errors = run_noting_loop_errors(main)
                self.assertEqual(got, b"two")
                self.assertEqual(errors, [])

    def test_close_from_another_task_ends_the_iteration(self):
        async def main():
            channel = kxcall.Channel(RECEIVE_CHANNEL, interval=10).open()
            first = asyncio.Event()

            async def read():
                got = []
                async for message in channel.messages():
                    got.append(message.data)
                    first.set()
                return got

            task = asyncio.create_task(read())
            self.assertEqual(send_from_client(RECEIVE_CHANNEL, "one"), 0)
            await first.wait()
            channel.close()
            return await task, channel.fileno()

        (got, descriptor), errors = run_noting_loop_errors(main)
        self.assertEqual(got, [b"one"])
        self.assertEqual(descriptor, -1)
        self.assertEqual(errors, [])
        # The channel is free again for anyone.
        with kxcall.Channel(RECEIVE_CHANNEL):
            pass


class Sending(unittest.TestCase):
    def setUp(self):
        self.listener = run_kxcall("listen", "--interval", "10", str(SEND_CHANNEL))
        self.assertEqual(self.listener.stderr.readline().strip(),
                         f"kxcall: listening on channel {SEND_CHANNEL}")

    def tearDown(self):
        self.listener.terminate()
        self.listener.communicate(timeout=10)

    def test_send_and_send_confirmed_reach_the_listener(self):
        kxcall.send(SEND_CHANNEL, "plain")
        confirmation = kxcall.send_confirmed(SEND_CHANNEL, b"confirmed", timeout=10)
        self.assertTrue(confirmation.host)
        self.assertTrue(self.listener.stdout.readline().rstrip("\n").endswith(" 5 plain"))
        self.assertTrue(self.listener.stdout.readline().rstrip("\n").endswith(" 9 confirmed"))

    def test_refusals(self):
        for call in (lambda: kxcall.send(0, "x"), lambda: kxcall.send(SEND_CHANNEL, ""),
                     lambda: kxcall.send(SEND_CHANNEL, "x" * 321, host="127.0.0.1"),
                     lambda: kxcall.send_confirmed(SEND_CHANNEL, "x", confirm_channel=SEND_CHANNEL)):
            with self.assertRaises((ValueError, kxcall.KXError)):
                call()
        with self.assertRaises(kxcall.KXError):
            kxcall.send(SEND_CHANNEL - 2, "nobody listens")

    def test_failures_carry_the_library_cause(self):
        cases = [
            ("nobody has the channel open", lambda: kxcall.send(SEND_CHANNEL - 2, "x"), errno.ENOENT),
            ("a host name too long for the library", lambda: kxcall.send(SEND_CHANNEL, "x", host="h" * 200),
             errno.EINVAL),
            ("the channel open in another process", lambda: kxcall.Channel(SEND_CHANNEL).open(), errno.EADDRINUSE),
            ("the same with a confirmation channel asked for",
             lambda: kxcall.send_confirmed(SEND_CHANNEL - 2, "x", confirm_channel=SEND_CHANNEL), errno.EADDRINUSE),
        ]
        for name, call, cause in cases:
            with self.subTest(name):
                with self.assertRaises(kxcall.KXError) as raised:
                    call()
                error = raised.exception
                self.assertIsInstance(error, OSError)
                self.assertEqual(errno.errorcode.get(error.errno), errno.errorcode[cause])
                self.assertEqual(error.strerror, os.strerror(cause))
                self.assertTrue(str(error).endswith(": " + os.strerror(cause)), str(error))


if __name__ == "__main__":
    unittest.main(verbosity=2)
