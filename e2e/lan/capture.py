#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Captures the first keyed mailslot datagram (version 2) that crosses an
# interface of the namespace it runs in and writes its UDP payload to a
# file: what an outsider on the segment could record. Ends after one, or
# after the given seconds.
import socket
import struct
import sys
import time

interface, out, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
s.bind((interface, 0))
s.settimeout(0.2)
print("capturing", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        frame = s.recv(2048)
    except socket.timeout:
        continue
    ip = frame[14:]
    if len(ip) < 28 or ip[9] != 17:
        continue
    header = (ip[0] & 0x0F) * 4
    dport = struct.unpack("!H", ip[header + 2:header + 4])[0]
    payload = ip[header + 8:]
    if dport == 45054 and payload[:5] == b"KXMS\x02" and payload[5] != 0:
        with open(out, "wb") as f:
            f.write(payload)
        sys.exit(0)
sys.exit(1)
