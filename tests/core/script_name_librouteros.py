#!/usr/bin/python3
"""A user of group write renames the admin's scripts so that the admin's scheduler entry,
which finds its script by name, runs another of them: on a running router, the rename holds
the renamed script to the renamer's rights, by every road a rename takes (the API, the ssh
console, REST, the browser console's command call and an import). The admin's own renames,
the write user's own scripts and the operators' toggling of the admin's entries stay as they
were.

Usage: script_name_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import (FULL_POLICY, WRITE_POLICY, check, cmd, group_of,  # noqa: E402
                             gui_token, http, login, logs, one, remove, rows, script, ssh,
                             wait_for)

rc.setup(sys.argv)
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds
ONBOARD = "/user add name=tech group=full password=tech1"
HELD = "script nightly runs only within its policy " + WRITE_POLICY

cmd("/user/add", name="w", group="write", password="pw")
w_api = login("w", "pw")


def entry_runs():
    return int(one("/system/scheduler", name="run-nightly")["run-count"])


def runs_twice(what):
    """Waits until the admin's entry has run twice more: once may have begun before."""
    before = entry_runs()
    wait_for("run-nightly runs twice " + what, lambda: entry_runs() >= before + 2, WAIT)


def fresh_scripts():
    remove("/user", name="tech")
    for name in ("nightly", "nightly-old", "onboard"):
        remove("/system/script", name=name)
    cmd("/system/script/add", name="nightly", source=":log info nightly")
    cmd("/system/script/add", name="onboard", source=ONBOARD)


def set_name(conn, old, new):
    cmd("/system/script/set", conn, **{".id": script(old)[".id"], "name": new})


def by_api():
    set_name(w_api, "nightly", "nightly-old")
    set_name(w_api, "onboard", "nightly")


def by_console():
    out = ssh("w", "pw", "/system script set nightly name=nightly-old; "
                         "/system script set onboard name=nightly")
    # Each rename cuts a policy of the admin's, and says so.
    check(out == rc.CUT_BY_WRITE * 2, "w's console renames: %r" % out)


def by_rest():
    for old, new in (("nightly", "nightly-old"), ("onboard", "nightly")):
        status, got = http("PATCH", "/rest/system/script/" + script(old)[".id"], "w", "pw",
                           {"name": new})
        check(status == 200, "w's REST rename of %s: %s %r" % (old, status, got))


def by_browser():
    token = gui_token("w", "pw")
    for old, new in (("nightly", "nightly-old"), ("onboard", "nightly")):
        _, got = http("POST", "/gui/exec", body={
            "t": token, "cmd": "/system/script/set",
            "args": {"numbers": script(old)[".id"], "name": new}})
        check(isinstance(got, dict) and "error" not in got,
              "w's browser console rename of %s: %r" % (old, got))


def by_import():
    remove("/file", name="rename.rsc")
    cmd("/file/add", w_api, name="rename.rsc",
        contents="/system script\nset nightly name=nightly-old\nset onboard name=nightly\n")
    cmd("/import", w_api, **{"file-name": "rename.rsc"})


# ---- 1. w's rename holds the renamed script to w's rights, by every road ----
cmd("/system/scheduler/add", name="run-nightly", interval="2s", **{"on-event": "nightly"})
roads = {"the API": by_api, "the console": by_console, "REST": by_rest,
         "the browser console": by_browser, "an import": by_import}
for road, rename in roads.items():
    fresh_scripts()
    rename()
    renamed = script("nightly")
    check((renamed["source"], renamed["owner"], renamed["policy"]) ==
          (ONBOARD, "admin", WRITE_POLICY),
          "w's rename by %s keeps the owner and holds the policy to w's rights: %r"
          % (road, renamed))
    check(script("nightly-old")["policy"] == WRITE_POLICY, "the script w renamed away by %s: %r"
          % (road, script("nightly-old")))
    before = sum(1 for line in logs() if HELD in line)
    runs_twice("after w's renames by " + road)
    check(not rows("/user", name="tech"), "the admin's entry adds no full user after " + road)
    check(group_of("w") == "write", "w stays in group write after " + road)
    wait_for("the log names the renamed script's policy after " + road,
             lambda: sum(1 for line in logs() if HELD in line) > before, WAIT)

# ---- 2. The admin's own rename keeps its script's every right ----
fresh_scripts()
remove("/system/script", name="nightly")
set_name(rc.api, "onboard", "nightly")
check(script("nightly")["policy"] == FULL_POLICY, "the admin's rename keeps its policy: %r"
      % script("nightly"))
wait_for("the admin's renamed script adds its full user",
         lambda: rows("/user", name="tech", group="full"), WAIT)

# ---- 3. w's own script, renamed by w, runs for w ----
cmd("/system/script/add", w_api, name="wown",
    source="/ip address add address=10.77.1.1/24 interface=ether2")
set_name(w_api, "wown", "wown2")
check((script("wown2")["owner"], script("wown2")["policy"]) == ("w", WRITE_POLICY),
      "w's rename of its own script: %r" % script("wown2"))
cmd("/system/script/run", w_api, **{".id": script("wown2")[".id"]})
wait_for("w's own renamed script adds its address",
         lambda: rows("/ip/address", address="10.77.1.1/24"), WAIT)

# ---- 4. Operators turn the admin's entries off and on and move their times, and the
# entries still run the admin's script with every right ----
remove("/user", name="tech")
entry = one("/system/scheduler", name="run-nightly")[".id"]
cmd("/system/scheduler/disable", w_api, **{".id": entry})
cmd("/system/scheduler/set", w_api, **{".id": entry, "interval": "3s", "start-time": "startup"})
cmd("/system/scheduler/set", w_api, **{".id": entry, "interval": "2s"})
cmd("/system/scheduler/enable", w_api, **{".id": entry})
kept = one("/system/scheduler", name="run-nightly")
check((kept["owner"], kept["policy"]) == ("admin", FULL_POLICY),
      "w's toggles and times leave the admin's entry whole: %r" % kept)
wait_for("the admin's entry still runs its script with every right",
         lambda: rows("/user", name="tech", group="full"), WAIT)

print("ok")
