#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Many machines of a segment, played from one network namespace that holds
an address for each (segment_test.sh).

  answer COUNT FIRST VERSION   plays COUNT mailslot services on the addresses
                               FIRST, FIRST+1, ...: answers each probe from
                               every address (host names m1, m2, ...), spread
                               over 250 ms as the service spreads its answers,
                               and confirms each confirmed message from every
                               address within a receiver's relay tick (20 ms)
  ask COUNT FIRST SERVICE      COUNT askers on those addresses probe the
                               service at SERVICE at once; prints how many
                               were answered (each once, waiting at most 10 s)
  stamp START                  copies standard input to standard output, each
                               line led by the milliseconds since START (the
                               wall clock in nanoseconds, as date +%s%N)

The wire format is the one in docs/mailslots.md; nothing here leaves the
namespaces the test made.
"""
import ipaddress
import random
import resource
import selectors
import socket
import struct
import sys
import time

PORT = 45054
MAGIC = b"KXMS\x01"
PROBE = MAGIC + b"\x00?"
ANSWER = MAGIC + b"\x00!"
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
SPREAD_S = 0.250
TICK_S = 0.020


def addresses(count, first):
    start = int(ipaddress.IPv4Address(first))
    return [str(ipaddress.IPv4Address(start + i)) for i in range(count)]


def from_address(address):
    # struct in_pktinfo: interface 0, the source address, no destination.
    return [(socket.IPPROTO_IP, IP_PKTINFO, struct.pack("i4s4s", 0, socket.inet_aton(address), bytes(4)))]


def envelope(address, host):
    def text(value, width):
        return value.encode().ljust(width, b"\0")[:width]

    return (text(time.strftime("%H:%M:%S"), 9) + text(address, 16) + text(host, 40) + bytes(3) +
            struct.pack("<ii", -1, 0))


def send_spread(sock, datagrams, spread_s):
    """Sends (datagram, destination, source) each at a random moment of spread_s."""
    start = time.monotonic()
    timed = sorted((random.uniform(0, spread_s), i) for i in range(len(datagrams)))
    for moment, i in timed:
        delay = start + moment - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        datagram, destination, source = datagrams[i]
        while True:
            try:
                sock.sendmsg([datagram], from_address(source), 0, destination)
                break
            except BlockingIOError:
                time.sleep(0.001)


def answer(count, first, version):
    peers = addresses(count, first)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    sock.bind(("0.0.0.0", PORT))
    print("ready", flush=True)
    while True:
        datagram, source = sock.recvfrom(2048)
        if datagram == PROBE:
            send_spread(sock, [(ANSWER + version.encode() + b"\0" + f"m{i + 1}".encode(), source, peer)
                               for i, peer in enumerate(peers)], SPREAD_S)
            continue
        if not datagram.startswith(MAGIC) or len(datagram) < 6:
            continue
        name_length = datagram[5]
        data = datagram[6 + name_length:]
        if len(data) < 76:
            continue
        confirm = struct.unpack_from("<i", data, 68)[0]
        sender = data[9:25].split(b"\0")[0].decode()
        if confirm < 0 or not sender:
            continue
        inbox = f"PelmR{confirm:03d}".encode()
        confirmations = []
        for i, peer in enumerate(peers):
            body = envelope(peer, f"m{i + 1}")
            confirmations.append((MAGIC + bytes([len(inbox)]) + inbox + body + body, (sender, PORT), peer))
        send_spread(sock, confirmations, TICK_S)


def ask(count, first, service):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    selector = selectors.DefaultSelector()
    sockets = []
    for address in addresses(count, first):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, 0))
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, address)
        sockets.append(sock)
    for sock in sockets:
        sock.sendto(PROBE, (service, PORT))
    answered, repeated = set(), 0
    deadline = time.monotonic() + 10
    while len(answered) < count and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=max(0.0, deadline - time.monotonic())):
            try:
                datagram, _ = key.fileobj.recvfrom(2048)
            except BlockingIOError:
                continue
            if not datagram.startswith(ANSWER):
                continue
            if key.data in answered:
                repeated += 1
            answered.add(key.data)
    print(f"answered {len(answered)} of {count}, {repeated} answered twice", flush=True)


def stamp(start_ns):
    for line in sys.stdin:
        sys.stdout.write(f"{(time.time_ns() - start_ns) / 1e6:.0f} {line}")
        sys.stdout.flush()


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "answer":
        answer(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif command == "ask":
        ask(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif command == "stamp":
        stamp(int(sys.argv[2]))
    else:
        sys.exit(f"unknown command {command}")
