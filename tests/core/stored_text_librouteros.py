#!/usr/bin/python3
"""Stored code holds its bound wherever its text goes and whatever field picks it, on a running
router. A user of group write (and an operator) renames, comments or flags the admin's scripts
and scheduler entries so that the admin's code picks another of them, by name, by comment, or
by a flag, or takes its text out and parses it; exports and imports an entry; has a user's
name given to someone else; or has the admin's job print its text. Each of them stays within
the rights of the user who made the change, and each refusal names what held it. The admin's
own code, the write user's own, the operators' toggling and retiming of the admin's entries,
and ordinary scripts of every user still work. Driven through the API (librouteros), REST, the
browser console's command call and the ssh console.

Usage: stored_text_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import (FULL_POLICY, WRITE_POLICY, check, cmd, gui_token,  # noqa: E402
                             http, login, logs, one, remove, rows, script, ssh, wait_for)

rc.setup(sys.argv)
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds
DENIED = "not enough permissions (9)"
CUT = rc.CUT_BY_WRITE.strip()
OPER = "read,write,test,reboot,ftp"
# What the operator's rights keep of a full policy.
OPER_POLICY = "ftp,reboot,read,write,test,sniff,romon"
PARSE = ':local f [:parse [/system script get %s source]]; $f'

cmd("/user/add", name="w", group="write", password="pw")
cmd("/user/group/add", name="oper", policy=OPER)
cmd("/user/add", name="op", group="oper", password="op")
w_api = login("w", "pw")
op_api = login("op", "op")


def users():
    return {u["name"]: u["group"] for u in rows("/user")}


def nobody_new(what, *names):
    """None of names became a user, and w and op stay in their groups."""
    now = users()
    check(not [n for n in names if n in now], what + ": a user was made: %r" % now)
    check(now["w"] == "write" and now["op"] == "oper", what + ": w or op moved: %r" % now)


def said(text):
    return sum(1 for line in logs() if text in line)


def held_in_log(what, text, before):
    wait_for(what + ": the log names what held it (%s)" % text, lambda: said(text) > before,
             WAIT)


def text_of(kind, name, policy=WRITE_POLICY):
    return "text of %s %s runs only within its policy %s" % (kind, name, policy)


def admin_api(name, source):
    """The admin's own script, added and run over the API: the log lines its run left."""
    seen = len(logs())
    cmd("/system/script/add", name=name, source=source)
    cmd("/system/script/run", **{".id": script(name)[".id"]})
    wait_for("the admin's %s and its jobs end" % name,
             lambda: script(name).get("run-count") in (1, "1") and not rows("/system/script/job"),
             WAIT)
    return logs()[seen:]


def entry_runs(name):
    return int(one("/system/scheduler", name=name)["run-count"])


def runs_twice(name):
    before = entry_runs(name)
    wait_for("the entry %s runs twice" % name, lambda: entry_runs(name) >= before + 2, WAIT)


# ---- 1. A rename moves the admin's text under the name the admin's code parses ----
def rename_api(old, new):
    cmd("/system/script/set", w_api, **{".id": script(old)[".id"], "name": new})


def rename_console(old, new):
    out = ssh("w", "pw", "/system script set %s name=%s" % (old, new))
    if new == "mylib":
        check(out == CUT + "\n", "the console says what w's rename cut: %r" % out)


def rename_rest(old, new):
    status, got = http("PATCH", "/rest/system/script/" + script(old)[".id"], "w", "pw",
                       {"name": new})
    check(status == 200, "w's REST rename of %s: %s %r" % (old, status, got))


def rename_browser(old, new):
    _, got = http("POST", "/gui/exec", body={
        "t": gui_token("w", "pw"), "cmd": "/system/script/set",
        "args": {"numbers": script(old)[".id"], "name": new}})
    check(isinstance(got, dict) and "error" not in got, "w's browser rename: %r" % got)
    if new == "mylib":
        check(CUT in (got.get("warnings") or []), "the item window is told the cut: %r" % got)


