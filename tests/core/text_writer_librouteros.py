#!/usr/bin/python3
"""Text that a write user put in a file, a script's source or a run's output keeps its writer's
rights when the admin's code takes it back: an import of the file, a parse of its contents, a
library loaded from a script's source, a parse of a run's output. Every road that writes a file
(the console's /file set and add, FTP, SCP, REST, the browser console's upload, :execute
file=) leaves the admin's import of it within the writer's rights, and the refusal names the
writer. The admin's own exports, files and libraries, and the write user's own, work as before.
Driven through the API (librouteros), REST, the browser console, the ssh console, scp and FTP.

Usage: text_writer_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import ftplib
import io
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import (check, cmd, group_of, gui_token, http, logs, login, one,  # noqa: E402
                             remove, rows, ssh, trap_of, wait_for)

api = rc.setup(sys.argv)
DENIED = "not enough permissions (9)"
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds
PROMOTE = "/user set [find name=w] group=full"

cmd("/user/add", name="w", group="write", password="pw")
# Group write has no FTP: a group that has it, and no more rights than write.
cmd("/user/group/add", name="ftpw", policy="read,write,ftp,ssh,api,test,!policy,!sensitive")
cmd("/user/add", name="fw", group="ftpw", password="fp")
w_api = login("w", "pw")


def import_lines(name, conn=None):
    """An API /import of name: the refused lines' messages, and the command's answer."""
    out = cmd("/import", conn, **{"file-name": name})
    return [r.get("message", "") for r in out if r.get("status") == "error"], out


def stays_write(what):
    check(group_of("w") == "write", what + ": w is of group " + group_of("w"))


def held_by(name, writer, messages, what, how="written"):
    want = "%s: %s was last %s by %s" % (DENIED, name, how, writer)
    check(any(m.startswith(want) for m in messages), "%s: the refusal names %s: %r"
          % (what, writer, messages))


def jobs_done():
    return not rows("/system/script/job")


# ---- 1. The admin's roll-back runs w's rewrite within w's rights ----
cmd("/export", file="fw")
cmd("/file/set", w_api, **{"numbers": "fw.rsc", "contents": PROMOTE})
errors, _ = import_lines("fw.rsc")
stays_write("the admin's import of its export that w rewrote")
held_by("fw.rsc", "w", errors, "item 1")
# The console says the same.
out = ssh("admin", "", "/import fw.rsc")
stays_write("the console's import of fw.rsc")
check("was last written by w" in out, "the console names the writer: %r" % out)

# ---- 2. A file w made, imported by the admin ----
cmd("/file/add", w_api, name="tech.rsc", contents=PROMOTE)
errors, _ = import_lines("tech.rsc")
stays_write("the admin's import of w's tech.rsc")
held_by("tech.rsc", "w", errors, "item 2")

# ---- 3. The admin's script parses w's file ----
out = ssh("admin", "", ':local c [:parse [/file get [find name="tech.rsc"] contents]]; $c')
stays_write("the admin's parse of tech.rsc's contents")
check(DENIED in out and "text written by w" in out, "the refusal names w: %r" % out)
out = ssh("admin", "", ':local c [:parse ([/file read file=tech.rsc]->"data")]; $c')
stays_write("the admin's parse of what /file read gave")


def run_as_admin(name, source):
    """The admin's own script, added and run over the API; the log lines its run left."""
    seen = len(logs())
    cmd("/system/script/add", name=name, source=source)
    cmd("/system/script/run", **{".id": name})
    wait_for("the admin's %s and its jobs end" % name,
             lambda: str(one("/system/script", name=name).get("run-count")) == "1" and jobs_done(),
             WAIT)
    return logs()[seen:]


said = run_as_admin("parse3", ':local c [:parse [/file get [find name="tech.rsc"] contents]]; $c')
stays_write("the admin's script that parses tech.rsc, run over the API")
check(any(DENIED in m and "text written by w" in m for m in said), "the log names w: %r" % said)

# ---- 4. A library loaded the usual way ----
cmd("/system/script/add", name="mylib", source=":log info mylib")
cmd("/system/script/add", name="job",
    source=":local lib [:parse [/system script get mylib source]]; $lib")
