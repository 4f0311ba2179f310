#!/usr/bin/python3
"""A FreeRADIUS server on loopback for tests and benchmarks, from a scratch copy of the
system's configuration: listening on free ports of 127.0.0.1 and ::1 only, answering
rejections at once, with the users the hotspot tests log in as.

As a module: start(scratch_dir, signed=True) -> Server (proc, auth, acct, log). As a program:
freeradius.py SCRATCH_DIR prints "AUTH ACCT" once the server is ready, then waits until it
is told to stop (SIGTERM), stopping the server with it.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

SECRET = "testing123"
# carol's byte allowance: more than her traffic in any test run, so that her session stays.
CAROL_BYTES = 1000000000

# Every answer carries a Message-Authenticator, as the client wants when its request had one:
# FreeRADIUS from before 3.2.5 adds it only when the reply holds the attribute.
SIGNED = '''
DEFAULT
\tMessage-Authenticator := 0x00,
\tFall-Through = Yes

'''

USERS = '''
bob Cleartext-Password := "bobpass"
\tSession-Timeout = 3600,
\tMikrotik-Rate-Limit = "1M/2M",
\tClass = "bob-class"

carol Cleartext-Password := "carolpass"
\tMikrotik-Group = "1-week",
\tMikrotik-Total-Limit = %d,
\tMikrotik-Address-List = "radius-users",
\tIdle-Timeout = 120

mallory Cleartext-Password := "mallorypass", Auth-Type := Reject
\tReply-Message = "Account",
\tReply-Message += "expired"

oscar Cleartext-Password := "oscarpass"
\tMikrotik-Rate-Limit = "-5/-5"

''' % CAROL_BYTES


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    def __init__(self, proc, auth, acct, log):
        self.proc, self.auth, self.acct, self.log = proc, auth, acct, log

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def configure(scratch, signed=True):
    raddb = os.path.join(scratch, "raddb")
    shutil.copytree("/etc/freeradius/3.0", raddb, symlinks=True)
    auth, acct, inner = free_udp_port(), free_udp_port(), free_udp_port()
    site = os.path.join(raddb, "sites-available", "default")
    text = open(site).read()
    text = re.sub(r"(?m)^(\s*)ipaddr = \*", r"\1ipaddr = 127.0.0.1", text)
    text = re.sub(r"(?m)^(\s*)ipv6addr = ::(\s)", r"\1ipv6addr = ::1\2", text)
    ports = iter([auth, acct, auth, acct])
    text = re.sub(r"(?m)^(\s*)port = 0", lambda m: "%sport = %d" % (m.group(1), next(ports)), text)
    open(site, "w").write(text)
    tunnel = os.path.join(raddb, "sites-available", "inner-tunnel")
    text = open(tunnel).read()
    text = re.sub(r"(?m)^(\s*)port = 18120", r"\g<1>port = %d" % inner, text)
    open(tunnel, "w").write(text)
    conf = os.path.join(raddb, "radiusd.conf")
    text = open(conf).read()
    text = re.sub(r"(?m)^(\s*)reject_delay = \d+", r"\1reject_delay = 0", text)
    # Logs, accounting details and the pid file stay in the scratch folder, and the server
    # keeps the rights of whoever starts it instead of switching to its system user.
    text = re.sub(r"(?m)^logdir = .*$", "logdir = " + scratch, text)
    text = re.sub(r"(?m)^run_dir = .*$", "run_dir = " + scratch, text)
    text = re.sub(r"(?m)^(\s*)(user|group) = freerad$", r"\1# \2 = freerad", text)
    open(conf, "w").write(text)
    users = os.path.join(raddb, "mods-config", "files", "authorize")
    rest = open(users).read()
    open(users, "w").write((SIGNED if signed else "") + USERS + rest)
    return raddb, auth, acct


def start(scratch, signed=True):
    """signed: answers carry a Message-Authenticator; without it they go as FreeRADIUS
    3.2.1 sends them by default."""
    raddb, auth, acct = configure(scratch, signed)
    log = os.path.join(scratch, "freeradius.log")
    out = open(log, "w")
    proc = subprocess.Popen(["freeradius", "-X", "-d", raddb], stdout=out, stderr=subprocess.STDOUT)
    server = Server(proc, auth, acct, log)
    # A loaded machine may take many seconds to read the configuration; the wait ends as soon
    # as the server says it is ready, or when it exits.
    deadline = time.time() + 90
    while time.time() < deadline:
        if "Ready to process requests" in server.output():
            return server
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    server.stop()
    raise RuntimeError("freeradius did not start:\n" + server.output()[-3000:])


if __name__ == "__main__":
    server = start(sys.argv[1])
    # The handler only passes the signal on: the wait below returns once the server is gone.
    signal.signal(signal.SIGTERM, lambda *_: server.proc.terminate())
    print(server.auth, server.acct, flush=True)
    server.proc.wait()
