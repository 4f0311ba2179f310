#!/usr/bin/python3
"""Drives the simulated network of a running router as a user's tools would: librouteros
over the API, and the ssh console.

Usage: sim_librouteros.py API_PORT SSH_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import re
import subprocess
import sys

from librouteros import connect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, rows, one, cmd, trap_of, logs, goes_down, wait_for  # noqa: E402

api_port, ssh_port, scratch = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def login():
    return connect(host="127.0.0.1", username="admin", password="", port=api_port, timeout=30)


api = rc.api = login()


def port_id(name):
    return one("/sim/port", interface=name)[".id"]


def running(name):
    return one("/interface", name=name)["running"]


# The network comes up on its own, at the first step after the start.
wait_for("cabled ports run", lambda: all(running(n) for n in ("ether1", "ether2", "ether6", "ether7")))
check(not running("ether3"), "ether3 runs without a cable")
e3 = one("/interface/bridge/port", interface="ether3")
check(e3["status"] == "inactive" and e3["role"] == "disabled-port", "ether3 port: %r" % e3)

wan = wait_for("WAN client bound", lambda: [c for c in rows("/ip/dhcp-client") if c["status"] == "bound"])[0]
check(wan["address"] == "192.168.1.100/24" and wan["gateway"] == "192.168.1.1"
      and wan["secondary-dns"] == "8.8.8.8", "WAN binding: %r" % wan)
default = one("/ip/route", **{"dst-address": "0.0.0.0/0"})
check(default["distance"] == 1 and default["gateway"] == "192.168.1.1", "default route: %r" % default)
cloud = one("/ip/cloud")
check(cloud["status"] == "updated" and re.fullmatch(r"41\.223\.212\.\d+", cloud["public-address"]),
      "cloud: %r" % cloud)

# A laptop on the LAN bridge.
api.path("sim", "client").add(name="lap1", kind="laptop", interface="bridge-lan")
cmd("/sim/client/connect", numbers="lap1")
lap = one("/sim/client", name="lap1")
check(lap["status"] == "connected" and lap["port"] == "ether2"
      and lap["address"].startswith("192.168.88."), "lap1: %r" % lap)
mac = lap["mac-address"]
lease = one("/ip/dhcp-server/lease", **{"mac-address": mac})
check(lease["server"] == "defconf" and lease["address"] == lap["address"], "lease: %r" % lease)
one("/ip/pool/used", address=lap["address"], pool="dhcp_pool0", owner="defconf")
one("/ip/arp", address=lap["address"], interface="bridge-lan")
one("/interface/bridge/host", **{"mac-address": mac, "on-interface": "ether2"})
check("defconf assigned %s for %s lap1" % (lap["address"], mac) in logs(), "assigned line")

# The boot's first step brings ports up without a word; later changes are logged. A cabled
# port's counters move at every step: once they moved, the first step is behind.
first = one("/interface", name="ether2")["rx-byte"]
wait_for("a step after the first", lambda: one("/interface", name="ether2")["rx-byte"] != first)
cmd("/sim/port/unplug", numbers=port_id("ether2"))
check("ether2 link down" in logs(), "link down line")
check(one("/sim/client", name="lap1")["status"] == "link-down", "lap1 after unplug")
check(not rows("/ip/dhcp-server/lease", **{"mac-address": mac}), "lease after unplug")
msg = trap_of("/sim/client/connect", numbers="lap1")
check(msg == "no running port on bridge-lan (plug a cable in first)", "connect unplugged: %r" % msg)
cmd("/sim/port/plug", numbers=port_id("ether2"))
check("ether2 link up (speed 1Gbps, full duplex)" in logs(), "link up line")

api.path("sim", "client").add(name="wan1", kind="desktop", interface="ether1")
msg = trap_of("/sim/client/connect", numbers="wan1")
check(msg == "no DHCP server on ether1", "client on ether1: %r" % msg)

# A one-address pool, then a second pool behind it.
api.path("ip", "pool").add(name="tiny", ranges="192.168.88.250")
server = one("/ip/dhcp-server", name="defconf")
api.path("ip", "dhcp-server").update(**{".id": server[".id"], "address-pool": "tiny"})
cmd("/sim/client/connect", numbers="lap1")
check(one("/sim/client", name="lap1")["address"] == "192.168.88.250", "lap1 from tiny")
api.path("sim", "client").add(name="lap2", kind="laptop", interface="bridge-lan")
msg = trap_of("/sim/client/connect", numbers="lap2")
check(msg == "dhcp pool exhausted", "exhausted: %r" % msg)
check("defconf failed to give out IP address: pool <tiny> is empty" in logs(), "pool warning")
api.path("ip", "pool").add(name="spill", ranges="192.168.88.240-192.168.88.241")
api.path("ip", "pool").update(**{".id": one("/ip/pool", name="tiny")[".id"], "next-pool": "spill"})
cmd("/sim/client/connect", numbers="lap2")
check(one("/sim/client", name="lap2")["address"] == "192.168.88.240", "lap2 from spill")
check(one("/ip/pool/used", address="192.168.88.240")["pool"] == "spill", "spill row")

# The connection table names the PC as the WAN client does.
conns = wait_for("connections of lap2", lambda: rows("/ip/firewall/connection"))
pc = wan["address"].split("/")[0]
check(all(c["reply-dst-address"].startswith(pc + ":") for c in conns), "connections: %r" % conns)

lease = one("/ip/dhcp-server/lease", address="192.168.88.250")
cmd("/ip/dhcp-server/lease/make-static", numbers=lease[".id"])
check(not rows("/ip/pool/used", address="192.168.88.250"), "static lease still in the pool")
cmd("/sim/client/disconnect", numbers="lap1")
lease = one("/ip/dhcp-server/lease", address="192.168.88.250")
check(lease["status"] == "waiting" and not lease["dynamic"], "static lease: %r" % lease)

# Netwatch and the scheduler.
api.path("tool", "netwatch").add(host="127.0.0.1")
api.path("tool", "netwatch").add(host="192.168.88.77")
wait_for("netwatch up", lambda: one("/tool/netwatch", host="127.0.0.1").get("status") == "up")
wait_for("netwatch down", lambda: one("/tool/netwatch", host="192.168.88.77").get("status") == "down")
check("event up [ type: simple, host: 127.0.0.1 ]" in logs(), "netwatch up line")
check("event down [ type: simple, host: 192.168.88.77 ]" in logs(), "netwatch down line")
# A name is probed once it has an address: no false "down" comes before its first "up".
api.path("tool", "netwatch").add(host="localhost", interval="10s",
                                 **{"down-script": ":log info localhost-down-ran"})
wait_for("netwatch localhost up", lambda: one("/tool/netwatch", host="localhost").get("status") == "up")
check("event down [ type: simple, host: localhost ]" not in logs(), "false down line")
check("localhost-down-ran" not in logs(), "down-script ran for localhost")
api.path("system", "scheduler").add(name="every2", interval="2s", **{"on-event": ":log info every-two"})
wait_for("scheduled script ran", lambda: "every-two" in logs())
check(one("/system/scheduler", name="every2")["run-count"] >= 1, "run count")

# The ssh console reaches the same commands.
askpass = os.path.join(scratch, "askpass")
with open(askpass, "w") as f:
    f.write("#!/bin/sh\necho\n")
os.chmod(askpass, 0o700)
env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
out = subprocess.run(
    ["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
     "-o", "PreferredAuthentications=password,keyboard-interactive", "-o", "PubkeyAuthentication=no",
     "-o", "LogLevel=ERROR", "-p", ssh_port, "admin@127.0.0.1",
     "/sim client connect lap1; :put [/sim client get [find name=lap1] status]"],
    env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
check(out.stdout.strip().endswith("connected"), "ssh connect: %r %r" % (out.stdout, out.stderr))

# The uplink goes away.
api.path("sim", "settings").update(**{"wan-online": "no"})
wait_for("WAN client searching", lambda: one("/ip/dhcp-client")["status"] == "searching...")
check("dhcp-client on ether1 lost IP address 192.168.1.100/24" in logs(), "lost line")

# A start-up entry runs after a reboot.
api.path("system", "scheduler").add(name="atboot", **{"on-event": ":log info booted-by-scheduler"})
api.path("sim", "settings").update(**{"boot-time": "1s"})
cmd("/system/reboot")


# The session before the reboot ends with it; a login before that would find the old router.
goes_down()


def relogin():
    try:
        return login()
    except Exception:
        return None


api = rc.api = wait_for("login after the reboot", relogin)
wait_for("start-up entry after the reboot", lambda: "booted-by-scheduler" in logs())
print("ok")
