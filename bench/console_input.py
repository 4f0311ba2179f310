#!/usr/bin/python3
"""What a console's input costs the router once its client is gone: a client types a 64 KiB
line (the line's bound) and a long run of keys, waits a moment for the router to take them
in, and leaves without reading anything. The figure is the router's processor time from the
client's leaving until the router is idle again, over the browser console's terminal (WebSocket) and over Telnet, for three runs of keys:
Ctrl-E (the cursor is already at the end), Ctrl-A and Ctrl-E in turn (each moves the cursor
across the line), Ctrl-L (each clears the screen and draws the whole line anew), and Tab and
Ctrl-E in turn (each Tab looks for a completion of the whole line and writes nothing). Beside
them, with a client that stays and reads: the bytes the router writes per cursor key on that
line.

Usage: console_input.py NELVAR_BINARY (inside scripts/netns-run)
"""
import base64
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import urllib.request

from started import start_router

LINE = 64 * 1024
KEYS = 262144  # the largest run of the report that found the fault
TICK = os.sysconf("SC_CLK_TCK")

binary = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="nelvar-bench-console-input-")


def start():
    return start_router(binary, os.path.join(tmp, "router"), 61, ["-bind", "127.0.0.1"])


def port(seen, label):
    return int(re.search(r"\n  " + label + r" +[^\n]*:([0-9]+)/?\n", seen).group(1))


def cpu(pid):
    """The process's processor time so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def after_leaving(pid, limit=180.0):
    """Processor seconds from now until the router is idle again (no more than 30 ms of it in
    half a second), and how long that took."""
    t0, c0 = time.monotonic(), cpu(pid)
    last = c0
    while time.monotonic() - t0 < limit:
        time.sleep(0.5)
        now = cpu(pid)
        if now - last < 0.03:
            return now - c0, time.monotonic() - t0
        last = now
    return cpu(pid) - c0, time.monotonic() - t0


def recv_until(s, want, limit=30.0):
    s.settimeout(limit)
    got = b""
    while want not in got:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        got += chunk
    return got


def frame(payload, opcode=1):
    """A masked client frame."""
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def web_terminal(www):
    body = json.dumps({"host": "127.0.0.1", "user": "admin", "password": ""}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{www}/gui/login", data=body, method="POST")
    token = json.load(urllib.request.urlopen(req))["t"]
    s = socket.create_connection(("127.0.0.1", www))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /gui/term?t={token} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    recv_until(s, b"] > ")
    # Keys go as binary messages, as the browser console sends them: a text message that
    # begins with Ctrl-A is a resize.
    return s, lambda data: s.sendall(frame(data, 2))


def telnet(port_):
    s = socket.create_connection(("127.0.0.1", port_))
    recv_until(s, b"Login: ")
    s.sendall(b"admin\r\n")
    recv_until(s, b"Password: ")
    s.sendall(b"\r\n")
    recv_until(s, b"] > ")
    return s, s.sendall


def leave(s):
    """Gone at once: what the router sent and nobody read makes the close a reset."""
    s.close()


def bytes_per_key(connect, run, count):
    """With a client that reads: the bytes the router writes per key for a run of count keys
    on a full line."""
    s, send = connect()
    send(b"a" * LINE)
    s.settimeout(1.0)
    try:
        while s.recv(1 << 20):
            pass
    except socket.timeout:
        pass
    marker = b":put (\"mark\" . \"-end\")"
    send(run + b"\x05\x15" + marker + b"\r")
    got = recv_until(s, b"mark-end\r\n", 60)
    s.close()
    if marker not in got:
        raise OSError("the marker never came back")
    return got.find(marker) / count


def main():
    p, seen = start()
    try:
        www, tel = port(seen, "REST API"), port(seen, "Telnet")
        consoles = [("web terminal", lambda: web_terminal(www)), ("telnet", lambda: telnet(tel))]
        runs = [("Ctrl-E", b"\x05" * KEYS), ("Ctrl-A and Ctrl-E", b"\x01\x05" * (KEYS // 2)),
                ("Ctrl-L", b"\x0c" * KEYS), ("Tab and Ctrl-E", b"\t\x05" * (KEYS // 2))]
        after_leaving(p.pid)  # the start's own work first
        print(f"a {LINE // 1024} KiB line, then {KEYS:,} keys, and the client leaves without "
              "reading them:")
        for name, connect in consoles:
            for keys_name, keys in runs:
                s, send = connect()
                send(b"a" * LINE)
                send(keys)
                time.sleep(0.3)
                leave(s)
                spent, took = after_leaving(p.pid)
                print(f"  {name}, {keys_name}: {spent:.2f} s of CPU after the client left "
                      f"(idle after {took:.1f} s)")
        print("with a client that reads, bytes written per key on that line:")
        for name, connect in consoles:
            for keys_name, run in [("Ctrl-A and Ctrl-E", b"\x01\x05" * 5000),
                                   ("Left", b"\x1b[D" * 10000)]:
                try:
                    per = f"{bytes_per_key(connect, run, 10000):.1f} bytes per key"
                except OSError as e:
                    per = f"not measured, the connection ended ({e})"
                print(f"  {name}, {keys_name}: {per}")
    finally:
        p.terminate()
        p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
