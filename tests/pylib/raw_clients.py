"""Clients spoken by hand over a socket, for the scripts that watch a connection end: a socket
read in a task of its own, so that its end is seen at once, and the browser console's web
terminal over a WebSocket with the frames it brings."""
import base64
import os
import re
import socket
import struct
import threading

import routeros_checks as rc
from routeros_checks import check, wait_for

ESC = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds


class Reader:
    """Reads what a socket brings in a task of its own, so that its end is seen at once.
    decode(raw) gives what of raw is not decoded yet and the text of the rest."""

    def __init__(self, sock, decode):
        self.sock, self.decode = sock, decode
        # A time-out would read as the end: a session that is quiet for a while is still open.
        sock.settimeout(None)
        self.text, self.eof = "", False
        self.lock = threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        raw = b""
        while True:
            try:
                got = self.sock.recv(65536)
            except OSError:
                got = b""
            if not got:
                break
            raw += got
            raw, text = self.decode(raw)
            with self.lock:
                self.text += ESC.sub("", text)
        with self.lock:
            self.eof = True

    def seen(self):
        with self.lock:
            return self.text

    def until(self, want, what):
        wait_for(what, lambda: want in self.seen(), WAIT)


ESTABLISHED = 1


def _tcp_queues():
    """The state and the send and receive queues of every TCP socket of this network namespace,
    by its local and remote address as /proc/net/tcp writes them ("0100007F:1F90")."""
    queues = {}
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            tx, rx = (int(q, 16) for q in fields[4].split(":"))
            queues[(fields[1], fields[2])] = (int(fields[3], 16), tx, rx)
    return queues


def _proc_address(addr):
    ip, port = addr[:2]
    return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(ip))[0], port)


def _read_whole(q, ours, theirs):
    """Whether the router has read everything sent from ours to theirs: nothing of it waits in
    this end's queue nor in the router's."""
    return q.get((ours, theirs), (0, 1, 0))[1] == 0 and q.get((theirs, ours), (0, 0, 1))[2] == 0


def taken_in(sock, what):
    """Waits until the router has read everything sent on sock so far."""
    ours, theirs = _proc_address(sock.getsockname()), _proc_address(sock.getpeername())
    wait_for(what, lambda: _read_whole(_tcp_queues(), ours, theirs), WAIT)


def connections(port, q=None):
    """The open connections of this machine to the router's port, as (ours, theirs)."""
    server = ":%04X" % port
    return {(ours, theirs) for (ours, theirs), (state, _, _) in (q or _tcp_queues()).items()
            if state == ESTABLISHED and theirs.endswith(server) and not ours.endswith(server)}


def requests_read(port, before, n, what):
    """Waits until n connections to the router's port beside those open before are open and the
    router has read all that came on them: the requests of calls made in tasks of their own are
    in its hands."""
    def read():
        q = _tcp_queues()
        new = connections(port, q) - before
        return len(new) >= n and all(_read_whole(q, ours, theirs) for ours, theirs in new)
    wait_for(what, read, WAIT)


def ws_frames(raw):
    """The whole frames at the start of raw as (opcode, payload), and what is left of raw."""
    frames = []
    while len(raw) >= 2:
        n, at = raw[1] & 0x7F, 2
        if n == 126:
            if len(raw) < 4:
                break
            n, at = struct.unpack(">H", raw[2:4])[0], 4
        elif n == 127:
            if len(raw) < 10:
                break
            n, at = struct.unpack(">Q", raw[2:10])[0], 10
        if len(raw) < at + n:
            break
        frames.append((raw[0] & 0x0F, raw[at:at + n]))
        raw = raw[at + n:]
    return raw, frames


class WebTerminal:
    """The browser console's terminal of a console token, over a WebSocket spoken here by
    hand. frames lists every frame the router sent, in order, as (opcode, payload)."""

    def __init__(self, token, what="the web terminal"):
        self.token, self.frames = token, []
        self.s = socket.create_connection(("127.0.0.1", rc.www_port), timeout=WAIT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET /gui/term?t=%s&cols=120 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n"
                        % (token, rc.www_port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            got = self.s.recv(1)
            check(got, "the terminal's handshake: %r" % head)
            head += got
        check(b" 101 " in head.split(b"\r\n")[0], "the terminal's handshake: %r" % head)
        self.r = Reader(self.s, self.decode)
        self.r.until("] > ", what)

    def decode(self, raw):
        raw, frames = ws_frames(raw)
        self.frames.extend(frames)
        return raw, "".join(p.decode("utf-8", "replace") for op, p in frames if op == 1)

    def type(self, text):
        data, mask = text.encode(), os.urandom(4)
        head = bytes([0x81, 0x80 | len(data)]) if len(data) < 126 else \
            bytes([0x81, 0x80 | 126]) + struct.pack(">H", len(data))
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def closed(self):
        return self.r.eof

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass
