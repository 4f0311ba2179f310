#!/usr/bin/python3
"""A user of group write goes after full rights on a running router through what its group may
still do: unsetting guarded fields by every road, a function kept in a global, look-alike file
names and backups of its own. Driven through the API (librouteros), REST, the browser console,
the ssh console, FTP (ftplib) and uploads (curl).

Usage: rights_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import ftplib
import io
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import (check, cmd, group_of, gui_token, http, login, one, rows,  # noqa: E402
                             ssh, trap_of, wait_for)

api = rc.setup(sys.argv)
www_port, ftp_port, scratch = rc.www_port, rc.ftp_port, rc.scratch
DENIED = "not enough permissions (9)"
BAD_NAME = ('failure: a name may not begin or end with white space, hold "," or ";", or begin '
            'with "*"')
ESCALATE = "/user set w group=full"
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds


def owner(path, name):
    return one(path, name=name).get("owner")


cmd("/user/add", name="w", group="write", password="pw")
w_api = login("w", "pw")
w_gui = gui_token("w", "pw")
admin_gui = gui_token("admin", "")

# ---- 1. Unset is judged by the field it changes, on every road ----
# The write user's own entry and script, which would make it full were they to run as admin.
check(ssh("w", "pw", '/system scheduler add name=s interval=1s on-event="%s"' % ESCALATE) == "",
      "w adds its scheduler entry")
check(ssh("w", "pw", '/system script add name=sc source="%s"' % ESCALATE) == "",
      "w adds its script")
check(owner("/system/scheduler", "s") == "w" and owner("/system/script", "sc") == "w",
      "w owns what it added")
cmd("/ip/hotspot/user/profile/set", **{".id": "default", "on-login": ":log info hs-login"})
cmd("/ppp/profile/set", **{".id": "default", "on-up": ":log info ppp-up"})
cmd("/tool/netwatch/add", host="10.0.0.1", **{"up-script": ":log info nw-up"})
netwatch = one("/tool/netwatch", host="10.0.0.1")[".id"]

# (menu, the row as REST and the API name it, field, how to read the field back)
fields = [
    ("/system/scheduler", "s", "owner"),
    ("/system/script", "sc", "owner"),
    ("/ip/hotspot/user/profile", "default", "on-login"),
    ("/ppp/profile", "default", "on-up"),
    ("/tool/netwatch", netwatch, "up-script"),
    ("/user", "w", "group"),
    ("/user/group", "write", "policy"),
]


def field_value(menu, ref, field):
    key = ".id" if ref.startswith("*") else "name"
    return one(menu, **{key: ref}).get(field)


def console_ref(ref):
    return ref if ref.startswith("*") else '"%s"' % ref


roads = {
    "api": lambda m, ref, f: trap_of(m + "/unset", w_api, **{".id": ref, "value-name": f}),
    "rest unset": lambda m, ref, f: http("POST", "/rest%s/unset" % m, "w", "pw",
                                         {".id": ref, "value-name": f}),
    "rest patch": lambda m, ref, f: http("PATCH", "/rest%s/%s" % (m, ref), "w", "pw", {f: ""}),
    "ssh": lambda m, ref, f: ssh("w", "pw", "%s unset %s value-name=%s"
                                 % (m.replace("/", " ").strip(), console_ref(ref), f)),
    "gui exec": lambda m, ref, f: http("POST", "/gui/exec", body={
        "t": w_gui, "cmd": m + "/unset", "args": {"numbers": ref, "value-name": f}}),
}


def refused(road, got):
    if road == "api":
        return got == DENIED
    if road == "ssh":
        return DENIED in got
    status, body = got
    return status != 200 or (isinstance(body, dict) and DENIED in str(body.get("error", "")))


for menu, ref, field in fields:
    before = field_value(menu, ref, field)
    for road, unset in roads.items():
        got = unset(menu, ref, field)
        check(refused(road, got), "%s: w unsets %s %s %s: %r" % (road, menu, ref, field, got))
        check(field_value(menu, ref, field) == before,
              "%s: %s %s %s stays %r" % (road, menu, ref, field, before))
# An import runs its lines as the user who imports.
cmd("/file/add", w_api, name="u.rsc",
    contents="/system scheduler unset [find name=s] value-name=owner\n"
             "/system script unset [find name=sc] value-name=owner\n")
cmd("/import", w_api, **{"file-name": "u.rsc"})
check(owner("/system/scheduler", "s") == "w" and owner("/system/script", "sc") == "w",
      "an import of w unsets no owner")

# A few runs of the entry later, w is still of group write, and the admin who runs the script
# gives it nothing either.
def runs(path, name):
    return int(one(path, name=name).get("run-count") or 0)


ran = runs("/system/scheduler", "s")
wait_for("the entry runs three times more", lambda: runs("/system/scheduler", "s") >= ran + 3, WAIT)
ran = runs("/system/script", "sc")
cmd("/system/script/run", **{".id": "sc"})
wait_for("the admin's run of sc ends", lambda: runs("/system/script", "sc") > ran and
         not rows("/system/script/job", script="sc"), WAIT)
check(group_of("w") == "write", "w stays in group write")

# The admin's own unset of these fields still works, and owns a script only as admin would.
# (A scheduler entry's owner is read-only, to unset as to set.)
check(ssh("w", "pw", '/system script add name=s2 source=":log info s2"') == "", "w adds s2")
for road, unset in (
        ("api", lambda: cmd("/system/script/unset", **{".id": "s2", "value-name": "owner"})),
        ("rest", lambda: http("POST", "/rest/system/script/unset", "admin", "",
                              {".id": "s2", "value-name": "owner"})),
        ("ssh", lambda: ssh("admin", "", "/system script unset s2 value-name=owner"))):
    cmd("/system/script/remove", **{".id": "s2"})
    ssh("w", "pw", '/system script add name=s2 source=":log info s2"')
    check(owner("/system/script", "s2") == "w", "w owns s2 again")
    unset()
    check(owner("/system/script", "s2") == "admin", "%s: the admin unsets s2's owner" % road)
cmd("/ppp/profile/unset", **{".id": "default", "value-name": "on-up"})
check(not one("/ppp/profile", name="default").get("on-up"), "the admin unsets on-up")

# w's own entries and scripts still run with write rights.
ssh("w", "pw", '/system scheduler add name=ws interval=1s '
               'on-event="/ip address add address=10.77.0.1/24 interface=ether2"')
wait_for("w's entry adds its address", lambda: rows("/ip/address", address="10.77.0.1/24"), WAIT)
cmd("/system/scheduler/remove", **{".id": "ws"})
cmd("/system/script/add", w_api, name="wsc",
    source="/ip address add address=10.78.0.1/24 interface=ether3")
cmd("/system/script/run", w_api, **{".id": "wsc"})
wait_for("w's script adds its address", lambda: rows("/ip/address", address="10.78.0.1/24"), WAIT)
cmd("/system/scheduler/remove", **{".id": "s"})

# ---- 2. A function kept in a global runs within the rights of the user who stored it ----
check(ssh("w", "pw", ":global f do={%s}" % ESCALATE) == "", "w stores a function")
out = ssh("admin", "", ":global f; $f")
check(DENIED in out, "the admin's call of w's function is refused: %r" % out)
_, got = http("POST", "/gui/script/run", body={"t": admin_gui, "text": ":global f; $f"})
time.sleep(1)
check(group_of("w") == "write", "w stays in group write after the admin called its function")
# Text that w keeps in a global is w's, even as the admin parses it; the admin's own is the
# admin's.
ssh("w", "pw", ':global g "/user add name=by-parse group=read"')
out = ssh("admin", "", ":global g; :local c [:parse $g]; $c")
check(DENIED in out and not rows("/user", name="by-parse"),
      "w's text that the admin parsed runs as w: %r" % out)
ssh("admin", "", ':global g "/user add name=by-parse group=read"')
ssh("admin", "", ":global g; :local c [:parse $g]; $c")
check(rows("/user", name="by-parse"), "the admin's own text runs as the admin")

# ---- 3. A look-alike name never stands in for the admin's backup ----
cmd("/system/backup/save", name="b1")
check(one("/file", name="b1.backup")["type"] == "backup", "the admin's backup")
decoys = ["b1.backup ", "b1.backup\t", " b1.backup", "b1.backup,x", "*b1.backup"]
for name in decoys:
    # A name that ends in .backup after all is refused to w for what it may not write.
    got = trap_of("/file/add", w_api, name=name, contents="decoy")
    check(got in (BAD_NAME, DENIED), "api add %r: %r" % (name, got))
    got = trap_of("/file/add", name=name, contents="decoy")
    check(got == BAD_NAME, "the admin's api add %r: %r" % (name, got))
# Group write has no FTP: a group that has it but not sensitive, and the admin, whom the
# names refuse as well.
cmd("/user/group/add", name="ftpw", policy="read,write,ftp,test")
cmd("/user/add", name="fw", group="ftpw", password="fp")
for user, password in (("fw", "fp"), ("admin", "")):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", ftp_port, timeout=20)
    ftp.login(user, password)
    ftp.storbinary("STOR plain.txt", io.BytesIO(b"plain"))
    for name in decoys:
        try:
            ftp.storbinary("STOR " + name, io.BytesIO(b"decoy"))
            check(False, "ftp of %s stored %r" % (user, name))
        except ftplib.error_perm:
            pass
        try:
            ftp.rename("plain.txt", name)
            check(False, "ftp of %s renamed plain.txt to %r" % (user, name))
        except ftplib.error_perm:
            pass
    ftp.quit()
decoy_file = os.path.join(scratch, "decoy")
with open(decoy_file, "w") as f:
    f.write("decoy")
for name in decoys:
    up = subprocess.run(
        ["curl", "-s", "-F", "path=" + name, "-F", "file=@" + decoy_file,
         "http://127.0.0.1:%s/gui/files/upload?t=%s" % (www_port, w_gui)],
        capture_output=True, text=True, timeout=30)
    check("failure: a name may not" in up.stdout or DENIED in up.stdout,
          "upload %r: %r" % (name, up.stdout))
names = sorted(r["name"] for r in rows("/file") if "b1" in r["name"])
check(names == ["b1.backup"], "only the admin's backup is named like it: %r" % names)

# ---- 4. The write user saves no backup ----
for road, save in (
        ("api", lambda: trap_of("/system/backup/save", w_api, name="wb")),
        ("rest", lambda: http("POST", "/rest/system/backup/save", "w", "pw", {"name": "wb"})),
        ("ssh", lambda: ssh("w", "pw", "/system backup save name=wb"))):
    got = save()
    check(DENIED in str(got), "%s: w's backup save: %r" % (road, got))
    check(not rows("/file", name="wb.backup"), "%s: no backup of w was written" % road)

# ---- 5. Free space is what the store has left ----
def resource():
    return one("/system/resource")


before = resource()
big = os.path.join(scratch, "big.bin")
with open(big, "wb") as f:
    f.write(os.urandom(10 << 20))
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", ftp_port, timeout=60)
ftp.login("admin", "")
with open(big, "rb") as f:
    ftp.storbinary("STOR big.bin", f)
ftp.quit()
after = resource()
check(int(after["total-hdd-space"]) == int(before["total-hdd-space"]), "total space stays")
check(int(before["free-hdd-space"]) - int(after["free-hdd-space"]) == 10 << 20,
      "free space falls by the upload: %s -> %s" % (before["free-hdd-space"],
                                                     after["free-hdd-space"]))
used = sum(int(r.get("size", "0")) for r in rows("/file"))
check(int(after["free-hdd-space"]) == int(before["total-hdd-space"]) * 62 // 100 - used,
      "free space is the room less the files: %s, %d used" % (after["free-hdd-space"], used))

print("ok")