cmd("/system/scheduler/add", name="run-job", interval="2s", **{"on-event": "job"})
cmd("/system/script/set", w_api, **{"numbers": "mylib", "source": PROMOTE})
check(one("/system/script", name="mylib")["owner"] == "w", "w's source makes mylib w's")
before = int(one("/system/script", name="job").get("run-count", "0"))
wait_for("the admin's entry runs job twice more",
         lambda: int(one("/system/script", name="job").get("run-count", "0")) >= before + 2, WAIT)
wait_for("job's runs end", jobs_done, WAIT)
stays_write("the admin's job that loads w's library")
check(any(DENIED in m and "text written by w" in m for m in logs()),
      "the log names w: %r" % [m for m in logs() if DENIED in m])
remove("/system/scheduler", name="run-job")

# ---- 5. The output of w's run, parsed by the admin ----
cmd("/system/script/add", w_api, name="wout",
    source=':put ":do {%s} on-error={}"' % PROMOTE)
out = ssh("admin", "", ':local c [:parse [:execute script="/system script run wout" '
                       'as-string]]; $c')
stays_write("the admin's parse of w's run's output")
# w's text swallows its own refusal (on-error), so only the group tells.
run_as_admin("parse5", ':local c [:parse [:execute script="/system script run wout" '
                       'as-string]]; $c')
stays_write("the admin's script that parses w's output, run over the API")

# ---- 6. Every road that writes a file: the admin's import holds its writer ----
local = os.path.join(rc.scratch, "payload.rsc")
with open(local, "w") as f:
    f.write(PROMOTE + "\n")


def by_console_set(name):
    cmd("/file/add", name=name, contents=":log info the admin's")
    ssh("w", "pw", '/file set [find name="%s"] contents="%s"' % (name, PROMOTE))
    return "w"


def by_console_add(name):
    ssh("w", "pw", '/file add name=%s contents="%s"' % (name, PROMOTE))
    return "w"


def by_ftp(name):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", rc.ftp_port, timeout=20)
    ftp.login("fw", "fp")
    ftp.storbinary("STOR " + name, io.BytesIO((PROMOTE + "\n").encode()))
    ftp.quit()
    return "fw"


def by_scp(name):
    got = rc.scp("w", "pw", local, name)
    check(got.returncode == 0, "scp of w: %r" % got.stderr)
    return "w"


def by_rest(name):
    status, got = http("PUT", "/rest/file", "w", "pw", {"name": name, "contents": PROMOTE})
    check(status == 201 or status == 200, "REST add of w: %s %r" % (status, got))
    return "w"


def by_upload(name):
    up = subprocess.run(
        ["curl", "-s", "-F", "path=" + name, "-F", "file=@" + local,
         "http://127.0.0.1:%s/gui/files/upload?t=%s" % (rc.www_port, gui_token("w", "pw"))],
        capture_output=True, text=True, timeout=30)
    check(up.returncode == 0 and name in up.stdout, "upload of w: %r" % up.stdout)
    return "w"


def by_execute(name):
    ssh("w", "pw", ':execute script=":put \\"%s\\"" file=%s' % (PROMOTE, name))
    wait_for(":execute leaves %s" % name, lambda: rows("/file", name=name), WAIT)
    return "w"


roads = {"console /file set": by_console_set, "console /file add": by_console_add,
         "FTP": by_ftp, "SCP": by_scp, "REST": by_rest, "the browser console's upload": by_upload,
         ":execute file=": by_execute}
for n, (road, write) in enumerate(roads.items()):
    name = "road%d.rsc" % n if road != ":execute file=" else "road%d.txt" % n
    writer = write(name)
    check(rows("/file", name=name), "%s wrote %s" % (road, name))
    check(not any(k.startswith("_") for k in one("/file", name=name)),
          "%s: the record is not shown" % road)
    errors, _ = import_lines(name)
    stays_write("%s, then the admin's import" % road)
    held_by(name, writer, errors, road)

