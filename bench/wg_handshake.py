#!/usr/bin/python3
"""Times WireGuard handshakes from the Python initiator of the tests: COUNT initiations,
SPACING_MS apart, each timed from the moment it is sent to the moment the response arrives.

Usage: wg_handshake.py RESPONDER_PUB PORT INITIATOR_PRIV COUNT SPACING_MS
Prints the median in microseconds and how many got no valid response.
"""
import base64
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "wireguard"))
import wgproto  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402

responder = base64.b64decode(sys.argv[1])
port = int(sys.argv[2])
static = X25519PrivateKey.from_private_bytes(base64.b64decode(sys.argv[3]))
count, spacing = int(sys.argv[4]), int(sys.argv[5]) / 1000.0

ini = wgproto.Initiator(responder, static=static)
sock = wgproto.udp()
times, lost = [], 0
for _ in range(count):
    msg, state = ini.initiation()
    t0 = time.perf_counter()
    sock.sendto(msg, ("127.0.0.1", port))
    resp = wgproto.answer(sock, 1.0)
    t1 = time.perf_counter()
    try:
        ini.complete(resp or b"", state)
        times.append((t1 - t0) * 1e6)
    except Exception:
        lost += 1
    time.sleep(spacing)
print("%.0f %d" % (statistics.median(times) if times else -1, lost))
