#!/usr/bin/python3
"""The simulator's marker message (UDP 5679) against the running program, sent from a UDP
socket: a marker with a MAC address and ports that could be real makes its sender a
simulator in the browser console's neighbour list; the others change nothing there.

Usage: marker_run.py NELVAR_BINARY SCRATCH_DIR
Run it in a network namespace of its own (unshare --net): discovery is on, and only loopback
is up. Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import json
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.request

BIN, SCRATCH = sys.argv[1], sys.argv[2]


def fail(what):
    print("FAILED:", what)
    sys.exit(1)


def check(cond, what):
    if not cond:
        router.kill()
        fail(what)


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
router = subprocess.Popen([BIN, "-data", SCRATCH, "-no-browser", "-instance", "31", "-bind",
                           "127.0.0.1"], stdout=subprocess.PIPE, text=True)
console = []
threading.Thread(target=lambda: [console.append(l) for l in router.stdout], daemon=True).start()
end = time.time() + 60
while time.time() < end and not any("Press Ctrl+C" in l for l in console):
    time.sleep(0.05)
check(any("Discovery (MNDP, UDP 5678): on" in l for l in console), "discovery on: %r" % console)
port = int(re.search(r"REST API +http://127\.0\.0\.1:(\d+)", "".join(console)).group(1))
base = "http://127.0.0.1:%d" % port


def call(path, body=None):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode() if body else None)
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)


token = call("/gui/login", {"host": "127.0.0.1", "user": "admin", "password": ""})["t"]


def neighbours():
    return {n["mac"]: n for n in call("/gui/neighbors?t=" + token)["list"]}


sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
markers = [
    # text, the MAC it lists (None: refused)
    ("NELVAR1 mac=02:00:00:00:00:01 gui=8291 api=8728 web=80", "02:00:00:00:00:01"),
    ("NELVAR1 mac=02:00:00:00:00:02 gui=0 api=0 web=0", "02:00:00:00:00:02"),
    ("NELVAR1 mac=zz gui=8291 api=8728 web=80", None),
    ("NELVAR1 mac=" + "A" * 500, None),
    ("NELVAR1 mac=02:00:00:00:00:03 gui=-1 api=65536 web=80", None),
    ("NELVAR1 mac=02:00:00:00:00:04 gui=8291 api=8728 web=8O", None),
    ("NELVAR1 mac=02:00:00:00:00:05 gui=1e3", None),
    ("NELVAR1 mac=02:00:00:00:00:0G", None),
    # Read after all the others: once it is listed, so is whatever of them was taken.
    ("NELVAR1 mac=02:00:00:00:00:09 gui=8291 api=8728 web=80", "02:00:00:00:00:09"),
]
for text, _ in markers:
    sock.sendto(text.encode(), ("127.0.0.1", 5679))
want = {mac for _, mac in markers if mac}
end = time.time() + 30
while time.time() < end and "02:00:00:00:00:09" not in neighbours():
    time.sleep(0.1)
heard = neighbours()
check(set(heard) == want, "listed: %r" % sorted(heard))
first = heard["02:00:00:00:00:01"]
check(first["nelvar"] is True and (first["gui"], first["api"], first["web"]) == (8291, 8728, 80),
      "a simulator with its ports: %r" % first)
# A later marker of a listed router with a port out of range changes nothing.
sock.sendto(b"NELVAR1 mac=02:00:00:00:00:01 gui=70000", ("127.0.0.1", 5679))
sock.sendto(b"NELVAR1 mac=02:00:00:00:00:02 gui=2222", ("127.0.0.1", 5679))
end = time.time() + 30
while time.time() < end and neighbours()["02:00:00:00:00:02"]["gui"] != 2222:
    time.sleep(0.1)
check(neighbours()["02:00:00:00:00:02"]["gui"] == 2222, "a later marker read: %r" % neighbours())
check(neighbours()["02:00:00:00:00:01"]["gui"] == 8291, "ports kept: %r" % neighbours())

router.send_signal(2)
check(router.wait(10) == 0, "router exit")
print("ok")