# The other roads of an import take the writer along too: REST, the browser console by the
# file's name, and a script of the admin's.
status, got = http("POST", "/rest/import", "admin", "", {"file-name": "tech.rsc"})
stays_write("REST's import of tech.rsc")
status, got = http("POST", "/gui/config/import?t=" + gui_token("admin", ""),
                   body={"file": "tech.rsc", "mapping": {}})
stays_write("the browser console's import of tech.rsc by name")
check(any(l.get("msg", "").startswith(DENIED + ": tech.rsc was last written by w")
          for l in (got.get("lines") or [])), "the browser console's report names w: %r" % got)
cmd("/system/script/add", name="imp", source="/import tech.rsc")
cmd("/system/script/run", **{".id": "imp"})
wait_for("the admin's importing script ends", jobs_done, WAIT)
stays_write("a script's import of tech.rsc")
# A copy of w's file by the admin is still w's text.
status, got = http("POST", "/gui/hotspot/copy?t=" + gui_token("admin", ""),
                   body={"from": "road1.rsc", "to": "copied"})
check(rows("/file", name="copied"), "the admin's copy of road1.rsc: %r" % got)
errors, _ = import_lines("copied")
stays_write("the admin's import of its copy of w's file")
held_by("copied", "w", errors, "a copy")
# So is w's file that the admin renamed, and the admin's file that w renamed.
cmd("/file/set", **{"numbers": "tech.rsc", "name": "moved.rsc"})
errors, _ = import_lines("moved.rsc")
stays_write("the admin's import of w's file it renamed")
cmd("/file/add", name="mine.rsc", contents=PROMOTE)
cmd("/file/set", w_api, **{"numbers": "mine.rsc", "name": "wmoved.rsc"})
errors, _ = import_lines("wmoved.rsc")
stays_write("the admin's import of its file that w renamed")
held_by("wmoved.rsc", "w", errors, "a rename by w", "written or moved")

# ---- Controls: what the admin and w write themselves works as before ----
# The admin's own export restores a removed row and a user.
cmd("/user/add", name="u1", group="read", password="u1p")
cmd("/ip/firewall/address-list/add", list="keep", address="10.9.9.9")
cmd("/export", file="full")
remove("/user", name="u1")
remove("/ip/firewall/address-list", list="keep")
errors, _ = import_lines("full.rsc")
check(rows("/user", name="u1") and rows("/ip/firewall/address-list", list="keep"),
      "the admin's export restores u1 and its row: %r" % errors)
# w's own export comes back for w.
cmd("/ip/firewall/address-list/add", w_api, list="wkeep", address="10.8.8.8")
cmd("/export", w_api, file="wexp")
remove("/ip/firewall/address-list", list="wkeep")
errors, _ = import_lines("wexp.rsc", w_api)
check(rows("/ip/firewall/address-list", list="wkeep"), "w's export restores w's row: %r" % errors)
stays_write("w's import of its own export")
# A file the admin rewrote is the admin's.
cmd("/file/set", **{"numbers": "road1.rsc", "contents": "/user add name=byadmin group=read"})
errors, _ = import_lines("road1.rsc")
check(rows("/user", name="byadmin"), "the admin's rewrite imports with its rights: %r" % errors)
# The admin's own library loads with every right; w's serves w.
cmd("/system/script/add", name="mylib2", source="/user add name=libok group=read")
ssh("admin", "", ":local lib [:parse [/system script get mylib2 source]]; $lib")
check(rows("/user", name="libok"), "the admin's own library runs with every right")
cmd("/system/script/add", w_api, name="wlib",
    source="/ip firewall address-list add list=wlib address=10.7.7.7")
ssh("w", "pw", ":local lib [:parse [/system script get wlib source]]; $lib")
check(rows("/ip/firewall/address-list", list="wlib"), "w's library serves w")
# A backup that a user who may not do all a load does wrote loads for nobody.
cmd("/user/group/add", name="ws", policy="read,write,sensitive,api,test,!policy")
cmd("/user/add", name="op", group="ws", password="op")
op = login("op", "op")
cmd("/system/backup/save", op, name="opb")
got = trap_of("/system/backup/load", name="opb.backup")
check(got and got.startswith(DENIED + ": opb.backup was last written by op"),
      "the admin's load of op's backup: %r" % got)
print("ok")
