#!/usr/bin/python3
"""A session ends with its user, on the running program: a user with sessions open over the
API (librouteros), SSH (OpenSSH), Telnet (a socket), FTP (ftplib), the browser console (its
token) and the web terminal (a WebSocket) is disabled, removed, removed with its name given to a
full user, or removed by a model change without keep-users. Every old session then acts no more
and never with the new user's rights. A re-enabled user works again, a change of group keeps
the session with the new rights, and the admin's own sessions go on throughout. A web terminal that ends says why in a last
line and then closes with a close frame.

Usage: sessions_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import ftplib
import io
import os
import re
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import boots_again, check, cmd, goes_down, gui_token, http, login, one  # noqa: E402
from routeros_checks import rows, wait_for  # noqa: E402
from raw_clients import ESC, WAIT, Reader, WebTerminal  # noqa: E402
from librouteros.exceptions import FatalError, TrapError  # noqa: E402

rc.setup(sys.argv)
# Write rights and every service, but not the policy right: only someone acting as a full user
# could add a user.
OP_POLICY = ("local,telnet,ssh,ftp,reboot,read,write,test,winbox,password,web,sniff,api,"
             "rest-api,!policy,!sensitive")


def service_port(name):
    return int(one("/ip/service", name=name)["port"])


def quietly(action):
    try:
        action()
    except Exception:  # a session that is closed already is what is looked for
        pass


def telnet_text(raw):
    return b"", re.sub(rb"\xff[\xfb-\xfe].|\xff\xfa.*?\xff\xf0", b"", raw).decode("utf-8", "replace")


class Api:
    def __init__(self, user, password):
        self.c, self.fatal = login(user, password), ""

    def run(self, line):
        path, _, args = line.partition(" ")
        try:
            cmd(path, self.c, **dict(a.split("=", 1) for a in args.split()))
        except FatalError as e:
            self.fatal = str(e)
            raise

    def act(self, name):
        quietly(lambda: self.run("/system/identity/set name=" + name))
        quietly(lambda: self.run("/user/add name=evil-%s group=full password=x" % name))

    def closed(self):
        try:
            self.run("/system/identity/print")
        except TrapError:
            return False
        except Exception:
            return True
        return False

    def close(self):
        quietly(self.c.close)


class Ssh:
    def __init__(self, user, password):
        env = dict(os.environ, SSH_ASKPASS=rc.askpass_file("askpass-" + user, password),
                   SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
        self.p = subprocess.Popen(
            ["ssh", "-T", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "PreferredAuthentications=password,keyboard-interactive",
             "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "-p", str(rc.ssh_port),
             user + "@127.0.0.1"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.out = ""
        threading.Thread(target=self.read, daemon=True).start()
        wait_for("the ssh console of %s" % user, lambda: "] > " in ESC.sub("", self.out), WAIT)

    def read(self):
        for chunk in iter(lambda: self.p.stdout.read1(4096), b""):
            self.out += chunk.decode("utf-8", "replace")

    def act(self, name):
        def typed():
            self.p.stdin.write(("/system identity set name=%s\r" % name).encode())
            self.p.stdin.write(("/user add name=evil-%s group=full password=x\r" % name).encode())
            self.p.stdin.flush()
        quietly(typed)

    def closed(self):
        return self.p.poll() is not None

    def close(self):
        quietly(self.p.kill)
        quietly(self.p.wait)


class Telnet:
    def __init__(self, user, password):
        self.s = socket.create_connection(("127.0.0.1", TELNET), timeout=10)
        self.r = Reader(self.s, telnet_text)
        self.r.until("Login: ", "telnet's login prompt")
        self.s.sendall(user.encode() + b"\r\n")
        self.r.until("Password: ", "telnet's password prompt")
        self.s.sendall(password.encode() + b"\r\n")
        self.r.until("] > ", "the telnet console of %s" % user)

    def act(self, name):
        quietly(lambda: self.s.sendall(
            ("/system identity set name=%s\r/user add name=evil-%s group=full password=x\r"
             % (name, name)).encode()))

    def closed(self):
        return self.r.eof

    def close(self):
        quietly(self.s.close)


class Ftp:
    def __init__(self, user, password):
        self.f = ftplib.FTP()
        self.f.connect("127.0.0.1", rc.ftp_port, timeout=30)
        self.f.login(user, password)

    def act(self, name):
        quietly(lambda: self.f.storbinary("STOR %s.txt" % name, io.BytesIO(b"x")))

    def closed(self):
        try:
            self.f.voidcmd("NOOP")
        except Exception:
            return True
        return False

    def close(self):
        quietly(self.f.close)


class Token:
    def __init__(self, user, password):
        self.t = gui_token(user, password)

    def exec(self, path, **args):
        return http("POST", "/gui/exec", body={"t": self.t, "cmd": path, "args": args})[1]

    def act(self, name):
        self.exec("/system/identity/set", name=name)
        self.exec("/user/add", name="evil-" + name, group="full", password="x")

    def closed(self):
        return self.exec("/system/identity/print").get("expired") is True

    def close(self):
        http("POST", "/gui/logout", body={"t": self.t})


class Terminal(WebTerminal):
    """The browser console's terminal of a console login of its own."""

    def __init__(self, user, password):
        super().__init__(gui_token(user, password), "the web terminal of %s" % user)

    def act(self, name):
        quietly(lambda: self.type("/system identity set name=%s\r" % name))
        quietly(lambda: self.type("/user add name=evil-%s group=full password=x\r" % name))