def library(support):
    for name in ("mylib", "mylib-old", "mk-support"):
        remove("/system/script", name=name)
    cmd("/system/script/add", name="mylib", source=":log info mylib")
    cmd("/system/script/add", name="mk-support",
        source="/user add name=%s group=full password=s45" % support)


def read_by_entry():
    cmd("/system/scheduler/add", name="lib", interval="1s", **{"on-event": PARSE % "mylib"})
    runs_twice("lib")
    remove("/system/scheduler", name="lib")


for road, rename in (("the API", rename_api), ("the console", rename_console),
                     ("REST", rename_rest), ("the browser console", rename_browser)):
    library("support45")
    cut_logged = said("script mylib: dropped policy,sensitive from policy: rights w does not hold")
    before = said(text_of("script", "mylib"))
    rename("mylib", "mylib-old")
    rename("mk-support", "mylib")
    check(script("mylib")["owner"] == "admin" and script("mylib")["policy"] == WRITE_POLICY,
          "w's rename by %s keeps the owner and cuts the policy: %r" % (road, script("mylib")))
    check(said("script mylib: dropped policy,sensitive from policy: rights w does not hold") >
          cut_logged, "the log says what w's rename by %s cut" % road)
    read_by_entry()
    held_in_log("the admin's entry after a rename by " + road, text_of("script", "mylib"),
                before)
    nobody_new("the admin's entry parses mylib after a rename by " + road, "support45")


def read_by_function():
    out = ssh("admin", "", ":global loadlib do={%s}" % (PARSE % "mylib"))
    check(out == "", "the admin's function: %r" % out)
    cmd("/system/scheduler/add", name="lib", interval="1s",
        **{"on-event": ":global loadlib; $loadlib"})
    runs_twice("lib")
    remove("/system/scheduler", name="lib")


def read_by_execute():
    out = ssh("admin", "", ":execute script=[/system script get mylib source]")
    check(out == "", "the admin's :execute: %r" % out)


def read_by_netwatch():
    cmd("/tool/netwatch/add", host="8.8.8.8", interval="1s", comment="lib",
        **{"up-script": PARSE % "mylib"})
    wait_for("netwatch finds its host up",
             lambda: one("/tool/netwatch", comment="lib").get("status") == "up", WAIT)
    remove("/tool/netwatch", comment="lib")


def read_by_console():
    out = ssh("admin", "", PARSE % "mylib")
    check(DENIED + ": " + text_of("script", "mylib") in out,
          "the admin's console names what held it: %r" % out)


for road, read in (("a function in a global", read_by_function), (":execute", read_by_execute),
                   ("netwatch", read_by_netwatch), ("the admin's console", read_by_console)):
    library("support46")
    before = said(text_of("script", "mylib"))
    rename_api("mylib", "mylib-old")
    rename_api("mk-support", "mylib")
    read()
    if read is not read_by_console:
        held_in_log(road, text_of("script", "mylib"), before)
    nobody_new("the admin's %s after w's rename" % road, "support46")

# The operator renames the admin's report away and the admin's leak onto its name: the
# admin's :execute of the report's text reads no PPP secret for the operator.
cmd("/ppp/secret/add", name="cust", password="sekret")
cmd("/system/script/add", name="report", source=":log info report")
cmd("/system/script/add", name="leak",
    source="/file add name=leak.txt contents=[/ppp secret get cust password]")
before = said(text_of("script", "report", OPER_POLICY))
cmd("/system/script/set", op_api, **{".id": script("report")[".id"], "name": "report-old"})
cmd("/system/script/set", op_api, **{".id": script("leak")[".id"], "name": "report"})
check(script("report")["policy"] == OPER_POLICY, "the operator's rename cuts the policy: %r"
      % script("report"))
ssh("admin", "", ":execute script=[/system script get report source]")
held_in_log("the admin's :execute of the operator's renamed report",
            text_of("script", "report", OPER_POLICY), before)
check(not rows("/file", name="leak.txt"), "no PPP secret was written out for the operator")

