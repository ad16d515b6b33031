#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A name server that takes its time: answers A queries for the names of a
# hosts file ("ADDRESS NAME" lines) after DELAY seconds, every query in a
# thread of its own, so that a slow answer holds no other one up. Names it
# does not know get NXDOMAIN, as late. Prints "started" once it listens.
#
#   slow_dns.py ADDRESS DELAY HOSTS-FILE
import socket
import struct
import sys
import threading
import time

address, delay, hosts_file = sys.argv[1], float(sys.argv[2]), sys.argv[3]
names = {}
with open(hosts_file) as f:
    for line in f:
        parts = line.split()
        if len(parts) >= 2:
            names[parts[1].lower()] = socket.inet_aton(parts[0])

server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((address, 53))


def question(query):
    """The queried name, its type, and where the question ends."""
    labels, at = [], 12
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    return ".".join(labels).lower(), qtype, at + 5


def answer(query, source):
    time.sleep(delay)
    try:
        name, qtype, end = question(query)
    except (IndexError, struct.error):
        return
    found = names.get(name) if qtype == 1 else None
    flags = 0x8180 if name in names else 0x8183  # a response; NXDOMAIN for unknown names
    reply = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if found else 0, 0, 0) + query[12:end]
    if found:
        reply += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + found
    server.sendto(reply, source)


print("started", flush=True)
while True:
    query, source = server.recvfrom(2048)
    threading.Thread(target=answer, args=(query, source), daemon=True).start()
