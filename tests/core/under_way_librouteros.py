#!/usr/bin/python3
"""What a session has under way ends with it, on the running program: an FTP download (RETR,
read slowly) and upload (STOR, paused), a browser console download (read slowly) and upload
(its body still coming), a REST and a browser console ping of eight probes, and a web terminal,
each of a user who is removed, disabled or logged out while it runs. The data connection and
the download close, the upload leaves no file, the pings are answered without their remaining
replies (REST: 401 "session terminated: user removed"; the console: its session expired), and
the terminal closes with a close frame after its last line. Meanwhile the admin's own
downloads and ping go on to their end.

Usage: under_way_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import ftplib
import io
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, cmd, gui_token, http, remove, rows, wait_for  # noqa: E402
from raw_clients import WAIT, WebTerminal, connections, requests_read, taken_in  # noqa: E402

rc.setup(sys.argv)
SIZE = 30 << 20
# The slow readers take this much at a time: the whole file takes far longer than any wait
# below, so that a transfer that goes on is never mistaken for one that ended.
PIECE = 16 << 10
PAUSE = 0.02
BIG = os.urandom(SIZE)


def fresh_user(name):
    remove("/user", name=name)
    cmd("/user/add", name=name, group="full", password="pw")


def remove_user(name):
    remove("/user", name=name)


def disable_user(name):
    cmd("/user/set", numbers=name, disabled="yes")


class SlowReader:
    """Reads a socket slowly in a task of its own until it ends or has brought the whole file;
    ended tells when it did."""

    def __init__(self, sock):
        self.sock, self.got, self.ended, self.fast = sock, 0, False, False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                k = self.sock.recv(PIECE)
            except OSError:
                k = b""
            if not k:
                break
            self.got += len(k)
            if self.got >= SIZE:
                break
            if not self.fast:
                time.sleep(PAUSE)
        self.ended = True

    def under_way(self, what):
        wait_for("%s under way" % what, lambda: self.got > 0, WAIT)
        check(not self.ended, "%s ended before its time" % what)


def ftp(user, password):
    f = ftplib.FTP()
    f.connect("127.0.0.1", rc.ftp_port, timeout=WAIT)
    f.login(user, password)
    f.voidcmd("TYPE I")
    return f


def console_download(token):
    """A download of the console's files call, its body read slowly."""
    s = socket.create_connection(("127.0.0.1", rc.www_port), timeout=WAIT)
    s.sendall(("GET /gui/files/download?name=big.bin&t=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               "\r\n" % (token, rc.www_port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        check(got, "the download's answer: %r" % head)
        head += got
    check(b" 200 " in head.split(b"\r\n")[0], "the download's answer: %r" % head)
    return SlowReader(s)


def ends_soon(reader, what):
    wait_for("%s ends with its session" % what, lambda: reader.ended, WAIT)
    check(reader.got < SIZE, "%s went on to its end: %d bytes" % (what, reader.got))


def goes_on(reader, what):
    reader.fast = True
    wait_for("%s goes on to its end" % what, lambda: reader.ended, WAIT)
    check(reader.got >= SIZE, "%s ended after %d bytes" % (what, reader.got))


# The file that every download fetches.
up = ftp("admin", "")
up.storbinary("STOR big.bin", io.BytesIO(BIG))
up.quit()

# An FTP download stops when its user goes, by removal or by disabling, while the admin's
# own download at the same time goes on; an upload under way leaves no file.
for end in (remove_user, disable_user):
    what = "ftp download (%s)" % end.__name__
    fresh_user("dl")
    mine, theirs = ftp("dl", "pw"), ftp("admin", "")
    dl = SlowReader(mine.transfercmd("RETR big.bin"))
    own = SlowReader(theirs.transfercmd("RETR big.bin"))
    dl.under_way(what)
    own.under_way("the admin's ftp download")
    end("dl")
    ends_soon(dl, what)
    goes_on(own, "the admin's ftp download")
    theirs.voidresp()
    theirs.quit()

fresh_user("ul")
stor = ftp("ul", "pw")
data = stor.transfercmd("STOR half.bin")
data.sendall(b"x" * 100000)
taken_in(data, "the router takes what came of the ftp upload, and waits for more")
remove_user("ul")


def closed(sock):
    """Whether the router has closed an upload's connection: it reads the end, or what is sent
    on fails. Until then the upload goes on coming, slowly, as from a slow link."""
    try:
        sock.settimeout(0.2)
        if sock.recv(1) == b"":
            return True
    except socket.timeout:
        pass
    except OSError:
        return True
    try:
        sock.sendall(b"x" * 1000)
    except OSError:
        return True
    return False


wait_for("the ftp upload's data connection closes with its session", lambda: closed(data), WAIT)
data.close()
time.sleep(1)  # an upload that were still taken would be stored as the connection ended
check(not rows("/file", name="half.bin"), "an upload of a removed user was stored")

# A console download stops when its session ends, by its user's removal or by its logout,
# while the admin's own goes on.
for how in ("removed", "logged out"):
    what = "console download (%s)" % how
    fresh_user("dl")
    token, admin_token = gui_token("dl", "pw"), gui_token("admin", "")
    dl, own = console_download(token), console_download(admin_token)
    dl.under_way(what)
    own.under_way("the admin's console download")
    if how == "removed":
        remove_user("dl")
    else:
        http("POST", "/gui/logout", body={"t": token})
    ends_soon(dl, what)
    goes_on(own, "the admin's console download")

# A console upload whose body is still coming stores nothing once its user is gone.
fresh_user("ul")
token = gui_token("ul", "pw")
boundary = "b0undary"
head = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"late.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
tail = ("\r\n--%s--\r\n" % boundary).encode()
body_len = len(head) + (4 << 20) + len(tail)
u = socket.create_connection(("127.0.0.1", rc.www_port), timeout=WAIT)
u.sendall(("POST /gui/files/upload?t=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: "
           "multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
           % (token, rc.www_port, boundary, body_len)).encode() + head + b"y" * (1 << 20))
taken_in(u, "the router takes what came of the console upload, and waits for more")
remove_user("ul")


# Half of the wait elsewhere: the web services end on their own, after 30 s, a request that
# has not come whole.
wait_for("the console upload's connection closes with its session", lambda: closed(u), WAIT / 2)
u.close()
check(not rows("/file", name="late.bin"), "a console upload of a removed user was stored")

# A ping under way over REST or the console ends at its user's removal without its remaining
# replies, while the admin's own ping at the same time sends all its probes.
PING = {"address": "127.0.0.1", "count": "8"}


def rest_ping(user, password):
    return http("POST", "/rest/ping", user, password, PING)


def console_ping(token):
    return http("POST", "/gui/exec", body={"t": token, "cmd": "/ping", "args": PING})


def removed_meanwhile(user, calls):
    """Starts each call (a name and what it does) in a task of its own, removes user a second
    after the router has read their requests, and gives what each call answered by its name."""
    answers = {}
    tasks = [threading.Thread(target=lambda n=n, c=c: answers.__setitem__(n, c()))
             for n, c in calls.items()]
    before = connections(rc.www_port)
    for t in tasks:
        t.start()
    requests_read(rc.www_port, before, len(tasks), "the router has the calls")
    # The calls last four seconds and more once started; the router starts them as it reads them.
    time.sleep(1)
    remove_user(user)
    for t in tasks:
        t.join(60)
    return answers


for road in ("rest", "console"):
    fresh_user("pg")
    token = gui_token("pg", "pw") if road == "console" else None
    admin_token = gui_token("admin", "")
    answers = removed_meanwhile("pg", {
        "pg": lambda: rest_ping("pg", "pw") if road == "rest" else console_ping(token),
        "admin": lambda: rest_ping("admin", "") if road == "rest" else console_ping(admin_token)})
    status, got = answers.get("pg", (None, None))
    if road == "rest":
        check(status == 401 and got == {"detail": "session terminated: user removed",
                                        "error": 401, "message": "Unauthorized"},
              "the REST ping of a removed user: %r %r" % (status, got))
    else:
        check(status == 200 and got == {"error": "session expired", "expired": True},
              "the console ping of a removed user: %r %r" % (status, got))
    status, got = answers.get("admin", (None, None))
    probes = got if road == "rest" else got.get("items") if isinstance(got, dict) else None
    check(status == 200 and isinstance(probes, list) and probes and probes[-1].get("sent") == "8",
          "the admin's %s ping: %r %r" % (road, status, got))

# A script pasted into the console (or its Run Script) ends with its session the same way: the
# removed user's script adds nothing after its delay, the admin's own runs to its end.
def console_script(token, late):
    return http("POST", "/gui/script/run", body={
        "t": token, "text": ":delay 4s; /ip firewall address-list add list=%s address=10.3.3.3"
                            % late})


fresh_user("sc")
tokens = {"sc": gui_token("sc", "pw"), "admin": gui_token("admin", "")}
answers = removed_meanwhile("sc", {u: lambda u=u: console_script(tokens[u], "late-" + u)
                                   for u in tokens})
check(answers.get("sc") == (200, {"error": "session expired", "expired": True}),
      "the console script of a removed user: %r" % (answers.get("sc"),))
check(not rows("/ip/firewall/address-list", list="late-sc"),
      "the script of a removed user went on after its delay")
check(rows("/ip/firewall/address-list", list="late-admin"),
      "the admin's own script ran to its end: %r" % (answers.get("admin"),))

# A web terminal of a removed user closes with its last line and a close frame.
fresh_user("tm")
term = WebTerminal(gui_token("tm", "pw"))
remove_user("tm")
wait_for("the terminal of a removed user closes", term.closed, WAIT)
last = term.frames[-2:]
check(len(last) == 2 and b"Session closed: user removed." in last[0][1] and last[1][0] == 8 and
      last[1][1][:2] == b"\x03\xe8", "the terminal's last frames: %r" % last)
term.close()

print("ok")
