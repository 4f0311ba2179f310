#!/usr/bin/python3
"""Drives the network tools, status commands and script jobs of a running router as a user's
tools would: librouteros and raw API sentences, and the ssh console.

Usage: tools_librouteros.py API_PORT SSH_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import subprocess
import sys
import time

from librouteros import connect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, cmd, logs, one, trap_of, wait_for  # noqa: E402

api_port, ssh_port, scratch = int(sys.argv[1]), sys.argv[2], sys.argv[3]
api = rc.api = connect(host="127.0.0.1", username="admin", password="", port=api_port, timeout=30)


wait_for("ether1 runs", lambda: [i for i in cmd("/interface/print") if i["name"] == "ether1" and i["running"]])

# Ping answers from the simulated network.
rows = cmd("/ping", address="127.0.0.1", count="2")
check([r["seq"] for r in rows] == [0, 1], "ping seqs: %r" % rows)
for r in rows:
    check(r["ttl"] == 64 and r["time"] == "50us" and r["packet-loss"] == 0 and r["size"] == 56
          and (r["min-rtt"], r["avg-rtt"], r["max-rtt"]) == ("50us",) * 3, "ping row: %r" % r)
rows = cmd("/tool/ping", host="192.168.88.1", count="1")
check(rows[0]["time"] == "80us", "own address: %r" % rows)
check(trap_of("/ping", count="1") == "missing value(s) of argument(s) address", "no address")
check(trap_of("/ping", address="no.such.name", count="1") == "invalid value for argument address",
      "bad name")

# Without a count the API's ping goes on until the request is cancelled.
p = api.protocol
p.writeSentence("/ping", "=address=127.0.0.1", "=interval=10ms", ".tag=p")
seen = []
while len(seen) < 3:
    word, words = p.readSentence()
    check(word == "!re" and ".tag=p" in words, "streamed row: %r %r" % (word, words))
    seen.append(words)
p.writeSentence("/cancel", "=tag=p", ".tag=c")
ends, trap = set(), None
while len(ends) < 2:
    word, words = p.readSentence()
    if word == "!trap":
        trap = words
    if word == "!done":
        ends.add([w for w in words if w.startswith(".tag=")][0])
check(trap and "=message=interrupted" in trap and "=category=2" in trap and ".tag=p" in trap,
      "cancelled ping: %r" % (trap,))

# Traceroute: the PC's gateway (the fallback in a namespace without a network), the target.
rows = cmd("/tool/traceroute", address="192.168.88.1")
check([(r["address"], r["last"]) for r in rows] == [("192.168.1.1", "40us"), ("192.168.88.1", "80us")],
      "traceroute: %r" % rows)
rows = cmd("/tool/traceroute", address="10.250.0.1")
check(rows[-1]["address"] == "" and rows[-1]["loss"] == "100%" and rows[-1]["status"] == "timeout",
      "unreachable traceroute: %r" % rows)

# The other network tools.
check(trap_of("/tool/fetch", url="http://127.0.0.1:1/") == "failure: fetch is disabled in the simulator",
      "fetch")
rows = cmd("/tool/bandwidth-test", address="127.0.0.1", duration="2s")
check([r["duration"] for r in rows] == ["1s", "2s"], "bandwidth test: %r" % rows)
mon = cmd("/interface/ethernet/monitor", numbers="ether1,ether3", once="")
check(mon[0]["status"] == "link-ok" and mon[0]["rate"] == "1Gbps", "ether1 monitor: %r" % mon)
check(mon[1]["status"] == "no-link" and "rate" not in mon[1], "ether3 monitor: %r" % mon)
scan = cmd("/interface/wireless/scan")
check(len(scan) == 6 and scan[0]["ssid"] == "Neighbour-WiFi", "scan: %r" % scan)

# Device and status commands.
res = cmd("/system/resource/print")[0]
want = {"version": "7.18.2 (stable)", "cpu": "ARMv7", "cpu-count": 4, "cpu-frequency": 1400,
        "total-memory": 1073741824, "total-hdd-space": 536870912,
        "board-name": "RB4011iGS+", "platform": "MikroTik", "bad-blocks": "0%",
        "build-time": "2025-03-11 11:59:04"}
check(all(res.get(k) == v for k, v in want.items()), "resource: %r" % res)
# Free space: what the file store has left of its 62% of the disk.
files = sum(int(f.get("size", 0)) for f in cmd("/file/print"))
check(res["free-hdd-space"] == 536870912 * 62 // 100 - files, "free space: %r" % res)
models = cmd("/sim/models/print")
check(len(models) == 24 and [m["key"] for m in models if m["current"]] == ["rb4011"],
      "models: %r" % models)
api.path("certificate").add(name="ca1", **{"common-name": "ca1", "key-usage": "key-cert-sign"})
cmd("/certificate/sign", numbers="ca1")
cert = [c for c in cmd("/certificate/print") if c["name"] == "ca1"][0]
check(cert["expires-after"] == "52w1d" and cert["authority"] and cert["issuer"] == "CN=ca1",
      "signed: %r" % cert)
rows = cmd("/interface/ethernet/cable-test", numbers="ether1,ether3")
check([r["status"] for r in rows] == ["link-ok", "no-link"], "cable test: %r" % rows)
rows = cmd("/system/package/update/check-for-updates")
check(rows[0]["status"] == "System is already up to date", "update check: %r" % rows)
check(trap_of("/system/package/update/install") == "System is already up to date", "install")
check(trap_of("/system/routerboard/upgrade") == "firmware is already up to date", "upgrade")
check(trap_of("/ip/hotspot/setup")
      == "interactive setup is not available here; add /ip hotspot entries directly", "setup")

# The ssh console's layout.
askpass = os.path.join(scratch, "askpass")
with open(askpass, "w") as f:
    f.write("#!/bin/sh\necho\n")
os.chmod(askpass, 0o700)
env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")


def ssh(command):
    out = subprocess.run(
        ["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "PreferredAuthentications=password,keyboard-interactive",
         "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "-p", ssh_port,
         "admin@127.0.0.1", command],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    return out.stdout.replace("\r\n", "\n")


out = ssh("/ping 127.0.0.1 count=3")
row = "127.0.0.1" + " " * 31 + "   56  64 50us       \n"
check(out == "  SEQ HOST                                     SIZE TTL TIME       STATUS\n"
      + "    0 " + row + "    1 " + row + "    2 " + row
      + "    sent=3 received=3 packet-loss=0% min-rtt=50us avg-rtt=50us max-rtt=50us\n\n",
      "ssh ping: %r" % out)
out = ssh("/tool traceroute 10.250.0.1")
check(out.splitlines()[0].startswith(" #  ADDRESS") and out.splitlines()[-1].endswith("100%     1             timeout"),
      "ssh traceroute: %r" % out)

# /system/script/run with the job table full counts the run and tells the refusal to the log,
# not to the command.
scripts = api.path("system", "script")
scripts.add(name="long", source=":delay 60s")
scripts.add(name="short", source=":log info short-ran")
scripts.add(name="other", source=":log info other-ran")

# The table holds 65 jobs; each run of "long" takes one.
for _ in range(65):
    check(cmd("/system/script/run", numbers="long") == [], "a run answers nothing")
wait_for("65 jobs", lambda: len(rc.rows("/system/script/job")) == 65)
check(one("/system/script", name="long")["run-count"] == 65, "long's count")

# Past the limit: each target counts its run, the command succeeds, the log says why not.
check(cmd("/system/script/run", numbers="short,other") == [], "a refused run answers nothing")
check(one("/system/script", name="short")["run-count"] == 1, "short's count")
check(one("/system/script", name="other")["run-count"] == 1, "other's count")
check(one("/system/script", name="short")["last-started"] != "", "short's start time")
for name in ("short", "other"):
    check("script error: too many scripts running (%s)" % name in logs(), "%s's refusal logged" % name)
check("short-ran" not in logs() and "other-ran" not in logs(), "nothing ran past the limit")

# Once a job ends, a run starts again. The job's row goes at once, the job itself at its
# next statement: a run given in between is refused again, and counted.
api.path("system", "script", "job").remove(rc.rows("/system/script/job")[0][".id"])


def short_runs():
    cmd("/system/script/run", numbers="short")
    return "short-ran" in logs() or (time.sleep(0.5) or "short-ran" in logs())


wait_for("short ran", short_runs, 30.0)
check(one("/system/script", name="short")["run-count"] >= 2, "short's second count")
for job in rc.rows("/system/script/job"):
    api.path("system", "script", "job").remove(job[".id"])
print("ok")
