#!/usr/bin/python3
"""Times a clone of a real router with 5,000 address-list entries: the simulator's real/clone
over the API and over SSH, next to a librouteros print of those rows in the same run. The
"real router" is a second nelvar on loopback. Run it inside scripts/netns-run.

Two peers in the same run tell the server's share of the print from the client's: the same
print read raw off the socket (our server's time alone), and librouteros printing the very
same bytes from a bare peer that only replays them (librouteros's time alone).

Usage: realrouter.py NELVAR_BINARY
"""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import librouteros

from started import start_router

ROWS = 5000
binary = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="nelvar-bench-realrouter-")


def start(name, instance, extra):
    return start_router(binary, os.path.join(tmp, name), instance, extra)


def word(w):
    b = w.encode()
    n = len(b)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x4000:
        head = struct.pack("!H", n | 0x8000)
    else:
        head = struct.pack("!I", n | 0xC00000)[1:]
    return head + b


def sentence(*words):
    return b"".join(word(w) for w in words) + b"\0"


def raw_print(api_port, path):
    """Our server's print as raw bytes, and the time from the command to its "!done"."""
    s = socket.create_connection(("127.0.0.1", api_port))
    s.sendall(sentence("/login", "=name=admin", "=password=rpw"))
    s.recv(4096)
    t0 = time.perf_counter()
    s.sendall(sentence(path))
    data = bytearray()
    while not data.endswith(sentence("!done")):
        chunk = s.recv(1 << 20)
        assert chunk, "connection closed"
        data += chunk
    took = time.perf_counter() - t0
    s.close()
    return bytes(data), took


def bare_peer(answer):
    """A listener that logs anyone in and answers every other sentence with answer."""
    ln = socket.socket()
    ln.bind(("127.0.0.1", 0))
    ln.listen()

    def serve():
        c, _ = ln.accept()
        buf = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:  # the commands sent here hold no NUL byte but their end
                cmd, buf = buf.split(b"\0", 1)
                c.sendall(sentence("!done") if b"/login" in cmd else answer)
        c.close()

    threading.Thread(target=serve, daemon=True).start()
    return ln.getsockname()[1]


def port(seen, label):
    return int(re.search(r"\n  " + label + r" +[^\n]*:([0-9]+)/?\n", seen).group(1))


sim, simSeen = start("sim", 25, [])
real, realSeen = start("real", 26, ["-password", "rpw"])
try:
    www = port(simSeen, "REST API")
    api = port(realSeen, "RouterOS API")
    ssh = port(realSeen, "SSH")
    ftp = port(realSeen, "FTP \\(files\\)")

    c = librouteros.connect(host="127.0.0.1", port=api, username="admin", password="rpw")
    script = "".join("/ip firewall address-list add list=bench address=10.%d.%d.%d\n" %
                     (i // 65536, i // 256 % 256, i % 256) for i in range(ROWS))
    c.path("file").add(name="bench.rsc", contents=script)
    tuple(c("/import", **{"file-name": "bench.rsc"}))

    t0 = time.perf_counter()
    rows = tuple(c.path("ip", "firewall", "address-list"))
    printed = time.perf_counter() - t0
    assert len(rows) >= ROWS, len(rows)

    raw, served = raw_print(api, "/ip/firewall/address-list/print")
    bare = librouteros.connect(host="127.0.0.1", port=bare_peer(raw), username="admin",
                               password="x")
    t0 = time.perf_counter()
    bareRows = tuple(bare.path("ip", "firewall", "address-list"))
    barePrinted = time.perf_counter() - t0
    assert len(bareRows) == len(rows)

    def gui(path, body, token=""):
        req = urllib.request.Request("http://127.0.0.1:%d/gui/%s%s" % (www, path, token),
                                     data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.load(r)

    t = gui("login", {"host": "127.0.0.1", "user": "admin", "password": ""})["t"]
    base = {"host": "127.0.0.1", "user": "admin", "password": "rpw", "apiPort": api,
            "sshPort": ssh, "ftpPort": ftp}
    figures = {}
    for method in ("api", "ssh"):
        t0 = time.perf_counter()
        res = gui("real/clone", dict(base, method=method), "?t=" + t)
        figures[method] = time.perf_counter() - t0
        assert "script" in res, res
        assert res["script"].count("list=bench") >= ROWS, method

    print("load: %s" % open("/proc/loadavg").read().strip())
    print("librouteros print of %d rows: %.1f ms" % (len(rows), printed * 1000))
    print("  the same print read raw:           %.1f ms (%d bytes; our server alone)" %
          (served * 1000, len(raw)))
    print("  librouteros, same bytes, bare peer: %.1f ms (the client alone)" %
          (barePrinted * 1000))
    print("clone over the API:  %.1f ms (%.2fx the print; goal within 3x and under 1 s)" %
          (figures["api"] * 1000, figures["api"] / printed))
    print("clone over SSH:      %.1f ms (%.2fx the print)" %
          (figures["ssh"] * 1000, figures["ssh"] / printed))
finally:
    for p in (sim, real):
        p.terminate()
        p.wait()
    subprocess.run(["rm", "-rf", tmp])
