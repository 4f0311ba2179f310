#!/usr/bin/python3
"""A user of group write goes after the admin's rights through the admin's narrow scheduler
entries and through the admin's export and import of the scheduler, on a running router: a
narrow run of the admin's that runs the write user's text acts as the write user, what it
stores holds no more than its rights, and an export carries no right that an entry's owner
lacks, nor does the admin's name, which an import gives the entry, lend it the admin's
password. The admin's own narrow entries and its own export and import still work as before.
Driven through the API (librouteros) and the ssh console.

Usage: narrow_run_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import (check, cmd, goes_down, group_of, login, one, remove, rows,  # noqa: E402
                             ssh, wait_for)

rc.setup(sys.argv)
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds
ESCALATE = "/user set [find name=w] group=full"
ADMIN_PASSWORD = "/user set [find name=admin] password=pwned"
NARROW = "read,write,test"
# What the default policy keeps within the rights of a narrow run of NARROW, and within w's.
DEFAULT_IN_NARROW = "ftp,read,write,test,sniff,romon"
DEFAULT_IN_W = "ftp,reboot,read,write,test,password,sniff,romon"

cmd("/user/add", name="w", group="write", password="pw")
w_api = login("w", "pw")
rc.api.path("sim", "settings").update(**{"boot-time": "1s"})


def jobs_done():
    return not rows("/system/script/job")


def ran(script):
    """How many runs of w's script have ended since the log began (the boot clears it): the
    run-count rises when a run is queued, before its job starts."""
    return sum(1 for line in rc.logs() if line == "ran " + script)


def as_run(script, payload):
    """w's text: the payload, then a line that says this run ended, refused or not."""
    return ':do {%s} on-error={}; :log info "ran %s"' % (payload, script)


def run_entry(entry, script):
    before = ran(script)
    cmd("/system/scheduler/enable", **{".id": entry})
    wait_for("the admin's entry %s runs %s" % (entry, script), lambda: ran(script) > before, WAIT)
    cmd("/system/scheduler/disable", **{".id": entry})
    wait_for("the jobs of %s end" % entry, jobs_done, WAIT)


def relogin(user, password):
    try:
        return login(user, password)
    except Exception:  # noqa: BLE001 - the router is still booting
        return None


def reboot_by_w(script):
    global w_api
    try:
        cmd("/system/reboot", w_api)
    except Exception:  # noqa: BLE001 - the reboot may drop the connection before its answer
        pass
    goes_down()
    rc.api = wait_for("the admin's login after the reboot", lambda: relogin("admin", ""), WAIT)
    w_api = wait_for("w's login after the reboot", lambda: relogin("w", "pw"), WAIT)
    wait_for("the start-up entry runs %s" % script, lambda: ran(script) > 0, WAIT)
    wait_for("the start-up jobs end", jobs_done, WAIT)


# ---- 1. A narrow entry of the admin's running w's text acts as w ----
for script in ("backup1", "backup2", "backup3"):
    cmd("/system/script/add", name=script, source=":log info " + script)
cmd("/system/scheduler/add", name="nightly", interval="1s", disabled="yes", policy=NARROW,
    **{"on-event": "backup1"})
cmd("/system/scheduler/add", name="nightly2", interval="1s", disabled="yes", policy=NARROW,
    **{"on-event": "/system script run backup2"})
cmd("/system/scheduler/add", name="atboot", policy=NARROW, **{"on-event": "backup3"})

roads = {
    "runs w's script by name": ("backup1", lambda: run_entry("nightly", "backup1")),
    "runs /system script run of w's script": ("backup2", lambda: run_entry("nightly2", "backup2")),
    "runs w's script at startup after w reboots": ("backup3", lambda: reboot_by_w("backup3")),
}
payloads = {
    "adds a script": '/system script add name=madeby source=":log info made"',
    "adds a scheduler entry": '/system scheduler add name=pwn interval=1s on-event="%s"'
                              % ESCALATE,
    "sets w's group": ESCALATE,
}

