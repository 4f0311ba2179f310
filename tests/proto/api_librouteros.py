#!/usr/bin/python3
"""Drives a router's API with librouteros, as a user's script would.

Usage: api_librouteros.py PORT [tls] [reboot]
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import ssl
import sys
import time

from librouteros import connect
from librouteros.exceptions import ConnectionClosed, LibRouterosError, TrapError
from librouteros.login import plain, token

port = int(sys.argv[1])
use_tls = "tls" in sys.argv[2:]
reboot = "reboot" in sys.argv[2:]


def wrapper():
    if not use_tls:
        return {}
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return {"ssl_wrapper": ctx.wrap_socket}


def login(user="admin", password="", method=plain):
    return connect(host="127.0.0.1", username=user, password=password, port=port,
                   login_method=method, timeout=10, **wrapper())


def check(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


def trap_of(fn):
    try:
        fn()
    except TrapError as e:
        return e.message
    return None


api = login()
check(login(method=token) is not None, "challenge login")

names = [i["name"] for i in api.path("interface")]
check("ether1" in names and "sfp-sfpplus1" in names, "interfaces: %r" % names)
identity = tuple(api("/system/identity/print"))
check(identity and identity[0].get("name"), "identity: %r" % (identity,))

addrs = api.path("ip", "address")
new_id = addrs.add(address="10.77.0.1/24", interface="ether2")
routes = [r for r in api.path("ip", "route") if r.get("dst-address") == "10.77.0.0/24"]
check(routes, "connected route of the new address")
dup = trap_of(lambda: addrs.add(address="10.77.0.1/24", interface="ether2"))
check(dup == "failure: already have such address", "duplicate address: %r" % dup)
addrs.remove(new_id)
check(not [a for a in addrs if a.get(".id") == new_id], "address removed")

bad = trap_of(lambda: login(password="wrong"))
check(bad == "invalid user name or password (6)", "wrong password: %r" % bad)
bad = trap_of(lambda: login(password="wrong", method=token))
check(bad == "invalid user name or password (6)", "wrong challenge: %r" % bad)

users = api.path("user")
if not [u for u in users if u.get("name") == "reader"]:
    users.add(name="reader", group="read", password="rd")
reader = login("reader", "rd")
check(list(reader.path("interface")), "a read user may print")
denied = trap_of(lambda: reader.path("ip", "address").add(address="10.78.0.1/24",
                                                          interface="ether2"))
check(denied == "not enough permissions (9)", "read user add: %r" % denied)

if reboot:
    tuple(api("/system/reboot"))
    try:
        tuple(api("/system/identity/print"))
        check(False, "the connection stays open after a reboot")
    except (ConnectionClosed, LibRouterosError, OSError):
        pass
    refused = False
    try:
        login()
    except (ConnectionClosed, LibRouterosError, OSError):
        refused = True
    check(refused, "a login while the router boots")
    for _ in range(100):
        try:
            api = login()
            break
        except (ConnectionClosed, LibRouterosError, OSError):
            time.sleep(0.1)
    msgs = [e.get("message") for e in api.path("log")]
    check("all interfaces initialised" in msgs, "boot log: %r" % msgs[-5:])

print("ok")
