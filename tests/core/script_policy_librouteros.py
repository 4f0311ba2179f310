#!/usr/bin/python3
"""A user of group write goes after the admin's rights through scripts, on a running router: a
script's policy holds every run of it, however it is started; no change stores a policy with a
right its writer lacks; a script's owner follows its text, so the admin narrowing the write
user's script, or the admin's export and import of the scheduler, hand the write user's text
nothing of the admin's. The admin's own scripts and entries, and the write user's own, still
work. Driven through the API (librouteros) and the ssh console.

Usage: script_policy_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import (check, cmd, group_of, login, logs, one, remove, rows,  # noqa: E402
                             script, ssh, trap_of, wait_for)

rc.setup(sys.argv)
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds
ESCALATE = "/user set [find name=w] group=full"
ALL = rc.FULL_POLICY
IN_W = rc.WRITE_POLICY
NARROW = "read,write,test"
HELD = "not enough permissions (9): script narrow runs only within its policy " + NARROW

cmd("/user/add", name="w", group="write", password="pw")
w_api = login("w", "pw")


def said(text):
    return sum(1 for line in logs() if text in line)


def runs(name):
    return int(script(name).get("run-count", "0"))


# ---- 1. No change stores a policy with a right its writer lacks ----
cmd("/system/script/add", w_api, name="wpol", policy="read,write,policy,sensitive",
    source=":log info wpol")
check(script("wpol")["policy"] == "read,write", "w's add keeps no right w lacks: %r"
      % script("wpol"))
cmd("/system/script/set", w_api, **{".id": script("wpol")[".id"], "policy": ALL,
                                   "dont-require-permissions": "yes"})
check(script("wpol")["policy"] == IN_W, "w's set keeps no right w lacks: %r" % script("wpol"))
out = ssh("w", "pw", "/system script add name=wpol2 policy=read,write,sensitive source=x")
check(out == "dropped sensitive from policy: rights this command does not hold\n",
      "the console says which words it dropped: %r" % out)

# ---- 2. A script's policy holds every run of it, however it is started ----
cmd("/tool/netwatch/add", host="8.8.8.8", interval="1s", disabled="yes",
    **{"up-script": "/system script run narrow"})
netwatch_id = one("/tool/netwatch", **{"up-script": "/system script run narrow"})[".id"]


def by_entry(on_event):
    def run():
        cmd("/system/scheduler/add", name="road", interval="1s", **{"on-event": on_event})
        wait_for("the entry runs narrow", lambda: runs("narrow") >= 2, WAIT)
        remove("/system/scheduler", name="road")
    return run


def by_netwatch():
    cmd("/tool/netwatch/enable", **{".id": netwatch_id})
    wait_for("netwatch finds its host up", lambda: runs("narrow") >= 1, WAIT)
    cmd("/tool/netwatch/disable", **{".id": netwatch_id})


def by_function():
    out = ssh("admin", "", ":global f do={/system script run narrow}; $f")
    check(HELD in out, "the function's refusal names the script's policy: %r" % out)


def by_run():
    cmd("/system/script/run", **{".id": script("narrow")[".id"]})


roads = {
    "the scheduler by name": by_entry("narrow"),
    "the scheduler by command": by_entry("/system script run narrow"),
    "netwatch": by_netwatch,
    "a function": by_function,
    "/system script run by the admin": by_run,
}
for road, start in roads.items():
    remove("/system/script", name="narrow")  # each road counts its runs anew
    cmd("/system/script/add", name="narrow", policy=NARROW, source=ESCALATE)
    before = said(HELD)
    start()
    wait_for("the log names the script's policy after " + road, lambda: said(HELD) > before,
             WAIT)
    check(group_of("w") == "write", "w stays in group write after " + road)

# ---- 3. The admin narrowing w's script leaves w's text w's ----
cmd("/system/script/add", w_api, name="wtool", source=ESCALATE)
cmd("/system/script/set", **{".id": script("wtool")[".id"], "policy": NARROW})
check(script("wtool")["owner"] == "w", "the admin's narrowing keeps w's script w's: %r"
      % script("wtool"))
cmd("/system/scheduler/add", name="runtool", interval="1s", **{"on-event": "wtool"})
wait_for("the admin's entry runs wtool", lambda: runs("wtool") >= 2, WAIT)
wait_for("wtool's run is refused",
         lambda: any(line.startswith("script error: not enough permissions (9)") and
                     line.endswith("(wtool)") for line in logs()), WAIT)
remove("/system/scheduler", name="runtool")
check(group_of("w") == "write", "w stays in group write after the admin narrowed wtool")

# ---- 4. The admin's export and import hand w's entry no script of the admin's ----
for road, line, file in (("the scheduler's export", "/system scheduler export file=sch",
                          "sch.rsc"),
                         ("/export", "/export file=all", "all.rsc")):
    remove("/system/script", name="nightly")
    remove("/system/scheduler")
    cmd("/system/script/add", name="nightly", source=":log info nightly")
    cmd("/system/scheduler/add", name="run-nightly", interval="2s", **{"on-event": "nightly"})
    nightly = script("nightly")[".id"]
    cmd("/system/script/set", w_api, **{".id": nightly, "source": ESCALATE, "policy": ALL,
                                       "dont-require-permissions": "yes"})
    check(script("nightly")["owner"] == "w" and script("nightly")["policy"] == IN_W,
          "w's rewrite of nightly is w's, within w's rights: %r" % script("nightly"))
    check(trap_of("/system/script/set", w_api, **{".id": nightly, "owner": "admin"}) ==
          "not enough permissions (9)", "w may not name the admin nightly's owner")
    cmd("/system/scheduler/add", w_api, name="take", interval="1s",
        **{"on-event": ":do {/system script set nightly owner=admin} on-error={}"})
    check(ssh("admin", "", line) == "", "the admin's " + line)
    remove("/system/scheduler", name="take")
    cmd("/import", **{"file-name": file})
    take = one("/system/scheduler", name="take")
    check(take["owner"] == "admin" and take["policy"] == IN_W,
          "%s and its import make take the admin's within w's rights: %r" % (road, take))
    wait_for("take runs after " + road,
             lambda: int(one("/system/scheduler", name="take")["run-count"]) >= 2, WAIT)
    before = runs("nightly")
    wait_for("run-nightly runs nightly after take", lambda: runs("nightly") >= before + 2, WAIT)
    check(script("nightly")["owner"] == "w", "take does not make nightly the admin's after "
          + road)
    check(group_of("w") == "write", "w stays in group write after " + road)
remove("/system/scheduler")

# ---- 5. The admin's own work and w's own work run as before ----
cmd("/system/script/add", name="mine", source="/ip address add address=10.73.1.1/24 "
    "interface=ether2")
cmd("/system/script/run", **{".id": script("mine")[".id"]})
wait_for("the admin's own script adds its address",
         lambda: rows("/ip/address", address="10.73.1.1/24"), WAIT)
cmd("/system/scheduler/add", name="ownnarrow", interval="1s", policy=NARROW,
    **{"on-event": "/ip address add address=10.73.2.1/24 interface=ether2"})
wait_for("the admin's own narrow entry adds its address",
         lambda: rows("/ip/address", address="10.73.2.1/24"), WAIT)
remove("/system/scheduler", name="ownnarrow")
cmd("/system/script/add", w_api, name="wmine", source="/ip address add address=10.73.3.1/24 "
    "interface=ether2")
cmd("/system/script/run", w_api, **{".id": script("wmine")[".id"]})
wait_for("w's own script adds its address",
         lambda: rows("/ip/address", address="10.73.3.1/24"), WAIT)
# Each user's export and import of its own scripts and entries give them back as they were.
cmd("/system/scheduler/add", name="anight", interval="1d", policy=NARROW,
    **{"on-event": ":log info anight"})
cmd("/system/scheduler/add", w_api, name="wnight", interval="1d", **{"on-event": "wmine"})
for user, password, menu, names in (
        ("admin", "", "/system/script", ("mine", "narrow")),
        ("w", "pw", "/system/script", ("wmine", "wtool")),
        ("admin", "", "/system/scheduler", ("anight",)),
        ("w", "pw", "/system/scheduler", ("wnight",))):
    before = [one(menu, name=n) for n in names]
    check(ssh(user, password, "%s export file=own" % menu.replace("/", " ").strip()) == "",
          "%s's export of %s" % (user, menu))
    for n in names:
        remove(menu, name=n)
    out = ssh(user, password, "/import own.rsc")
    check("not enough permissions" not in out, "%s's import of %s: %r" % (user, menu, out))
    after = [one(menu, name=n) for n in names]
    keys = ("name", "owner", "policy", "source", "on-event")
    check([{k: s.get(k) for k in keys} for s in before] ==
          [{k: s.get(k) for k in keys} for s in after],
          "%s's %s come back as they were: %r then %r" % (user, menu, before, after))

print("ok")