for road, (script, run) in roads.items():
    for what, payload in payloads.items():
        case = "the admin's narrow entry %s, which %s" % (road, what)
        row = one("/system/script", name=script)
        cmd("/system/script/set", w_api, **{".id": row[".id"], "source": as_run(script, payload)})
        check(one("/system/script", name=script)["owner"] == "w", "w rewrites " + script)
        run()
        if rows("/system/scheduler", name="pwn"):
            wait_for("pwn runs (%s)" % case,
                     lambda: int(one("/system/scheduler", name="pwn")["run-count"]) >= 2, WAIT)
            wait_for("pwn's jobs end (%s)" % case, jobs_done, WAIT)
        check(group_of("w") == "write", "w stays in group write after " + case)
        made = rows("/system/scheduler", name="pwn") + rows("/system/script", name="madeby")
        # A script runs later with every right of its owner, which this run does not hold.
        check(bool(made) == (what == "adds a scheduler entry"),
              "%s made only what holds no more than the run: %r" % (case, made))
        check(all(r.get("owner") == "w" for r in made), "what %s made is w's: %r" % (case, made))
        check(all(r["policy"] == DEFAULT_IN_NARROW
                  for r in rows("/system/scheduler", name="pwn")),
              "the entry %s made holds no more than the run: %r" % (case, made))
        remove("/system/scheduler", name="pwn")
        remove("/system/script", name="madeby")

# ---- 2. The admin's own narrow entry runs the admin's own script and what it adds ----
cmd("/system/script/add", name="ownjob", source=(
    "/ip address add address=10.67.1.1/24 interface=ether2; "
    '/system scheduler add name=ownadd interval=1s '
    'on-event="/ip address add address=10.67.2.1/24 interface=ether2"; :log info "ran ownjob"'))
cmd("/system/scheduler/add", name="ownnight", interval="1s", disabled="yes", policy=NARROW,
    **{"on-event": "ownjob"})
run_entry("ownnight", "ownjob")
check(rows("/ip/address", address="10.67.1.1/24"), "the admin's own script adds its address")
added = one("/system/scheduler", name="ownadd")
check(added["owner"] == "admin" and added["policy"] == DEFAULT_IN_NARROW,
      "what the admin's own narrow run adds is the admin's, within the run: %r" % added)
wait_for("the entry the admin's script added runs",
         lambda: rows("/ip/address", address="10.67.2.1/24"), WAIT)
cmd("/system/scheduler/disable", **{".id": "ownadd"})
wait_for("ownadd's jobs end", jobs_done, WAIT)

# ---- 3. The admin's export and import of the scheduler give w's entry no right w lacks ----


def scheduler_export():
    out = ssh("admin", "", "/system scheduler export")
    return [line for line in out.splitlines() if not line.startswith("#")]


remove("/system/scheduler")
cmd("/system/scheduler/add", name="adm1", interval="1d", **{"on-event": ":log info adm1"})
cmd("/system/scheduler/add", name="adm2", interval="1d", disabled="yes", policy=NARROW,
    **{"on-event": "ownjob"})
for (road, line, file), payload in (
        (("/system scheduler export", "/system scheduler export file=sch", "sch.rsc"), ESCALATE),
        (("/export", "/export file=all", "all.rsc"), ESCALATE),
        # Made the admin's by the import, the entry is still held to w's rights: the
        # password right does not make the admin's password its own.
        (("/export", "/export file=all", "all.rsc"), ADMIN_PASSWORD)):
    remove("/system/scheduler", name="wsched")
    cmd("/system/scheduler/add", w_api, name="wsched", interval="1s", disabled="yes",
        **{"on-event": payload})
    before = scheduler_export()
    check(all(("name=" + n) in "".join(before) for n in ("adm1", "adm2", "wsched")),
          "the export: %r" % before)
    check(ssh("admin", "", line) == "", "the admin's " + line)
    saved = [row for row in one("/file", name=file)["contents"].splitlines()
             if not row.startswith("#")]
    check(file != "sch.rsc" or saved == before,
          "a menu's export kept in a file holds that menu: %r" % saved)
    remove("/system/scheduler")
    cmd("/import", **{"file-name": file})
    after = scheduler_export()
    check(after == before, "%s and its import restore the entries: %r then %r"
          % (road, before, after))
    entry = one("/system/scheduler", name="wsched")
    check(entry["policy"] == DEFAULT_IN_W,
          "%s and its import keep w's entry within w's rights: %r" % (road, entry))
    cmd("/system/scheduler/enable", w_api, **{".id": entry[".id"]})
    wait_for("wsched runs after %s" % road,
             lambda: int(one("/system/scheduler", name="wsched")["run-count"]) >= 2, WAIT)
    cmd("/system/scheduler/disable", **{".id": "wsched"})
    wait_for("wsched's jobs end", jobs_done, WAIT)
    check(group_of("w") == "write", "w stays in group write after " + road)
    check(relogin("admin", ""), "the admin's password stays after " + road)

print("ok")
