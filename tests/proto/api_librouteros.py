#!/usr/bin/python3
"""Drives a router's API with librouteros, as a user's script would.

Usage: api_librouteros.py PORT [tls]
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import ssl
import sys

from librouteros import connect
from librouteros.exceptions import TrapError
from librouteros.login import plain, token

port = int(sys.argv[1])
use_tls = "tls" in sys.argv[2:]


def wrapper():
    if not use_tls:
        return {}
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return {"ssl_wrapper": ctx.wrap_socket}


def login(user="admin", password="", method=plain):
    return connect(host="127.0.0.1", username=user, password=password, port=port,
                   login_method=method, timeout=30, **wrapper())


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

# Secrets stay with users who hold the sensitive right, whatever the menu.
secrets = api.path("ppp", "secret")
if not [s for s in secrets if s.get("name") == "vpn-reader"]:
    secrets.add(name="vpn-reader", password="ppp-s3cret")
wgs = api.path("interface", "wireguard")
if not [w for w in wgs if w.get("name") == "wg-reader"]:
    wgs.add(name="wg-reader")
key = [w for w in wgs if w.get("name") == "wg-reader"][0].get("private-key")
check(key, "the full group sees the private key")
tuple(api("/sim/settings/set", **{"pc-wifi-password": "pcw-s3cret"}))
for path, secret in ((("ppp", "secret"), "ppp-s3cret"), (("interface", "wireguard"), key),
                     (("user",), "rd"), (("sim", "settings"), "pcw-s3cret")):
    rows = list(reader.path(*path))
    check(rows and not [r for r in rows if secret in r.values()],
          "a read user sees a secret of /%s: %r" % ("/".join(path), rows))
denied = trap_of(lambda: reader.path("ppp", "secret").update(**{".id": "vpn-reader",
                                                                  "password": "x"}))
check(denied == "not enough permissions (9)", "read user set: %r" % denied)
denied = trap_of(lambda: tuple(reader("/sim/settings/get",
                                      **{"value-name": "pc-wifi-password"})))
check(denied == "not enough permissions (9)", "read user get of the PC Wi-Fi password: %r" % denied)
shown = [s.get("pc-wifi-password") for s in api.path("sim", "settings")]
check(shown == ["pcw-s3cret"], "the full group sees the PC Wi-Fi password: %r" % shown)

print("ok")
