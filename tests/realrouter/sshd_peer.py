#!/usr/bin/python3
# The forced command of the private sshd: a scripted RouterOS console and SCP peer that
# records every byte it is sent. What it does comes from files in its own folder.
import os, sys, time

here = os.path.dirname(os.path.abspath(__file__))
cmd = os.environ.get("SSH_ORIGINAL_COMMAND", "")
with open(os.path.join(here, "commands.log"), "a") as f:
    f.write(cmd + "\n")

inp = sys.stdin.buffer
out = sys.stdout.buffer
rec = open(os.path.join(here, "received.bin"), "wb", buffering=0)


def read(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            break
        data += chunk
    rec.write(data)
    return data


def readline():
    line = b""
    while not line.endswith(b"\n"):
        b = read(1)
        if not b:
            break
        line += b
    return line


def setting(name, default=b""):
    try:
        with open(os.path.join(here, name), "rb") as f:
            return f.read()
    except OSError:
        return default


def send(data):
    out.write(data)
    out.flush()


if cmd.startswith("scp ") and " -t " in cmd + " ":
    fail_at = int(setting("fail-at", b"0") or b"0")  # the n-th acknowledgement fails
    acks = 0

    def ack():
        global acks
        acks += 1
        if acks == fail_at:
            send(b"\x02  scp: disk full  \n")
            sys.exit(1)
        send(b"\x00")

    ack()
    while True:
        line = readline()
        if not line:
            break
        if line.startswith(b"C"):
            ack()
            size = int(line.split(b" ")[1])
            read(size + 1)
            ack()
        else:
            ack()
    sys.exit(0)

if cmd.startswith("scp -f "):
    read(1)
    for line in setting("header").splitlines(keepends=True):
        send(line)
        if line.startswith(b"C"):
            read(1)
            send(setting("body") + b"\x00")
            read(1)
            break
        if line.startswith(b"T"):
            read(1)
    sys.exit(0)

if cmd == "crlf":
    send(b"one\r\ntwo\r\nthree\rfour\r\n")
    sys.exit(0)
if cmd == "silent-fail":
    sys.exit(3)
if cmd == "hang":
    send(b"partial\r\n")
    time.sleep(30)
    sys.exit(0)
sys.exit(0)