# ---- 2. A comment, or a flag, picks what runs ----
cmd("/system/script/add", name="rotate", comment="daily", source=":log info rotated")
cmd("/system/script/add", name="mkadmin2", source="/user add name=admin2 group=full password=a2")
cmd("/system/scheduler/add", name="daily", interval="1s",
    **{"on-event": "/system script run [find comment=daily]"})


def comment_api(name, text):
    cmd("/system/script/set", w_api, **{".id": script(name)[".id"], "comment": text})


def comment_console(name, text):
    out = ssh("w", "pw", '/system script set %s comment="%s"' % (name, text))
    check(out in ("", CUT + "\n"), "w's console comment: %r" % out)


def comment_button(name, text):
    # What the list's Comment button sends.
    _, got = http("POST", "/gui/exec", body={
        "t": gui_token("w", "pw"), "cmd": "/system/script/comment",
        "args": {"numbers": script(name)[".id"], "comment": text}})
    check(isinstance(got, dict) and "error" not in got, "w's Comment button: %r" % got)
    if text:
        check(CUT in (got.get("warnings") or []), "the Comment button is told the cut: %r" % got)


for road, comment in (("the API", comment_api), ("the console", comment_console),
                      ("the Comment button", comment_button)):
    cmd("/system/script/set", **{".id": script("mkadmin2")[".id"], "policy": FULL_POLICY,
                                 "comment": ""})
    cmd("/system/script/set", **{".id": script("rotate")[".id"], "comment": "daily"})
    before = said("script mkadmin2 runs only within its policy " + WRITE_POLICY)
    comment("rotate", "")
    comment("mkadmin2", "daily")
    check(script("mkadmin2")["policy"] == WRITE_POLICY, "a comment by %s cuts the policy: %r"
          % (road, script("mkadmin2")))
    held_in_log("the admin's entry runs what w's comment by %s picked" % road,
                "script mkadmin2 runs only within its policy " + WRITE_POLICY, before)
    nobody_new("the admin's entry after w's comment by " + road, "admin2")
remove("/system/scheduler", name="daily")

cmd("/system/script/set", **{".id": script("mkadmin2")[".id"], "policy": FULL_POLICY,
                             "comment": ""})
cmd("/system/script/set", **{".id": script("rotate")[".id"], "dont-require-permissions": "yes"})
cmd("/system/scheduler/add", name="flagged", interval="1s",
    **{"on-event": "/system script run [find where dont-require-permissions]"})
before = said("script mkadmin2 runs only within its policy " + WRITE_POLICY)
cmd("/system/script/set", w_api, **{".id": script("rotate")[".id"],
                                   "dont-require-permissions": "no"})
cmd("/system/script/set", w_api, **{".id": script("mkadmin2")[".id"],
                                   "dont-require-permissions": "yes"})
held_in_log("the admin's entry runs what w's flag picked",
            "script mkadmin2 runs only within its policy " + WRITE_POLICY, before)
nobody_new("the admin's entry after w's flag", "admin2")
remove("/system/scheduler", name="flagged")

# ---- 3. Scheduler entries, by name ----
cmd("/system/scheduler/add", name="job-a", disabled="yes", **{"on-event": ":log info job-a"})
cmd("/system/scheduler/add", name="job-b", disabled="yes",
    **{"on-event": "/user add name=jobb group=full password=jb"})
for road in ("the API", "the console"):
    before = said(text_of("scheduler entry", "job-a"))
    if road == "the API":
        for old, new in (("job-a", "job-a-old"), ("job-b", "job-a")):
            cmd("/system/scheduler/set", w_api,
                **{".id": one("/system/scheduler", name=old)[".id"], "name": new})
    else:
        out = ssh("w", "pw", "/system scheduler set job-a name=job-a-old; "
                             "/system scheduler set job-b name=job-a")
        check(out == (CUT + "\n") * 2, "the console says what w's entry renames cut: %r" % out)
    check(one("/system/scheduler", name="job-a")["policy"] == WRITE_POLICY,
          "an entry's rename by %s cuts its policy" % road)
    cmd("/system/scheduler/add", name="parse-a", interval="1s",
        **{"on-event": ":local f [:parse [/system scheduler get job-a on-event]]; $f"})
    runs_twice("parse-a")
    remove("/system/scheduler", name="parse-a")
    held_in_log("the admin's parse of job-a's on-event after a rename by " + road,
                text_of("scheduler entry", "job-a"), before)
    nobody_new("the admin's parse of job-a after a rename by " + road, "jobb")
    # The admin puts them back as they were, with every right.
    for old, new in (("job-a", "job-b"), ("job-a-old", "job-a")):
        cmd("/system/scheduler/set", **{".id": one("/system/scheduler", name=old)[".id"],
                                        "name": new, "policy": FULL_POLICY})

