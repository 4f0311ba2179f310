"""FTP transfers and web terminals that stall while the router is told to stop.

  stop_stalled.py FTP_PORT WWW_PORT SCRATCH
      Stores a file of 30 MB, then starts a download of it that is never read and an upload
      that sends a little and pauses, each on its own session; opens a web terminal that reads
      what comes and one that floods output it never reads; and prints "stalled": the caller
      then stops the router. The transfers and the flooded terminal stay as they are, neither
      read nor sent, until the caller makes the file SCRATCH/stopped; then "done" is printed
      when the reading terminal was closed as at a reboot, with a last line and a close frame.
"""
import base64
import ftplib
import io
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import gui_token  # noqa: E402
from raw_clients import WebTerminal, taken_in  # noqa: E402

ftp_port, rc.www_port, scratch = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
LIMIT = 300.0  # only a caller that never says so ends the wait this way


def session():
    f = ftplib.FTP()
    f.connect("127.0.0.1", ftp_port, timeout=30)
    f.login("admin", "")
    f.voidcmd("TYPE I")
    return f


def flooded_terminal(token):
    """A web terminal that prints without end to a peer that reads nothing."""
    s = socket.create_connection(("127.0.0.1", rc.www_port), timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /gui/term?t=%s&cols=120 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (token, rc.www_port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    line = b':for i from=1 to=10000000 do={:put "flood flood flood flood flood"}\r'
    mask = os.urandom(4)
    s.sendall(bytes([0x81, 0x80 | 126]) + len(line).to_bytes(2, "big") + mask +
              bytes(b ^ mask[i % 4] for i, b in enumerate(line)))
    # The first of its lines (the echo of the command has a quote after its text), and then no
    # more read.
    seen = b""
    while b"flood flood flood flood flood\r" not in seen:
        got = s.recv(4096)
        if not got:
            break
        seen += got
    return s


up = session()
up.storbinary("STOR big.bin", io.BytesIO(os.urandom(30 << 20)))
down = session()
retr = down.transfercmd("RETR big.bin")
retr.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
retr.recv(1)  # the download has begun, and is read no further
stor = up.transfercmd("STOR paused.bin")
stor.sendall(b"x" * 100000)
token = gui_token("admin", "")
term = WebTerminal(token)
flood = flooded_terminal(token)
# The router is at all of them: writing what is not read, waiting for what does not come.
taken_in(stor, "the upload's first bytes taken in")
print("stalled", flush=True)
deadline = time.time() + LIMIT
while not os.path.exists(os.path.join(scratch, "stopped")) and time.time() < deadline:
    time.sleep(0.1)
last = term.frames[-2:]
if len(last) == 2 and b"Connection closed by router (stopping)." in last[0][1] and last[1][0] == 8:
    print("done", flush=True)
else:
    print("the reading terminal's last frames: %r" % last, flush=True)
