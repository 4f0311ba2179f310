"""FTP transfers that stall while the router is told to stop.

  stop_stalled.py FTP_PORT SCRATCH
      Stores a file of 30 MB, then starts a download of it that is never read and an upload
      that sends a little and pauses, each on its own session, and prints "stalled": the caller
      then stops the router. The transfers stay as they are, neither read nor sent, until the
      caller makes the file SCRATCH/stopped; then "done" is printed.
"""
import ftplib
import io
import os
import socket
import sys
import time

ftp_port, scratch = int(sys.argv[1]), sys.argv[2]
LIMIT = 300.0  # only a caller that never says so ends the wait this way


def session():
    f = ftplib.FTP()
    f.connect("127.0.0.1", ftp_port, timeout=30)
    f.login("admin", "")
    f.voidcmd("TYPE I")
    return f


up = session()
up.storbinary("STOR big.bin", io.BytesIO(os.urandom(30 << 20)))
down = session()
retr = down.transfercmd("RETR big.bin")
retr.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
stor = up.transfercmd("STOR paused.bin")
stor.sendall(b"x" * 100000)
time.sleep(1)  # the router is at both: writing what is not read, waiting for what does not come
print("stalled", flush=True)
deadline = time.time() + LIMIT
while not os.path.exists(os.path.join(scratch, "stopped")) and time.time() < deadline:
    time.sleep(0.1)
print("done", flush=True)
