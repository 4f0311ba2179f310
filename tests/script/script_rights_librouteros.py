#!/usr/bin/python3
"""A write user rewrites the admin's scripts and a read user goes after printed secrets, on a
running router, through the API (librouteros), REST, the browser console and the ssh console.

Usage: script_rights_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import (check, cmd, group_of, gui_token, http, login, logs, one,  # noqa: E402
                             rows, ssh, trap_of, wait_for)

api = rc.setup(sys.argv)
DENIED = "not enough permissions (9)"
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds


def script_errors(name):
    """The script,error lines that name the script."""
    return [r["message"] for r in rows("/log")
            if r.get("topics") == "script,error" and r["message"].endswith("(%s)" % name)]


cmd("/user/add", name="w", group="write", password="pw")
cmd("/user/add", name="rd", group="read", password="pr")
cmd("/ppp/secret/add", name="vpn1", password="ppp-s3cret")
admin_gui = gui_token("admin", "")

# ---- 1. The admin's script, rewritten by the write user, runs with no more than w's rights ----
# Each road by which the admin starts it: (script name, how).
roads = [
    ("by-api", lambda n: cmd("/system/script/run", **{".id": n})),
    ("by-rest", lambda n: http("POST", "/rest/system/script/run", "admin", "", {".id": n})),
    ("by-gui-exec", lambda n: http("POST", "/gui/exec", body={
        "t": admin_gui, "cmd": "/system/script/run", "args": {".id": n}})),
    ("by-gui-script", lambda n: http("POST", "/gui/script/run", body={
        "t": admin_gui, "text": "/system script run " + n})),
    ("by-ssh", lambda n: ssh("admin", "", "/system script run " + n)),
    ("by-execute", lambda n: ssh("admin", "", ':execute "/system script run %s"' % n)),
    ("by-other-script", lambda n: (
        cmd("/system/script/add", name="outer-" + n, source="/system script run " + n),
        cmd("/system/script/run", **{".id": "outer-" + n}))),
    ("by-scheduler-inline", lambda n: cmd(
        "/system/scheduler/add", name="s-" + n, interval="1s",
        **{"on-event": "/system script run " + n})),
    ("by-scheduler-name", lambda n: cmd(
        "/system/scheduler/add", name="s-" + n, interval="1s", **{"on-event": n})),
]
for name, _ in roads:
    cmd("/system/script/add", name=name, source=":log info untouched")
    check(one("/system/script", name=name)["owner"] == "admin", "admin owns " + name)
    status, got = http("PATCH", "/rest/system/script/" + name, "w", "pw",
                       {"source": "/user set w group=full"})
    check(status == 200, "w rewrites %s: %r %r" % (name, status, got))
    check(one("/system/script", name=name)["owner"] == "w", "w owns %s now" % name)

for name, run in roads:
    run(name)
    lines = wait_for("the refusal of %s is logged" % name, lambda: script_errors(name), WAIT)
    check(all(DENIED in line for line in lines), "%s logged %r" % (name, lines))
    check(group_of("w") == "write", "w stays in group write after " + name)
    for entry in rows("/system/scheduler", name="s-" + name):
        cmd("/system/scheduler/remove", **{".id": entry[".id"]})

# The job row of such a run keeps the one who started it.
cmd("/system/script/add", name="slow", source=":delay 60s")
http("PATCH", "/rest/system/script/slow", "w", "pw", {"source": ":delay 61s"})
cmd("/system/script/run", **{".id": "slow"})
job = wait_for("slow runs", lambda: rows("/system/script/job", script="slow"), WAIT)[0]
check(job["owner"] == "admin", "the job's owner: %r" % job)
cmd("/system/script/job/remove", **{".id": job[".id"]})

# The admin's own script keeps every right; w's own script holds write, whoever runs it.
cmd("/system/script/add", name="admins", source="/user add name=by-admin group=read")
cmd("/system/script/run", **{".id": "admins"})
wait_for("the admin's own script adds a user", lambda: rows("/user", name="by-admin"), WAIT)
status, got = http("PUT", "/rest/system/script", "w", "pw", {
    "name": "ws", "source": "/ip address add address=10.99.0.1/24 interface=ether2\n"
                            "/user add name=by-w group=full"})
check(status in (200, 201), "w adds a script: %r %r" % (status, got))
for runner in ("w", "admin"):
    if rows("/ip/address", address="10.99.0.1/24"):
        cmd("/ip/address/remove", **{".id": one("/ip/address", address="10.99.0.1/24")[".id"]})
    before = len(script_errors("ws"))
    http("POST", "/rest/system/script/run", runner, "pw" if runner == "w" else "", {".id": "ws"})
    wait_for("w's script run by %s adds an address" % runner,
             lambda: rows("/ip/address", address="10.99.0.1/24"), WAIT)
    wait_for("w's script run by %s is refused the user" % runner,
             lambda: len(script_errors("ws")) > before, WAIT)
    check(not rows("/user", name="by-w"), "w's script made a full user when %s ran it" % runner)

# ---- 2. Files written from output that shows secrets are read like backups ----
for line in ("/ppp secret print show-sensitive file=ex2", "/ppp secret print file=ex2b", "/ip address print file=open1",
             ':execute script="/export show-sensitive" file=ex1.txt',
             ':execute script="/ppp secret print detail" file=ex3',
             ':execute script=":put [/ppp secret get vpn1 password]" file=ex4',
             ':execute script="/ip address print" file=open2'):
    ssh("admin", "", line)
secret_files = ("ex2.txt", "ex2b.txt", "ex1.txt", "ex3.txt", "ex4.txt")
open_files = ("open1.txt", "open2.txt")
for name in secret_files + open_files:
    wait_for(name + " is written", lambda: rows("/file", name=name), WAIT)
wait_for("the jobs end", lambda: not rows("/system/script/job"), WAIT)

reader = login("rd", "pr")
_, rest_files = http("GET", "/rest/file", "rd", "pr")
check(isinstance(rest_files, list), "REST /file of rd: %r" % (rest_files,))
api_files = cmd("/file/print", reader)
for name in secret_files + open_files:
    secret = name in secret_files
    shown = ssh("rd", "pr", ":put [/file get %s contents]" % name)
    check((DENIED in shown) == secret, "rd reads %s at the console: %r" % (name, shown))
    for how, listing in (("API", api_files), ("REST", rest_files)):
        row = [f for f in listing if f.get("name") == name]
        check(row and ("contents" in row[0]) != secret, "%s /file of rd shows %s: %r"
              % (how, name, row))
    check(("contents" in one("/file", name=name)) or not secret, "admin reads " + name)
check("ppp-s3cret" in one("/file", name="ex2.txt")["contents"], "ex2 holds the secret")
check(one("/file", name="ex4.txt")["contents"] == "ppp-s3cret\n", "ex4 holds the secret")
writer = login("w", "pw")
for name, refused in (("ex2.txt", True), ("open1.txt", False)):
    got = trap_of("/file/set", writer, **{".id": one("/file", name=name)[".id"], "contents": "x"})
    check(got == (DENIED if refused else None), "w writes %s: %r" % (name, got))

print("ok")
