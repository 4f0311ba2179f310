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

Two more runs send keys whose work grows with the line and that write next to nothing: over
the browser console, Tab and Ctrl-E with each pair a WebSocket message of its own (a client
that cuts its keys this way gets no more work out of the router than one that sends them in a
block); and, over both consoles, Up and Down in turn between two history entries of 64 KiB
that differ in one character, with a client that leaves and with one that stays and reads.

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


def quiet_read(s, quiet=2.0):
    """What the router sends until it has been silent for `quiet` seconds."""
    s.settimeout(quiet)
    got = b""
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    return got


def tab_messages(pid, www, count):
    """Tab and Ctrl-E on a full line, each pair a message; the client leaves without reading."""
    s, send = web_terminal(www)
    send(b"a" * LINE)
    s.sendall(b"".join(frame(b"\t\x05", 2) for _ in range(count)))
    time.sleep(0.3)
    leave(s)
    return after_leaving(pid)


def history_keys(pid, connect, count, stays):
    """Up and Down between two long history entries that differ in one character."""
    s, send = connect()
    entry = b"#" + b"a" * (LINE - 600)
    for line in (entry, entry[:LINE // 2] + b"b" + entry[LINE // 2 + 1:]):
        send(line + b"\r")
        quiet_read(s, 1.0)
    keys = b"\x10\x10" + b"\x0e\x10" * count
    c0 = cpu(pid)
    send(keys)
    if not stays:
        time.sleep(0.3)
        leave(s)
        spent, took = after_leaving(pid)
        return f"{spent:.2f} s of CPU after the client left (idle after {took:.1f} s)"
    got = quiet_read(s)
    s.close()
    spent = cpu(pid) - c0
    return (f"{spent:.2f} s of CPU in all while the client read, "
            f"{len(got) / len(keys):.1f} bytes written per key")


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
        messages = 20000
        spent, took = tab_messages(p.pid, www, messages)
        print(f"  web terminal, Tab and Ctrl-E as {messages:,} messages of their own: "
              f"{spent:.2f} s of CPU after the client left (idle after {took:.1f} s)")
        print(f"two history entries of {LINE // 1024} KiB, then Up and Down {2 * messages:,} "
              "times in one message:")
        for name, connect in consoles:
            for stays in (False, True):
                figure = history_keys(p.pid, connect, messages, stays)
                after_leaving(p.pid)
                print(f"  {name}, client {'stays' if stays else 'leaves'}: {figure}")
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
