# SPDX-License-Identifier: MIT
"""The Python package against the kxcall client: receiving in a plain loop
and in asyncio (on descriptors above select()'s 1023 too), the ends of an
asyncio reader, a channel never opened, sending with and without a
confirmation, blocking and awaitable, the arguments it refuses, and the
verified mark of received messages."""

import asyncio
import errno
import os
import re
import resource
import socket
import subprocess
import struct
import sys
import tempfile
import threading
import unittest

import kxcall
import kxcall.aio

KXCALL = os.environ["KXCALL_PROGRAM"]
RECEIVE_CHANNEL, SEND_CHANNEL = 230, 231
NOBODY_CHANNEL = 229  # nobody opens it: a send to it fails after the library's retries (2 s)
CONFIRM_CHANNEL = 228
VERIFIED_CHANNEL = 227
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



class HighDescriptors(unittest.TestCase):
    """With 1100 files open the channel's descriptor is above 1023, which
    select() cannot watch; receive() and messages() still wait on it."""

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 2048
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest(f"the hard limit of open files is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        files = [os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC) for _ in range(1100)]
        self.addCleanup(lambda: [os.close(descriptor) for descriptor in files])

    def test_receive_and_messages_on_a_descriptor_above_1023(self):
        with kxcall.Channel(RECEIVE_CHANNEL, interval=10) as channel:
            self.assertGreater(channel.fileno(), 1023)
            sender = run_kxcall("send", "--confirm", "auto", str(RECEIVE_CHANNEL), "high")
            message = channel.receive(timeout=10)
            out, err = sender.communicate(timeout=15)
            self.assertEqual(sender.returncode, 0, err)

            async def first():
                async for later in channel.messages():
                    return later

            self.assertEqual(send_from_client(RECEIVE_CHANNEL, "in asyncio"), 0)
            later = asyncio.run(asyncio.wait_for(first(), 10))
        self.assertEqual((message.data, later.data), (b"high", b"in asyncio"))


class NeverOpened(unittest.TestCase):
    def test_reading_a_channel_that_is_not_open_says_so(self):
        async def read(channel):
            async for _ in channel.messages():
                pass

        closed = kxcall.Channel(RECEIVE_CHANNEL)
        closed.open().close()
        for state, channel in (("never opened", kxcall.Channel(RECEIVE_CHANNEL)), ("closed", closed)):
            for way, call in (("receive", lambda: channel.receive(timeout=0)),
                              ("iteration", lambda: next(iter(channel))),
                              ("messages", lambda: asyncio.run(read(channel)))):
                with self.subTest(state=state, way=way):
                    with self.assertRaises(kxcall.KXError) as raised:
                        call()
                    self.assertEqual(raised.exception.errno, errno.EBADF)
                    self.assertIn(f"channel {RECEIVE_CHANNEL}: it is not open", str(raised.exception))
            self.assertEqual(channel.fileno(), -1)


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

    def assert_confirmation(self, confirmation):
        # The receiver is the listener of this machine.
        self.assertIsInstance(confirmation, kxcall.Confirmation)
        self.assertRegex(confirmation.time, r"^\d\d:\d\d:\d\d$")
        self.assertRegex(confirmation.ip, r"^(\d{1,3}\.){3}\d{1,3}$|^$")
        name = socket.gethostname()
        self.assertEqual(confirmation.host, name if len(name) < 40 else confirmation.host)
        self.assertTrue(confirmation.host)
        self.assertIn(confirmation.os_kind, (0, 1, 2))  # 0: the listener never sent a confirmed message
        self.assertEqual(len(confirmation.envelope), 76)
        self.assertNotIn("\0", confirmation.host + confirmation.ip + confirmation.time)
        self.assertEqual(confirmation.data, confirmation.envelope)

    def test_confirmations_are_parsed(self):
        self.assert_confirmation(kxcall.send_confirmed(SEND_CHANNEL, b"blocking", timeout=10))
        self.assert_confirmation(asyncio.run(kxcall.aio.send_confirmed(SEND_CHANNEL, b"awaited", timeout=10)))
        self.assertTrue(self.listener.stdout.readline().rstrip("\n").endswith(" 8 blocking"))
        self.assertTrue(self.listener.stdout.readline().rstrip("\n").endswith(" 7 awaited"))

    def test_bad_arguments_are_refused_before_anything_is_sent(self):
        refused = [
            # body: bytes-like or str only
            (TypeError, lambda: kxcall.send(SEND_CHANNEL, 5)),  # bytes(5): five NUL bytes
            (TypeError, lambda: kxcall.send(SEND_CHANNEL, [65, 66])),  # bytes([65, 66]): b"AB"
            (TypeError, lambda: kxcall.send(SEND_CHANNEL, True)),
            (TypeError, lambda: kxcall.send(SEND_CHANNEL, None)),
            (ValueError, lambda: kxcall.send(SEND_CHANNEL, "")),
            (ValueError, lambda: kxcall.send(SEND_CHANNEL, b"x" * (kxcall.LOCAL_MAX + 1))),
            (ValueError, lambda: kxcall.send(SEND_CHANNEL, "x" * 321, host="127.0.0.1")),
            # channel: an int (not a bool) from 1 to 255
            (TypeError, lambda: kxcall.send(True, b"x")),
            (TypeError, lambda: kxcall.send(float(SEND_CHANNEL), b"x")),
            (TypeError, lambda: kxcall.send(str(SEND_CHANNEL), b"x")),
            (ValueError, lambda: kxcall.send(0, b"x")),
            (ValueError, lambda: kxcall.send(256, b"x")),
            (ValueError, lambda: kxcall.send(2**32 + SEND_CHANNEL, b"x")),
            # host: str or bytes without NUL
            (ValueError, lambda: kxcall.send(SEND_CHANNEL, b"x", host="local\0host")),
            (ValueError, lambda: kxcall.send(SEND_CHANNEL, b"x", host=b"local\0host")),
            (TypeError, lambda: kxcall.send(SEND_CHANNEL, b"x", host=127)),
            # send_confirmed: the confirmation channel and the timeout
            (ValueError, lambda: kxcall.send_confirmed(SEND_CHANNEL, "x", confirm_channel=SEND_CHANNEL)),
            (ValueError, lambda: kxcall.send_confirmed(SEND_CHANNEL, "x", confirm_channel=0)),
            (TypeError, lambda: kxcall.send_confirmed(SEND_CHANNEL, "x", confirm_channel=True)),
            (ValueError, lambda: kxcall.send_confirmed(SEND_CHANNEL, "x", timeout=-1)),
            (TypeError, lambda: kxcall.send_confirmed(SEND_CHANNEL, "x", timeout="10")),
            (TypeError, lambda: kxcall.send_confirmed(SEND_CHANNEL, 5)),
            # the same checks in the awaitable forms
            (TypeError, lambda: asyncio.run(kxcall.aio.send(SEND_CHANNEL, 5))),
            (TypeError, lambda: asyncio.run(kxcall.aio.send(True, b"x"))),
            (ValueError, lambda: asyncio.run(kxcall.aio.send(SEND_CHANNEL, b"x", host="a\0b"))),
            (ValueError, lambda: asyncio.run(kxcall.aio.send_confirmed(SEND_CHANNEL, b"x", confirm_channel=256))),
            # a channel to open: the channel, and the relay's interval (32-bit signed ms)
            (TypeError, lambda: kxcall.Channel(True)),
            (ValueError, lambda: kxcall.Channel(0)),
            (ValueError, lambda: kxcall.Channel(RECEIVE_CHANNEL, interval=2**31)),
            (ValueError, lambda: kxcall.Channel(RECEIVE_CHANNEL, interval=-1)),
            (TypeError, lambda: kxcall.Channel(RECEIVE_CHANNEL, interval=1.5)),
            (TypeError, lambda: kxcall.Channel(RECEIVE_CHANNEL, interval=False)),
        ]
        for number, (kind, call) in enumerate(refused):
            with self.subTest(case=number):
                with self.assertRaises(kind) as raised:
                    call()
                self.assertNotIsInstance(raised.exception, kxcall.KXError)
        # What is accepted: every bytes-like body, a host as bytes.
        kxcall.send(SEND_CHANNEL, bytearray(b"bytearray"))
        kxcall.send(SEND_CHANNEL, memoryview(b"xmemoryview")[1:])
        kxcall.send(SEND_CHANNEL, "str")
        # None of the refusals reached the listener: these are its first lines.
        for text in ("bytearray", "memoryview", "str"):
            self.assertTrue(self.listener.stdout.readline().rstrip("\n").endswith(f" {len(text)} {text}"))

    def test_the_forward_example_forwards_and_reports_the_confirmation(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "forward.py")
        forward = subprocess.Popen([sys.executable, example, str(RECEIVE_CHANNEL), str(SEND_CHANNEL), "--count", "1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        try:
            self.assertEqual(forward.stderr.readline().strip(),
                             f"forwarding channel {RECEIVE_CHANNEL} to channel {SEND_CHANNEL} of this machine")
            self.assertEqual(send_from_client(RECEIVE_CHANNEL, "passed on"), 0)
            out, err = forward.communicate(timeout=30)
        finally:
            if forward.poll() is None:
                forward.kill()
                forward.communicate()
        self.assertEqual(forward.returncode, 0, err)
        self.assertRegex(out, rf"^9 bytes from .* read by {re.escape(socket.gethostname()[:39])}.* at \d\d:\d\d:\d\d\n$")
        self.assertTrue(self.listener.stdout.readline().rstrip("\n").endswith(" 9 passed on"))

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


class Awaitable(unittest.TestCase):
    """kxcall.aio: the loop goes on while the library waits, and a cancelled
    confirmed send leaves no channel open."""

    def test_the_loop_ticks_while_a_send_waits_for_nobody(self):
        async def main():
            send = asyncio.create_task(kxcall.aio.send(NOBODY_CHANNEL, b"x"))
            ticks = 0
            while not send.done():
                await asyncio.sleep(0.01)
                ticks += 1
            with self.assertRaises(kxcall.KXError) as raised:
                await send
            return ticks, raised.exception.errno

        (ticks, cause), errors = run_noting_loop_errors(main)
        self.assertEqual(cause, errno.ENOENT)
        # About 200 in the library's 2 s of retries; a blocked loop ticks once.
        self.assertGreater(ticks, 10)
        self.assertEqual(errors, [])

    def test_confirmed_sends_to_a_receiver_of_our_own(self):
        # The receiver is a channel of this process: nothing is confirmed
        # before the test reads the message.
        async def arrival(receiver):
            async for message in receiver.messages():
                return message

        async def confirmed_after_junk():
            with kxcall.Channel(RECEIVE_CHANNEL, interval=10) as receiver:
                messages = receiver.messages()
                sending = asyncio.create_task(
                    kxcall.aio.send_confirmed(RECEIVE_CHANNEL, b"confirm me", confirm_channel=CONFIRM_CHANNEL))
                # The message has come: the confirmation channel is open. A
                # message that is no confirmation comes to it first.
                reading = asyncio.ensure_future(messages.__anext__())
                await asyncio.wait({reading, sending}, return_when=asyncio.FIRST_COMPLETED)
                self.assertFalse(sending.done())
                await kxcall.aio.send(CONFIRM_CHANNEL, b"no confirmation")
                self.assertEqual((await reading).data, b"confirm me")  # read, so confirmed
                await messages.aclose()
                return await sending

        async def cancelled_while_waiting():
            with kxcall.Channel(RECEIVE_CHANNEL, interval=10) as receiver:
                messages = receiver.messages()
                sending = asyncio.create_task(
                    kxcall.aio.send_confirmed(RECEIVE_CHANNEL, b"never read", confirm_channel=CONFIRM_CHANNEL))
                reading = asyncio.ensure_future(messages.__anext__())
                await asyncio.wait({reading, sending}, return_when=asyncio.FIRST_COMPLETED)
                sending.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await sending
                # Closed before the cancellation came back: free at once.
                kxcall.Channel(CONFIRM_CHANNEL).open().close()
                await messages.aclose()
                return (await reading).data

        async def timed_out():
            with kxcall.Channel(RECEIVE_CHANNEL, interval=10):
                with self.assertRaises(TimeoutError):
                    await kxcall.aio.send_confirmed(RECEIVE_CHANNEL, b"not read", confirm_channel=CONFIRM_CHANNEL,
                                                    timeout=0.2)
                kxcall.Channel(CONFIRM_CHANNEL).open().close()
                return True

        confirmation, errors = run_noting_loop_errors(confirmed_after_junk)
        self.assertIsInstance(confirmation, kxcall.Confirmation)
        self.assertTrue(confirmation.host)
        self.assertEqual(errors, [])
        for case in (cancelled_while_waiting, timed_out):
            with self.subTest(case.__name__):
                result, errors = run_noting_loop_errors(case)
                self.assertTrue(result)
                self.assertEqual(errors, [])


class VerifiedMark(unittest.TestCase):
    """Message.verified: what KXWinRecvVerified says of the message just read.
    The relay keeps the keyed service's mark only on what the service's own
    process wrote, the service being whoever answers on the submission socket;
    this test's process plays that service, writing into the relay's inbox as
    the service delivers."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.submit_path = os.path.join(self.directory.name, "submit")
        self.saved = os.environ.get("KX_MAILSLOTD_SOCKET")
        # Read by the relay the channel starts, which inherits the environment.
        os.environ["KX_MAILSLOTD_SOCKET"] = self.submit_path
        self.service = None

    def tearDown(self):
        if self.service is not None:
            self.service.close()
        if self.saved is None:
            os.environ.pop("KX_MAILSLOTD_SOCKET", None)
        else:
            os.environ["KX_MAILSLOTD_SOCKET"] = self.saved
        self.directory.cleanup()

    def start_service(self):
        """Answers the relay's question for the service's process: the kernel
        names this process in the answer's credentials."""
        self.service = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.service.bind(self.submit_path)
        self.service.listen()

        def answer(connection):
            with connection:
                while True:
                    try:
                        request = connection.recv(64)
                    except OSError:
                        return
                    if not request:
                        return
                    if request[:1] == b"I":
                        connection.send(b"I")

        def take(service):
            while True:
                try:
                    connection, _ = service.accept()
                except OSError:
                    return
                threading.Thread(target=answer, args=(connection,), daemon=True).start()

        threading.Thread(target=take, args=(self.service,), daemon=True).start()

    @staticmethod
    def delivered(body, mark):
        """A message as a keyed service writes it into the relay's inbox."""
        envelope = bytearray(76)
        envelope[0:9] = b"12:34:56\0"
        envelope[9:18] = b"10.9.8.7\0"
        envelope[25:29] = b"far\0"
        envelope[65:68] = mark
        struct.pack_into("<i", envelope, 68, -1)  # no confirmation wanted
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as inbox:
            inbox.connect(f"\0kx-mailslot/pelmr{VERIFIED_CHANNEL:03d}")
            inbox.send(bytes(envelope) + body)

    def test_only_the_keyed_services_mark_is_verified(self):
        marked, plain = b"KV\1", b"\0\0\0"
        cases = [
            # (what, service answers, how it is sent, expected)
            ("a mark while no service answers", False, marked, False),
            ("the keyed service's mark", True, marked, True),
            ("no mark from the service", True, plain, False),
            ("another version of the mark", True, b"KV\2", False),
            ("a local sender, through the client", True, None, False),
            ("the mark again", True, marked, True),
        ]
        with kxcall.Channel(VERIFIED_CHANNEL, interval=10) as channel:
            for number, (what, answers, mark, expected) in enumerate(cases):
                with self.subTest(what):
                    if answers and self.service is None:
                        self.start_service()
                    body = f"message {number}".encode()
                    if mark is None:
                        self.assertEqual(subprocess.run([KXCALL, "send", str(VERIFIED_CHANNEL), body.decode()],
                                                        env=ENV, timeout=10).returncode, 0)
                    else:
                        self.delivered(body, mark)
                    message = channel.receive(timeout=10)
                    self.assertIsNotNone(message)
                    self.assertEqual(message.data, body)
                    self.assertIs(message.verified, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
