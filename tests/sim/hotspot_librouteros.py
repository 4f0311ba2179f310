#!/usr/bin/python3
"""Hotspot logins of a running router as a user's tools drive them: librouteros over the API,
with a FreeRADIUS server on loopback for the RADIUS logins and their accounting.

Usage: hotspot_librouteros.py API_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import re
import sys
import time

from librouteros import connect
from librouteros.exceptions import TrapError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, rows, one, cmd, trap_of, logs, wait_for  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import freeradius  # noqa: E402

api_port, scratch = int(sys.argv[1]), sys.argv[2]


def login(user="admin", password=""):
    return connect(host="127.0.0.1", username=user, password=password, port=api_port, timeout=30)


api = rc.api = login()


def ret(path, **args):
    out = cmd(path, **args)
    check(out and "ret" in out[-1], "%s answers an id: %r" % (path, out))
    return out[-1]["ret"]


def hotspot_login(user, password, ip, **more):
    return cmd("/ip/hotspot/active/login", user=user, password=password, ip=ip, **more)


def secs(text):
    """Seconds of a duration as the router prints it: "1h", "59m59s", "1w2d"."""
    unit = {"w": 604800, "d": 86400, "h": 3600, "m": 60, "s": 1}
    return sum(int(n) * unit[u] for n, u in re.findall(r"(\d+)([wdhms])", text))


def left_of_hour(session):
    """The once-a-second step may count a second between a login and its first read: what
    stays constant is the time left plus the time used."""
    return secs(session["session-time-left"]) + secs(session["uptime"]) == 3600


def refused(user, password, ip, **more):
    try:
        hotspot_login(user, password, ip, **more)
    except TrapError as e:
        return e.message
    return None


V = one("/ip/hotspot/user", comment="sample voucher")["name"]
wait_for("a hotspot port runs",
         lambda: any(r["running"] for r in rows("/interface")
                     if r["name"] in [p["interface"] for p in rows("/interface/bridge/port", bridge="bridge-hotspot")]))

# Arguments.
check(trap_of("/ip/hotspot/active/login", password="x", ip="10.5.50.2")
      == "missing value(s) of argument(s) user", "no user")
check(trap_of("/ip/hotspot/active/login", user=V) == "missing value(s) of argument(s) ip", "no ip")
check(refused(V, V, "10.5.50.2", **{"mac-address": "AB:CD"}) == "invalid value for argument mac-address",
      "short mac")

# The sample voucher logs in from a new device.
api.path("ip", "hotspot", "user", "profile").update(
    **{".id": one("/ip/hotspot/user/profile", name="1-hour")[".id"], "on-login": ":log info hs-on-login"})
sid = ret("/ip/hotspot/active/login", user=V, password=V, ip="10.5.50.77")
session = one("/ip/hotspot/active", **{".id": sid})
check(session["login-by"] == "api" and left_of_hour(session)
      and session["user"] == V and session["address"] == "10.5.50.77" and session["server"] == "hotspot1"
      and session["radius"] is False, "session: %r" % session)
client = one("/sim/client", address="10.5.50.77")
check(re.fullmatch(r"api-[0-9A-F]{6}", client["name"]) and client["hotspot-user"] == V
      and client["name"][4:] == client["mac-address"].replace(":", "")[6:], "client: %r" % client)
queue = one("/queue/simple", name="<hotspot-%s>" % V)
check(queue["target"] == "10.5.50.77/32" and queue["max-limit"] == "2M/2M" and queue["dynamic"],
      "queue: %r" % queue)
cookie = one("/ip/hotspot/cookie", user=V)
check(cookie["mac-cookie"] is True and cookie["mac-address"] == client["mac-address"], "cookie: %r" % cookie)
check("%s (10.5.50.77): logged in" % V in logs(), "logged in line")
check(one("/ip/hotspot/host", **{"mac-address": client["mac-address"]})["authorized"], "host authorised")
wait_for("on-login script", lambda: "hs-on-login" in logs())

# Refusals.
check(refused(V, V, "10.5.50.78") == "no more sessions are allowed for user", "second device")
check("%s (10.5.50.78): login failed: no more sessions are allowed for user" % V in logs(),
      "second device line")
check(refused(V, "wrong", "10.5.50.79") == "invalid username or password", "wrong password")
check("%s (10.5.50.79): login failed: invalid username or password" % V in logs(), "wrong password line")
check(refused("default-trial", "", "10.5.50.80") == "invalid username or password", "default-trial")
# The same device again: its session, whatever the password.
check(ret("/ip/hotspot/active/login", user=V, password="nonsense", ip="10.5.50.77") == sid, "same device")

# Logout, the cookie's way back in, and an administrator's reset.
cmd("/sim/client/logout", numbers=client[".id"])
check("%s (10.5.50.77): logged out: user request" % V in logs(), "logout line")
check(not rows("/ip/hotspot/active") and not rows("/queue/simple", name="<hotspot-%s>" % V),
      "rows after logout")
cmd("/sim/client/disconnect", numbers=client[".id"])
cmd("/sim/client/connect", numbers=client[".id"])
again = one("/ip/hotspot/active", user=V)
check(again["login-by"] == "cookie" and again["address"] == "10.5.50.77", "cookie login: %r" % again)
api.path("ip", "hotspot", "active").remove(again[".id"])
check("%s (10.5.50.77): logged out: admin reset" % V in logs(), "admin reset line")
sid = ret("/sim/client/login", numbers=client[".id"], user=V, password=V)
check(one("/ip/hotspot/active", **{".id": sid})["login-by"] == "http-chap", "client login")
cmd("/sim/client/logout", numbers=client[".id"])

# Two servers: a new device joins the one whose network holds its address, else the last.
lan_server = ret("/ip/hotspot/add", name="hs-lan", interface="bridge-lan", profile="hsprof1")
# One user for each case: a user may hold one session.
for user, server in [("first-1", "hotspot1"), ("first-2", "hotspot1"), ("lan-1", "hs-lan"),
                     ("lan-2", "hs-lan")]:
    api.path("ip", "hotspot", "user").add(name=user, password="pw-" + user, server=server)
for user, ip, want in [("first-1", "10.5.50.61", "hotspot1"),
                       ("lan-1", "192.168.88.61", "hs-lan"),
                       ("lan-2", "172.16.9.61", "hs-lan"),
                       ("first-2", "172.16.9.62", "invalid username or password")]:
    try:
        got = one("/ip/hotspot/active", **{".id": ret("/ip/hotspot/active/login", user=user,
                                                       password="pw-" + user, ip=ip)})["server"]
    except TrapError as e:
        got = e.message
    check(got == want, "%s from %s: want %r, got %r" % (user, ip, want, got))
for session in rows("/ip/hotspot/active"):
    api.path("ip", "hotspot", "active").remove(session[".id"])
api.path("ip", "hotspot").remove(lan_server)

# Secrets are for those who may see them.
api.path("user").add(name="reader", group="read", password="readerpass")
reader = login("reader", "readerpass")
check(all("password" not in r for r in rows("/ip/hotspot/user", reader)), "reader sees passwords")
check(one("/ip/hotspot/user", name=V)["password"] == V, "admin sees the password")
check(trap_of("/ip/hotspot/user/get", reader, **{"numbers": V, "value-name": "password"})
      == "not enough permissions (9)", "reader gets a password")
check(not rows("/ip/hotspot/user", reader, password=V), "reader finds by password")

# RADIUS.
server = freeradius.start(scratch)
try:
    rid = ret("/radius/add", address="127.0.0.1", secret=freeradius.SECRET, service="hotspot",
              **{"authentication-port": str(server.auth), "accounting-port": str(server.acct)})
    check(all("secret" not in r for r in rows("/radius", reader)), "reader sees the secret")
    hsprof = one("/ip/hotspot/profile", name="hsprof1")[".id"]
    api.path("ip", "hotspot", "profile").update(**{".id": hsprof, "use-radius": "yes"})

    identity = one("/system/identity")["name"]
    bob_mac = "02:00:00:00:B0:0B"
    bob = ret("/ip/hotspot/active/login", user="bob", password="bobpass", ip="10.5.50.90",
              **{"mac-address": bob_mac})
    session = one("/ip/hotspot/active", **{".id": bob})
    check(session["radius"] is True and left_of_hour(session), "bob: %r" % session)
    check(one("/queue/simple", name="<hotspot-bob>")["max-limit"] == "1M/2M", "bob's queue")

    def requests(kind):
        # Whole requests only: the server writes a request's lines one by one, and a read in
        # between would see the first attributes alone. The line after the last attribute
        # ("(5) # Executing section ...") tells that it is whole.
        return re.findall(r"Received %s Id \d+ from 127\.0\.0\.1:\d+ .*?\n((?:\(\d+\) {3}.*\n)+)"
                          r"(?=\(\d+\) {0,2}\S)" % kind, server.output())

    def attrs(block):
        return dict(re.findall(r"\(\d+\) {3}(\S+) = (.*)", block))

    wait_for("access request seen", lambda: requests("Access-Request"))
    a = attrs(requests("Access-Request")[-1])
    first = requests("Access-Request")[-1].splitlines()[0]
    check("Message-Authenticator" in first, "message authenticator first: %r" % first)
    for key, want in [("User-Name", '"bob"'), ("User-Password", '"bobpass"'),
                      ("Service-Type", "Login-User"), ("NAS-Identifier", '"%s"' % identity),
                      ("NAS-Port-Type", "Wireless-802.11"), ("Called-Station-Id", '"hotspot1"'),
                      ("Calling-Station-Id", '"%s"' % bob_mac), ("Framed-IP-Address", "10.5.50.90"),
                      ("NAS-Port-Id", '"bridge-hotspot"'), ("Mikrotik-Host-IP", "10.5.50.90")]:
        check(a.get(key) == want, "access request %s: %r" % (key, a))
    check(a.get("Acct-Session-Id") == '"%08x"' % int(a.get("NAS-Port", "0")), "session id: %r" % a)

    def accounting(status):
        return [attrs(b) for b in requests("Accounting-Request") if "Acct-Status-Type = %s" % status in b]

    start = wait_for("accounting start", lambda: accounting("Start"))[-1]
    check(start.get("Class") == "0x626f622d636c617373" and start.get("Acct-Session-Id") == a["Acct-Session-Id"]
          and "Acct-Terminate-Cause" not in start and "Acct-Input-Octets" not in start, "start: %r" % start)
    # The stop carries the session's counters as the router showed them when it went. The
    # once-a-second step may count between the last read and the removal: the stop then tells
    # a later second than the row read, and bob logs in again for a pair with no step between.
    for tries in range(1, 6):
        shown = one("/ip/hotspot/active", **{".id": bob})
        sent = len(accounting("Stop"))
        api.path("ip", "hotspot", "active").remove(bob)
        stop = wait_for("accounting stop", lambda: accounting("Stop")[sent:])[0]
        check(stop.get("Acct-Terminate-Cause") == "Admin-Reset" and stop.get("Class") == "0x626f622d636c617373"
              and stop.get("Acct-Session-Id") == start["Acct-Session-Id"], "stop: %r" % stop)
        counted = [(stop.get("Acct-Session-Time"), secs(shown["uptime"])),
                   (stop.get("Acct-Input-Octets"), shown["bytes-in"]),
                   (stop.get("Acct-Output-Octets"), shown["bytes-out"]),
                   (stop.get("Acct-Input-Packets"), shown["packets-in"]),
                   (stop.get("Acct-Output-Packets"), shown["packets-out"])]
        check(all(got is not None and int(got) >= int(row) for got, row in counted),
              "stop %r behind the row %r" % (stop, shown))
        if int(stop["Acct-Session-Time"]) == secs(shown["uptime"]):
            check(all(int(got) == int(row) for got, row in counted), "stop %r, row %r" % (stop, shown))
            break
        check(tries < 5, "a step fell between the read and the removal five times")
        sent = len(accounting("Start"))
        bob = ret("/ip/hotspot/active/login", user="bob", password="bobpass", ip="10.5.50.90",
                  **{"mac-address": bob_mac})
        start = wait_for("accounting start again", lambda: accounting("Start")[sent:])[0]

    check(refused("mallory", "mallorypass", "10.5.50.91") == "Account expired", "mallory")
    check("mallory (10.5.50.91): login failed: Account expired" in logs(), "mallory line")
    check(refused("nobody", "x", "10.5.50.92") == "invalid username or password", "unknown user")
    check(refused("bob", "wrong", "10.5.50.93") == "invalid username or password", "bob's wrong password")

    # A group, a byte allowance and an address list from the reply.
    carol = ret("/ip/hotspot/active/login", user="carol", password="carolpass", ip="10.5.50.94")
    session = one("/ip/hotspot/active", **{".id": carol})
    # What is left of the allowance: the step may have counted carol's traffic already.
    check(session["limit-bytes-total"] + session["bytes-in"] + session["bytes-out"] == freeradius.CAROL_BYTES
          and session["idle-timeout"] == "2m", "carol: %r" % session)
    check(one("/queue/simple", name="<hotspot-carol>")["max-limit"] == "5M/10M", "carol's group rate")
    check(one("/ip/firewall/address-list", list="radius-users")["address"] == "10.5.50.94", "carol's list")

    def stats():
        return cmd("/radius/monitor", numbers=rid, once="")[0]

    # A rate limit that cannot be true is refused with a line in the log; the login goes on.
    oscar = ret("/ip/hotspot/active/login", user="oscar", password="oscarpass", ip="10.5.50.97")
    check(not rows("/queue/simple", name="<hotspot-oscar>"), "oscar's queue: %r" %
          rows("/queue/simple", name="<hotspot-oscar>"))
    check('reply from 127.0.0.1 for oscar: Mikrotik-Rate-Limit "-5/-5" is no rate limit, '
          'refused' in logs(), "oscar's line")
    api.path("ip", "hotspot", "active").remove(oscar)

    # FreeRADIUS as 3.2.1 answers by default, without a Message-Authenticator: refused.
    unsigned = freeradius.start(os.path.join(scratch, "unsigned"), signed=False)
    try:
        api.path("radius").update(**{".id": rid, "authentication-port": str(unsigned.auth)})
        before = stats()
        check(refused("bob", "bobpass", "10.5.50.98") == "RADIUS server is not responding",
              "an answer without Message-Authenticator")
        check(stats()["bad-replies"] >= before["bad-replies"] + 3, "bad replies: %r" % stats())
        check(logs().count("reply from 127.0.0.1 refused: it has no Message-Authenticator "
                           "although the request had one") == 1, "its line, once")
    finally:
        unsigned.stop()

    # A server that never answers, then none at all.

    api.path("radius").update(**{".id": rid, "authentication-port": "1999"})
    before = stats()
    check(refused("dave", "x", "10.5.50.95") == "RADIUS server is not responding", "no answer")
    # Another session's accounting counts as a request too (pending until its answer comes):
    # the unanswered login is told by its resends and time-out.
    after = wait_for("no request pending: %r" % stats(),
                     lambda: (lambda s: s if s["pending"] == 0 else None)(stats()))
    check(after["requests"] >= before["requests"] + 1 and after["resends"] == before["resends"] + 2
          and after["timeouts"] == before["timeouts"] + 1 and after["pending"] == 0,
          "monitor: %r -> %r" % (before, after))
    check("dave (10.5.50.95): login failed: RADIUS server is not responding" in logs(), "no answer line")
    api.path("radius").update(**{".id": rid, "service": "ppp"})
    check(refused("erin", "x", "10.5.50.96") == "RADIUS server is not responding", "no server")
    check(stats()["requests"] == after["requests"], "a request without a server")
finally:
    server.stop()
print("ok")
