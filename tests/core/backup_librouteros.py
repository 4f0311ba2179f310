#!/usr/bin/python3
"""A backup asked for with a password is refused by name on every road, before anything is
written or loaded: the API (librouteros), REST, the browser console and the ssh console.

Usage: backup_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, cmd, gui_token, http, logs, one, rows, ssh, trap_of  # noqa: E402

api = rc.setup(sys.argv)
SAVE = "failure: argument password is not supported, no backup was saved"
LOAD = "failure: argument password is not supported, nothing was loaded"


def identity():
    return one("/system/identity")["name"]


cmd("/system/identity/set", name="saved")
cmd("/system/backup/save", name="plain")
cmd("/system/identity/set", name="now")
token = gui_token("admin", "")

roads = {
    "api": lambda path, args: trap_of(path, **args),
    "rest": lambda path, args: http("POST", "/rest" + path, "admin", "", args),
    "gui exec": lambda path, args: http("POST", "/gui/exec",
                                        body={"t": token, "cmd": path, "args": args}),
    "ssh": lambda path, args: ssh("admin", "", "%s %s" % (
        path.replace("/", " ").strip(), " ".join("%s=%s" % kv for kv in args.items()))),
}
for road, call in roads.items():
    got = call("/system/backup/save", {"name": "enc", "password": "xyz"})
    check(SAVE in str(got), "%s: save with a password: %r" % (road, got))
    got = call("/system/backup/load", {"name": "plain", "password": "wrong"})
    check(LOAD in str(got), "%s: load with a password: %r" % (road, got))

check(not rows("/file", name="enc.backup"), "no backup enc was written")
check(logs().count("configuration backup saved") == 1, "one backup saved: %r" % logs())
# A load would have rebooted the router 300 ms after its answer.
time.sleep(1)
check("system reboot requested" not in logs(), "no reboot: %r" % logs())
check(identity() == "now", "nothing was loaded: %r" % identity())
print("ok")
