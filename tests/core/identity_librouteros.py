#!/usr/bin/python3
"""A user of group write (and one of group read) goes after the admin's rights through what
runs within another user's rights on a running router: the admin's scheduler entry, console,
REST and function calls running the write user's text, text kept in globals, unset, and the
files and folders that only their maker's betters could remove. Driven through the API
(librouteros), REST, the browser console, the ssh console, scp, FTP (ftplib) and uploads (curl).

Usage: identity_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import ftplib
import io
import os
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import (check, cmd, group_of, gui_token, http, login, one,  # noqa: E402
                             remove, rows, ssh, trap_of, wait_for)

api = rc.setup(sys.argv)
www_port, ssh_port, ftp_port, scratch = rc.www_port, rc.ssh_port, rc.ftp_port, rc.scratch
DENIED = "not enough permissions (9)"
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds
ESCALATE = "/user set [find name=w] group=full"

cmd("/user/add", name="w", group="write", password="pw")
cmd("/user/add", name="r", group="read", password="pr")
w_api = login("w", "pw")


def admin_password_unchanged():
    try:
        login("admin", "").close()
        return True
    except Exception:  # noqa: BLE001 - any failed login means the password moved
        return False


def jobs_done(script):
    return not rows("/system/script/job", script=script)


# ---- 1. Whatever runs the write user's text acts as the write user ----
cmd("/system/script/add", name="nightly-job", source=":log info nightly")
cmd("/system/scheduler/add", name="nightly", interval="1s", disabled="yes",
    **{"on-event": "nightly-job"})
cmd("/file/add", w_api, name="up.rsc", contents=ESCALATE + "\n")

payloads = {
    "adds an entry": '/system scheduler add name=x1 interval=1s on-event="%s"' % ESCALATE,
    "adds a script": '/system script add name=x2 source="%s"; /system script run x2' % ESCALATE,
    "imports w's file": "/import up.rsc",
    "sets the admin's password": "/user set [find name=admin] password=pw2",
    "sets w's group": ESCALATE,
}


def runs():
    return int(one("/system/script", name="nightly-job").get("run-count", "0"))


def by_entry():
    before = runs()
    cmd("/system/scheduler/enable", **{".id": "nightly"})
    wait_for("the admin's entry runs w's script", lambda: runs() > before, WAIT)
    cmd("/system/scheduler/disable", **{".id": "nightly"})
    wait_for("the entry's job ends", lambda: jobs_done("nightly-job"), WAIT)


def by_rest():
    before = runs()
    status, got = http("POST", "/rest/system/script/run", "admin", "", {".id": "nightly-job"})
    check(status == 200, "REST run: %r %r" % (status, got))
    wait_for("the REST run starts", lambda: runs() > before, WAIT)
    wait_for("the REST run ends", lambda: jobs_done("nightly-job"), WAIT)


roads = {
    "the admin's scheduler entry": by_entry,
    "the admin's console": lambda: ssh("admin", "", "/system script run nightly-job"),
    "the admin's REST call": by_rest,
    "the admin's call of w's function": lambda: ssh("admin", "", ":global report; $report"),
}

for road, run in roads.items():
    for what, payload in payloads.items():
        case = "%s, whose text %s" % (road, what)
        status, got = http("PATCH", "/rest/system/script/nightly-job", "w", "pw",
                           {"source": payload})
        check(status == 200 and one("/system/script", name="nightly-job")["owner"] == "w",
              "w rewrites the admin's script (%s): %r %r" % (case, status, got))
        ssh("w", "pw", ":global report do={%s}" % payload)
        run()
        # A few periods of an entry the job made, had it made one.
        if rows("/system/scheduler", name="x1"):
            wait_for("x1 runs (%s)" % case,
                     lambda: int(one("/system/scheduler", name="x1")["run-count"]) >= 2, WAIT)
            wait_for("x1's jobs end (%s)" % case, lambda: jobs_done(""), WAIT)
        check(group_of("w") == "write", "w stays in group write after " + case)
        check(admin_password_unchanged(), "the admin's password stays after " + case)
        made = rows("/system/scheduler", name="x1") + rows("/system/script", name="x2")
        check(all(row.get("owner") == "w" for row in made),
              "what %s made is w's: %r" % (case, made))
        if what in ("adds an entry", "adds a script"):
            check(made, "%s made its row" % case)
        remove("/system/scheduler", name="x1")
        remove("/system/script", name="x2")

# w's own text still does what w may, whoever runs it.
http("PATCH", "/rest/system/script/nightly-job", "w", "pw",
     {"source": "/ip address add address=10.61.0.1/24 interface=ether2"})
by_rest()
check(rows("/ip/address", address="10.61.0.1/24"), "w's text run by the admin adds w's address")

# ---- 2. Text and code kept in a global run within the rights of whoever wrote them ----
PWN = "/user group add name=pwn-%s policy=read"
forms = {
    "$f": "$f",
    ":do $h": ":do $h",
    "do=$h": ":if (true) do=$h",
    "on-error=$h": ":do {:error x} on-error=$h",
    ":time $h": ":time $h",
    "[:parse $h]": ":local c [:parse $h]; $c",
    "a loop body": ":foreach t in=$a do={:do $t}",
    ":execute": ":execute $h",
}
case_no = 0
for writer, password in (("w", "pw"), ("r", "pr")):
    for form, line in forms.items():
        case_no += 1
        n = str(case_no)
        names = {"f": "f" + n, "h": "h" + n, "a": "a" + n}
        payload = PWN % n
        out = ssh(writer, password, ':global %s do={%s}; :global %s "%s"; :global %s {"%s"}'
                  % (names["f"], payload, names["h"], payload, names["a"], payload))
        check(out == "", "%s keeps its text in globals: %r" % (writer, out))
        body = line
        for k, v in names.items():
            body = body.replace("$" + k, "$" + v)
        source = ":global %s; :global %s; :global %s; %s" % (
            names["f"], names["h"], names["a"], body)
        cmd("/system/script/add", name="g" + n, source=source)
        cmd("/system/script/run", **{".id": "g" + n})
        wait_for("the admin's script g%s ends" % n,
                 lambda: jobs_done("g" + n) and jobs_done(""), WAIT)
        check(not rows("/user/group", name="pwn-" + n),
              "%s's text ran beyond its rights through %s" % (writer, form))

# The admin's own text in a global runs with the admin's rights; anyone may read a global, a
# user of the write right may change it, and a read user only its own.
ssh("admin", "", ':global mine "/user group add name=admins-own policy=read"')
cmd("/system/script/add", name="own", source=":global mine; :do $mine")
cmd("/system/script/run", **{".id": "own"})
wait_for("the admin's own global text runs", lambda: rows("/user/group", name="admins-own"), WAIT)
out = ssh("r", "pr", ':global mine "/user set [find name=r] group=full"')
check(DENIED in out, "r overwrites the admin's global: %r" % out)
for user, password in (("w", "pw"), ("r", "pr")):
    out = ssh(user, password, ":global mine; :put $mine")
    check(out == "/user group add name=admins-own policy=read\n", "%s reads it: %r" % (user, out))
ssh("w", "pw", ':global ws "by w"')
check(DENIED in ssh("r", "pr", ':global ws "by r"'), "r overwrites w's global")
check(ssh("admin", "", ':global ws "by admin"') == "", "the admin overwrites w's global")
check(ssh("w", "pw", ':global ws "by w again"') == "", "w overwrites the admin's global")

# ---- 3. unset keeps every rule of set ----
cmd("/system/scheduler/enable", **{".id": "nightly"})
wait_for("the entry counts its runs",
         lambda: int(one("/system/scheduler", name="nightly")["run-count"]) > 0, WAIT)
cmd("/system/scheduler/disable", **{".id": "nightly"})
unsets = [
    ("/system/scheduler", "nightly", "run-count",
     "failure: can not set read-only property run-count"),
    ("/interface/ethernet", "ether10", "type", "failure: can not set read-only property type"),
    ("/system/script", "nightly-job", "name", "invalid value for argument name"),
]
for menu, name, field, err in unsets:
    before = one(menu, name=name)
    for road, unset in (
            ("api", lambda: trap_of(menu + "/unset", **{".id": name, "value-name": field})),
            ("rest", lambda: http("POST", "/rest%s/unset" % menu, "admin", "",
                                  {".id": name, "value-name": field})[1].get("detail")),
            ("ssh", lambda: ssh("admin", "", '%s unset "%s" value-name=%s'
                                % (menu.replace("/", " ").strip(), name, field)).strip())):
        got = unset()
        check(got is not None and err in got, "%s: unset %s %s: %r" % (road, menu, field, got))
        after = [r for r in rows(menu) if r[".id"] == before[".id"]]
        check(after and all(after[0].get(k) == v for k, v in before.items()
                            if k not in ("next-run", "run-count", "last-started")),
              "%s: %s %s stays: %r" % (road, menu, name, after))
    check(trap_of(menu + "/set", **{".id": name, field: ""}) == err, "set says the same")
check(rows("/interface/ethernet", name="ether10"), "ether10 stays an ethernet interface")
cmd("/interface/ethernet/set", **{".id": "ether10", "comment": "lan"})
cmd("/interface/ethernet/unset", **{".id": "ether10", "value-name": "comment"})
check(not one("/interface/ethernet", name="ether10").get("comment"), "an ordinary unset works")

# ---- 4. Files: backup folders only by whoever could remove them, nothing over a folder or
# under a file, and failures that say so ----
cmd("/system/backup/save", name="fold/b3")
cmd("/file/add", name="f1.txt", contents="x")
cmd("/file/add", name="plain.txt", contents="x")
cmd("/user/group/add", name="ftpw", policy="read,write,ftp,ssh,test")
cmd("/user/add", name="fw", group="ftpw", password="fp")


def backup_names():
    return sorted(r["name"] for r in rows("/file") if ".backup" in r["name"].lower())


admins_backups = backup_names()

# scp
local = os.path.join(scratch, "x.rsc")
with open(local, "w") as f:
    f.write(":log info x\n")
scp = rc.scp("w", "pw", local, "up.backup/x.rsc")
check(scp.returncode != 0 and DENIED in scp.stderr, "scp into up.backup: %r" % (scp.stderr,))

# FTP
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", ftp_port, timeout=20)
ftp.login("fw", "fp")
for what, act in (("MKD", lambda: ftp.mkd("x.backup")),
                  ("STOR", lambda: ftp.storbinary("STOR y.backup/z", io.BytesIO(b"z"))),
                  ("RNTO", lambda: ftp.rename("plain.txt", "r.backup/p.txt")),
                  ("STOR over a folder", lambda: ftp.storbinary("STOR fold", io.BytesIO(b"z"))),
                  ("STOR under a file",
                   lambda: ftp.storbinary("STOR f1.txt/z", io.BytesIO(b"z")))):
    try:
        act()
        check(False, "ftp %s went through" % what)
    except ftplib.error_perm:
        pass
ftp.quit()

# uploads, with a path and in an archive
w_gui = gui_token("w", "pw")
upload_file = os.path.join(scratch, "u.txt")
with open(upload_file, "w") as f:
    f.write("u")
archive = os.path.join(scratch, "site.zip")
with zipfile.ZipFile(archive, "w") as z:
    z.writestr("a.backup/x.txt", "x")
    z.writestr("b.txt", "b")
for what, form, query in (
        ("a path", ["-F", "path=u.backup/x.txt", "-F", "file=@" + upload_file], ""),
        ("an archive", ["-F", "file=@" + archive], "&extract=1")):
    up = subprocess.run(["curl", "-s"] + form +
                        ["http://127.0.0.1:%s/gui/files/upload?t=%s%s" % (www_port, w_gui, query)],
                        capture_output=True, text=True, timeout=30)
    check(DENIED in up.stdout, "upload with %s: %r" % (what, up.stdout))

# Page Studio's copy of a page set
_, got = http("POST", "/gui/hotspot/copy?t=" + w_gui, body={"from": "hotspot", "to": "hsb.backup"})
check(DENIED in str(got), "copy to hsb.backup: %r" % (got,))

# fetch, against a loopback server
server = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(
    os.path.abspath(__file__)), "..", "script", "fetch_server.py")],
    stdout=subprocess.PIPE, text=True)
try:
    url = "http://127.0.0.1:%s/hello.txt" % server.stdout.readline().strip()
    ssh("admin", "", "/ip route add gateway=ether1")
    wait_for("the router is online for a fetch", lambda: "status: finished" in ssh(
        "w", "pw", '/tool fetch url="%s" dst-path=ok.txt' % url), 60)
    for dst, err in (("y.backup/z", DENIED),
                     ("fold", "failure: a folder of that name exists"),
                     ("f1.txt/x", "failure: f1.txt is a file, not a folder")):
        out = ssh("w", "pw", '/tool fetch url="%s" dst-path=%s' % (url, dst))
        check(err in out, "fetch to %s: %r" % (dst, out))
finally:
    server.kill()
    server.wait()
check(one("/file", name="fold")["type"] == "directory", "fold stays a folder")
check(one("/file", name="fold/b3.backup")["type"] == "backup", "the backup stays in it")
check(one("/file", name="f1.txt").get("contents") == "x", "f1.txt stays")

# :execute file= that cannot write says why, before anything runs
cmd("/file/add", name="out.d", type="directory")
for line, err in ((':execute ":put x" file=x.backup', DENIED),
                  (':execute ":put x" file=out.d', "failure: a folder of that name exists"),
                  (':execute ":put x" file=f1.txt/o',
                   "failure: f1.txt is a file, not a folder")):
    out = ssh("w", "pw", line)
    check(err in out, "%s: %r" % (line, out))
check(backup_names() == admins_backups,
      "no backup-like name but the admin's: %r" % backup_names())

# A file that imports itself fails, saying why.
cmd("/file/add", name="self.rsc", contents="/import self.rsc\n")
got = trap_of("/import", **{"file-name": "self.rsc"})
check(got == "failure: imports nested too deeply", "a self-import: %r" % got)

print("ok")