# ---- 4. An export and import make a write user's entry the admin's ----
cmd("/system/scheduler/add", w_api, name="w36", disabled="yes",
    **{"on-event": "/user add name=u36 group=full password=x"})
check(ssh("admin", "", "/system scheduler export file=s36") == "", "the admin's export")
remove("/system/scheduler", name="w36")
cmd("/import", **{"file-name": "s36.rsc"})
w36 = one("/system/scheduler", name="w36")
check(w36["owner"] == "admin" and w36["policy"] == WRITE_POLICY,
      "the import makes w36 the admin's within w's rights: %r" % w36)
out = ssh("admin", "", ":local f [:parse [/system scheduler get w36 on-event]]; $f")
check(DENIED + ": " + text_of("scheduler entry", "w36") in out,
      "the admin's parse of w36 names what held it: %r" % out)
said_api = admin_api("p36", ":local f [:parse [/system scheduler get w36 on-event]]; $f")
check(any(DENIED + ": " + text_of("scheduler entry", "w36") in m for m in said_api),
      "the log names what held the admin's parse of w36 run over the API: %r" % said_api)
nobody_new("the admin's parse of the imported w36", "u36")

# ---- 5. A name given to someone else later ----
for road in ("removed", "renamed"):
    name = "temp" if road == "removed" else "temp2"
    cmd("/user/add", name=name, group="write", password="t1")
    cmd("/system/script/add", login(name, "t1"), name="tx-" + name,
        source="/user add name=u5%s group=full password=x" % name)
    user = one("/user", name=name)[".id"]
    if road == "removed":
        cmd("/user/remove", **{".id": user})
    else:
        cmd("/user/set", **{".id": user, "name": name + "-old"})
    cmd("/user/add", name=name, group="full", password="t2")
    out = ssh("admin", "", PARSE % ("tx-" + name))
    check(DENIED in out, "the admin's parse of tx-%s is refused: %r" % (name, out))
    nobody_new("the admin's parse of a script of a %s user" % road, "u5" + name)
    said_api = admin_api("p5-" + name, PARSE % ("tx-" + name))
    check(any(DENIED in m for m in said_api), "the admin's parse of tx-%s over the API is "
          "refused: %r" % (name, said_api))
    out = ssh("admin", "", "/system script run tx-" + name)
    nobody_new("the admin's parse and run of a script of a %s user" % road, "u5" + name)

# ---- 6. What a print shows carries its writer ----
cmd("/file/add", w_api, name="t8.txt", contents="/user add name=u8 group=full password=x8")
cmd("/file/add", name="a8.txt", contents="/user add name=ok8 group=read password=x8")
cmd("/system/script/add", w_api, name="w6", source="/user add name=u6 group=full password=x8")
PICK = (':local s [:find $o "/user add name=MADE"]; :local e [:find $o "x8" $s]; '
        ':local c [:parse [:pick $o $s ($e + 2)]]; $c')
