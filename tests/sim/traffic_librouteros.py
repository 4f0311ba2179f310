#!/usr/bin/python3
"""The network of a freshly started router filling and moving by itself, as librouteros
sees it: PPPoE boxes, LAN devices, guests with vouchers, counters, CPU, health and
connections, and the hotspot limits.

Usage: traffic_librouteros.py API_PORT
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys
import time

from librouteros import connect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, rows, cmd, logs  # noqa: E402

api = rc.api = connect(host="127.0.0.1", username="admin", password="", port=int(sys.argv[1]), timeout=30)


# Guests are watched all along: never more than two at once, each by voucher.
seen = {"most": 0, "users": set()}


def sample():
    guests = [c for c in rows("/sim/client") if c.get("kind") in ("phone", "laptop", "tablet")
              and c.get("dynamic") and c.get("interface") == "bridge-hotspot"]
    seen["most"] = max(seen["most"], len(guests))
    for s in rows("/ip/hotspot/active"):
        if s["user"] in ("short", "small"):
            continue
        check(s.get("login-by") == "http-chap", "a guest's login: %r" % s)
        seen["users"].add(s["user"])


def wait_for(what, test, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        sample()
        got = test()
        if got:
            return got
        time.sleep(0.5)
    check(False, what)


cmd("/sim/settings/set", **{"lan-devices": "2"})
cmd("/sim/generate-vouchers", count="4")
vouchers = {u["name"] for u in rows("/ip/hotspot/user") if u["name"] != "default-trial"}
cmd("/sim/settings/set", **{"auto-hotspot-clients": "yes", "max-hotspot-clients": "2"})


def active(name):
    found = rows("/ppp/active", name=name)
    return found[0] if found else None


# The PPPoE boxes dial the sample secrets, with consecutive session ids.
wait_for("client1 and client2 online", lambda: active("client1") and active("client2"), 30)
check({active("client1")["session-id"], active("client2")["session-id"]} == {"0x81000001", "0x81000002"},
      "session ids")
for name, rate in (("client1", "10M/10M"), ("client2", "20M/20M")):
    iface = "<pppoe-%s>" % name
    box = rows("/sim/client", name="CPE-" + name)
    check(len(box) == 1 and box[0]["status"] == "connected", "box of " + name)
    check(rows("/interface", name=iface)[0]["running"], iface + " runs")
    check(len(rows("/ip/address", interface=iface, address="10.10.10.1/32")) == 1, iface + " address")
    check(rows("/queue/simple", name=iface)[0]["max-limit"] == rate, iface + " queue")
    s = active(name)
    for line in ("%s: waiting for packets..." % iface, "%s logged in, %s from %s" % (name, s["address"], s["caller-id"]),
                 "%s: authenticated" % iface, "%s: connected" % iface):
        check(line in logs(), "log line " + line)
wait_for("client3 refused", lambda: "<pppoe-client3>: user client3 authentication failed" in logs(), 20)

# An administrator's reset; the box comes back with the next session.
cmd("/ppp/active/remove", **{".id": active("client1")[".id"]})
check("<pppoe-client1>: terminating... - admin-reset" in logs(), "terminating line")
check(rows("/ppp/secret", name="client1")[0]["last-disconnect-reason"] == "admin-reset", "disconnect reason")
wait_for("client1 back", lambda: active("client1"), 20)
check(active("client1")["session-id"] == "0x81000003", "next session id")

# Counters: the uplink, a port without a cable, the queues and the fasttrack rule.
wait_for("two LAN devices", lambda: len([c for c in rows("/sim/client") if c.get("interface") == "bridge-lan"
                                         and c.get("kind") != "cpe" and c["status"] == "connected"]) == 2, 40)
uncabled = [p["interface"] for p in rows("/sim/port") if not p["cable"]][0]


def counters():
    c = {i["name"]: i["rx-byte"] for i in rows("/interface") if i["name"] in ("ether1", uncabled)}
    q = {q["name"]: q["total-bytes"] for q in rows("/queue/simple")}
    f = [r["bytes"] for r in rows("/ip/firewall/filter") if r.get("action") == "fasttrack-connection"]
    return c, q, f


# A few steps of traffic: counted at each step, however long a busy machine takes for them.
before = counters()
queues = ("LAN-total", "<pppoe-client2>")


def grown():
    now = counters()
    moved = (now[0]["ether1"] - before[0]["ether1"] >= 3000 and all(now[1][q] > before[1][q] for q in queues)
             and now[2][0] > before[2][0])
    return now if moved else None


after = wait_for("the counters grow", grown, 30)
check(after[0]["ether1"] - before[0]["ether1"] >= 3000, "ether1 rx-byte grows")
check(after[0][uncabled] == before[0][uncabled], "an uncabled port stands still")
for q in queues:
    check(after[1][q] > before[1][q], "queue %s counts" % q)
check(after[2][0] > before[2][0], "the fasttrack rule counts")
check(cmd("/interface/monitor-traffic", interface="ether1", once=True)[0]["rx-bits-per-second"] >= 8000,
      "monitor-traffic ether1")

# Load, sensors and the connection table.
check([(r[".id"], r["cpu"]) for r in rows("/system/resource/cpu")] == [("*%d" % i, "cpu%d" % i) for i in range(4)],
      "four cores")
health = {r["name"]: r["value"] for r in rows("/system/health")}
check(set(health) == {"voltage", "temperature", "cpu-temperature"}, "sensors %r" % health)
check(24.0 <= float(health["voltage"]) <= 24.3, "voltage")
check(int(health["cpu-temperature"]) == int(health["temperature"]) + 6, "cpu temperature")
conns = rows("/ip/firewall/connection")
check(1 <= len(conns) <= 304 and all(c["dst-address"].endswith(":443") for c in conns), "connections")

# The hotspot limits, counted by the traffic of each second.
cmd("/ip/hotspot/user/add", name="short", password="p", **{"limit-uptime": "3s"})
cmd("/ip/hotspot/user/add", name="small", password="p", **{"limit-bytes-total": "1000"})
for name in ("lim1", "lim2"):
    cmd("/sim/client/add", name=name, kind="desktop", interface="bridge-hotspot")
    cmd("/sim/client/connect", numbers=rows("/sim/client", name=name)[0][".id"])
for name, user in (("lim1", "short"), ("lim2", "small")):
    c = rows("/sim/client", name=name)[0]
    cmd("/ip/hotspot/active/login", user=user, password="p", **{"mac-address": c["mac-address"], "ip": c["address"]})
wait_for("uptime limit", lambda: any(l.endswith("): logged out: uptime limit reached") and l.startswith("short ")
                                     for l in logs()), 30)
check(rows("/ip/hotspot/user", name="short")[0]["uptime"] == "3s", "the uptime at the limit")
wait_for("traffic limit", lambda: any(l.startswith("small ") and l.endswith("traffic limit reached") for l in logs()), 30)

# Guests: at least one voucher login by now, or soon.
wait_for("a guest logged in", lambda: seen["users"], 60)
check(seen["most"] <= 2, "at most two guests: %d" % seen["most"])
sample_voucher = [u["name"] for u in rows("/ip/hotspot/user") if u.get("comment") == "sample voucher"]
check(seen["users"] <= vouchers | set(sample_voucher), "guests use vouchers: %r" % seen["users"])
cmd("/sim/settings/set", **{"auto-hotspot-clients": "no"})
wait_for("guests gone", lambda: not [c for c in rows("/sim/client")
                                     if c.get("interface") == "bridge-hotspot" and c.get("dynamic")], 30)
check(not rows("/ip/hotspot/active"), "no guest sessions left")
print("ok")
