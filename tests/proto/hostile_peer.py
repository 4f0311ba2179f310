"""Servers that a router's outward clients must survive, on loopback only.

hostile_peer.py API_PORT FTP_PORT prints "ready API FTP" once both listen (a port of 0 is
chosen by the system), then serves until its standard input ends:
- API: accepts any login, then answers every other command with "!re" rows that never end;
- FTP: a "220-" greeting whose lines never end.
"""
import socket
import sys
import threading


def api_words(conn):
    """The words of one sentence, or None when the peer left."""
    words = []
    while True:
        first = conn.recv(1)
        if not first:
            return None
        n = first[0]
        if n & 0x80:
            # Longer lengths are no login's; two bytes are enough here.
            n = ((n & 0x3F) << 8) | conn.recv(1)[0]
        if n == 0:
            return words
        word = b""
        while len(word) < n:
            chunk = conn.recv(n - len(word))
            if not chunk:
                return None
            word += chunk
        words.append(word)


def encode(words):
    out = b""
    for w in words:
        n = len(w)
        out += bytes([n]) if n < 0x80 else bytes([0x80 | (n >> 8), n & 0xFF])
        out += w
    return out + b"\x00"


def serve_api(conn):
    row = encode([b"!re", b"=name=" + b"x" * 100, b"=comment=" + b"y" * 200])
    burst = row * 2000
    try:
        while True:
            words = api_words(conn)
            if words is None:
                return
            if words and words[0] == b"/login":
                conn.sendall(encode([b"!done"]))
                continue
            while True:
                conn.sendall(burst)
    except OSError:
        pass
    finally:
        conn.close()


def serve_ftp(conn):
    line = b"220-" + b"z" * 200 + b"\r\n"
    burst = line * 2000
    try:
        while True:
            conn.sendall(burst)
    except OSError:
        pass
    finally:
        conn.close()


def listen(port, handler):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)

    def loop():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return s.getsockname()[1]


def main():
    api = listen(int(sys.argv[1]), serve_api)
    ftp = listen(int(sys.argv[2]), serve_ftp)
    print("ready", api, ftp, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