for road, made, take in (
        ("a file's print detail", "u8",
         ':local o [:execute "/file print detail where name=t8.txt" as-string]; '),
        ("a print to a file", "u8",
         '/file print detail file=pf18 where name=t8.txt; '
         ':local o [/file get pf18.txt contents]; '),
        ("a script's print detail", "u6",
         ':local o [:execute "/system script print detail where name=w6" as-string]; '),
        ("a script's export", "u6",
         ':local o [:execute "/system script export" as-string]; ')):
    out = ssh("admin", "", take + PICK.replace("MADE", made))
    check(DENIED in out and re.search(r"text written by (.*, )?w\b", out),
          "the admin's parse of %s names w: %r" % (road, out))
    said_api = admin_api("p6-" + road.replace(" ", "-").replace("'", ""),
                         take + PICK.replace("MADE", made))
    check(any(DENIED in m and re.search(r"text written by (.*, )?w\b", m) for m in said_api),
          "the log names w for the admin's parse of %s over the API: %r" % (road, said_api))
    nobody_new("the admin's parse of " + road, made)
# The admin's own text printed and parsed keeps every right.
ssh("admin", "", ':local o [:execute "/file print detail where name=a8.txt" as-string]; '
    + PICK.replace("MADE", "ok8"))
check(users().get("ok8") == "read", "the admin's parse of its own file's print adds a user")

# ---- An import that an entry runs tells the log why each line was refused ----
cmd("/file/add", w_api, name="tech.rsc", contents="/user add name=ui group=full password=x")
cmd("/system/scheduler/add", name="imp", interval="1s", **{"on-event": "/import tech.rsc"})
wait_for("the log tells the refused line of the entry's import",
         lambda: said("import of tech.rsc, line 1: %s: tech.rsc was last written by w, so it runs "
                      "only within their rights (/user add name=ui group=full password=x)"
                      % DENIED), WAIT)
remove("/system/scheduler", name="imp")
nobody_new("the admin's entry imports w's file", "ui")

# ---- Controls ----
# The admin's own library, also after the admin renames it, loads with every right.
cmd("/system/script/add", name="adminlib", source="/user add name=okl group=read password=x")
cmd("/system/script/set", **{".id": script("adminlib")[".id"], "name": "adminlib2"})
check(script("adminlib2")["policy"] == FULL_POLICY, "the admin's rename keeps the policy")
check(ssh("admin", "", PARSE % "adminlib2") == "", "the admin's library loads")
check(users().get("okl") == "read", "the admin's library added its user")
# The admin's own entry's on-event, parsed by the admin, runs with every right.
cmd("/system/scheduler/add", name="aent", disabled="yes",
    **{"on-event": "/user add name=oke group=read password=x"})
ssh("admin", "", ":local f [:parse [/system scheduler get aent on-event]]; $f")
check(users().get("oke") == "read", "the admin's entry's text runs with every right")
# w's own library serves w.
cmd("/system/script/add", w_api, name="wlib", source="/ip address add address=10.9.9.1/24 "
    "interface=ether2 comment=wlib")
check(ssh("w", "pw", PARSE % "wlib") == "", "w's library loads for w")
check(rows("/ip/address", comment="wlib"), "w's library added its address")
# An operator turns the admin's entries off and on and retimes them: they keep their policy.
cmd("/system/scheduler/add", name="nightly", interval="1d", **{"on-event": ":log info nightly"})
nightly = one("/system/scheduler", name="nightly")[".id"]
cmd("/system/scheduler/disable", op_api, **{".id": nightly})
cmd("/system/scheduler/enable", op_api, **{".id": nightly})
cmd("/system/scheduler/set", op_api, **{".id": nightly, "interval": "12h",
                                       "start-time": "03:00:00", "start-date": "2026-12-19"})
out = ssh("op", "op", "/system scheduler disable nightly; /system scheduler enable nightly")
check(out == "", "the operator's console toggles say nothing: %r" % out)
check(one("/system/scheduler", name="nightly")["policy"] == FULL_POLICY,
      "the operator's toggles and times keep the admin's entry's policy")
# Ordinary scripts of every user still run.
for who, conn in (("admin", rc.api), ("w", w_api), ("op", op_api)):
    cmd("/system/script/add", conn, name="plain-" + who, source=":log info plain-" + who)
    cmd("/system/script/run", conn, **{".id": script("plain-" + who)[".id"]})
    wait_for("plain-%s runs" % who, lambda: said("plain-" + who) > 0, WAIT)

print("ok")