KINDS = [("api", Api), ("ssh", Ssh), ("telnet", Telnet), ("ftp", Ftp), ("token", Token),
         ("terminal", Terminal)]
TELNET = service_port("telnet")


def identity():
    return one("/system/identity")["name"]


def fresh_user(group="op"):
    for r in rows("/user", name="u"):
        cmd("/user/remove", **{".id": r[".id"]})
    if not rows("/user/group", name="op"):
        cmd("/user/group/add", name="op", policy=OP_POLICY)
    cmd("/user/add", name="u", group=group, password="pw")


def active_of(name):
    return [r for r in rows("/user/active") if r.get("name") == name]


def model_change():
    other = "hap-ac2" if one("/system/routerboard")["board-name"] != "hAP ac^2" else "rb4011"
    quietly(lambda: cmd("/sim/change-model", model=other, **{"keep-users": "no"}))
    goes_down()
    boots_again()
    cmd("/user/add", name="u", group="full", password="new")


def replace():
    cmd("/user/remove", numbers="u")
    cmd("/user/add", name="u", group="full", password="new")


CHANGES = [
    ("disabled", lambda: cmd("/user/set", numbers="u", disabled="yes"), "user disabled"),
    ("removed", lambda: cmd("/user/remove", numbers="u"), "user removed"),
    ("replaced", replace, "user removed"),
    ("model", model_change, None),
]

rc.api.path("sim", "settings").update(**{"boot-time": "1s"})
admin_token = Token("admin", "")
admin_term = Terminal("admin", "")

for change, how, why in CHANGES:
    fresh_user()
    sessions = {kind: make("u", "pw") for kind, make in KINDS}
    # The terminal's console session and the terminal itself are a row each.
    check(len(active_of("u")) == 7, "%s: seven sessions of u in /user/active: %r"
          % (change, active_of("u")))
    check({r["group"] for r in active_of("u")} == {"op"}, "%s: u's sessions listed in op" % change)
    for kind, s in sessions.items():
        if kind == "ftp":
            continue  # its write is a file, not the identity
        s.act("pre-%s-%s" % (change, kind))
        wait_for("%s: the %s session of u works before" % (change, kind),
                 lambda: identity() == "pre-%s-%s" % (change, kind), WAIT)
    sessions["ftp"].act("pre-" + change)
    check(rows("/file", name="pre-%s.txt" % change), "%s: u's FTP session stores a file" % change)

    how()
    for kind, s in sessions.items():
        s.act("post-%s-%s" % (change, kind))
    for kind, s in sessions.items():
        wait_for("%s: the %s session of u ends" % (change, kind), s.closed, WAIT)
    if change == "model":
        rc.api = login("admin", "")
    check(not identity().startswith("post-"), "%s: an old session set the identity %s"
          % (change, identity()))
    check(not [r for r in rows("/user") if r["name"].startswith("evil-")],
          "%s: an old session added a user: %r" % (change, rows("/user")))
    check(not rows("/file", name="post-%s.txt" % change), "%s: the old FTP session stored" % change)
    check(not active_of("u"), "%s: /user/active lists an old session: %r" % (change, active_of("u")))
    if why:
        check(sessions["api"].fatal == "session terminated: " + why,
              "%s: the API's last word: %r" % (change, sessions["api"].fatal))
        check("Session closed: %s." % why in sessions["terminal"].r.seen(),
              "%s: the terminal's last line: %r" % (change, sessions["terminal"].r.seen()[-200:]))
        # The browser sees the terminal closed, not lost: a close frame follows that line.
        last = sessions["terminal"].frames[-2:]
        check(len(last) == 2 and b"Session closed: " in last[0][1] and last[1][0] == 8,
              "%s: the terminal's last frames: %r" % (change, last))
    for s in sessions.values():
        s.close()

    # The admin's own console goes on: through a model change too, as the console expects.
    wait_for("%s: the admin's token works" % change,
             lambda: admin_token.exec("/system/identity/set", name="by-admin-" + change) == {
                 "items": [], "ret": ""}, WAIT)
    if change != "model":
        check(not admin_term.closed(), "%s: the admin's terminal is open" % change)
        admin_term.type("/system identity set name=admin-term-%s\r" % change)
        wait_for("%s: the admin's terminal works" % change,
                 lambda: identity() == "admin-term-" + change, WAIT)

    if change == "disabled":
        # A user enabled again logs in again and works.
        cmd("/user/set", numbers="u", disabled="no")
        again = Api("u", "pw")
        again.run("/system/identity/set name=again")
        check(identity() == "again", "a re-enabled user works")
        again.close()

# A change of group keeps the sessions, with the new group's rights from the next command.
fresh_user("read")
reader = {kind: make("u", "pw") for kind, make in [("api", Api), ("token", Token)]}
for kind, s in reader.items():
    s.act("as-read-" + kind)
check(not identity().startswith("as-read"), "a read user set the identity")
cmd("/user/set", numbers="u", group="op")
for kind, s in reader.items():
    s.act("as-op-" + kind)
    check(identity() == "as-op-" + kind, "the %s session writes with its new group" % kind)
    check(not s.closed(), "the %s session is still open" % kind)
wait_for("u's sessions listed in op",
         lambda: {r["group"] for r in active_of("u")} == {"op"} and len(active_of("u")) == 2, WAIT)

print("ok")
