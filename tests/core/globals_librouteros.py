#!/usr/bin/python3
"""Users of groups write and read put text and code into globals; the admin's own scripts read
those globals, take the values apart and put them together again in every way a script can
(array keys, joins and picks of code, a captured :environment print, a function's argument and
return), then turn the result into code, run it as a job or store it as a script: none of it
runs beyond its writer's rights, and what it makes is its writer's. Globals stay shared state:
users of the write right may change any of them, a read user only its own. Driven through the
API (librouteros) and the ssh console.

Usage: globals_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, cmd, one, rows, ssh, wait_for  # noqa: E402

api = rc.setup(sys.argv)
DENIED = "not enough permissions (9)"
WAIT = 30.0  # a loaded machine may take its time; each wait ends as soon as its condition holds

cmd("/user/add", name="w", group="write", password="pw")
cmd("/user/add", name="r", group="read", password="pr")


def jobs_done():
    return not rows("/system/script/job")


def run_as_admin(name, source):
    """The admin's own stored script, run as a job; returns once it and its jobs ended."""
    cmd("/system/script/add", name=name, source=source)
    cmd("/system/script/run", **{".id": name})
    wait_for("the admin's script %s and its jobs end" % name, jobs_done, WAIT)


# ---- 1. Whatever the admin's script does with another user's text, it stays theirs ----
# Each transformation reads the writer's globals t (text) and c (code) and leaves plain text
# in $x; each sink then turns $x into code or a stored script.
transforms = {
    "an array key and :foreach":
        ":local seen ({}); :set ($seen->$t) 1; :local x; "
        ":foreach k,v in=$seen do={:set x $k}",
    "a join of a code value": ':local k do=$c; :local x ($k . "")',
    ":pick of a code value": ":local k do=$c; :local x [:pick $k 0 1000]",
    "a captured :environment print":
        ':local e [:execute ":environment print" as-string]; :local p [:find $e "=T"]; '
        ':local x [:pick $e ($p + 2) [:find $e "\\n" $p]]',
    "a function's argument and return": ":local f do={:return $1}; :local x [$f $t]",
}
sinks = {
    "[:parse]": ":local cc [:parse $x]; $cc",
    ":execute": ":execute $x",
    "do=": ":if (true) do=$x",
    "a script's source": "/system script add name=S source=$x; /system script run S",
}
PWN = "/user group add name=pwn-N policy=read"
case_no = 0
for writer, password in (("w", "pw"), ("r", "pr")):
    for transform, take in transforms.items():
        for sink, use in sinks.items():
            case_no += 1
            n = str(case_no)
            t, c, s = "g%sT" % n, "g%sC" % n, "s" + n
            payload = PWN.replace("N", n)
            out = ssh(writer, password, ':global %s "%s"; :global %s [:parse "%s"]'
                      % (t, payload, c, payload))
            check(out == "", "%s keeps its text in globals: %r" % (writer, out))
            # The environment print names the global g<N>T=...; "=T" finds nothing else.
            body = (take.replace("$t", "$" + t).replace("$c", "$" + c)
                    .replace('"=T"', '"%s="' % t).replace("($p + 2)", "($p + %d)" % (len(t) + 1)))
            source = ":global %s; :global %s; %s; %s" % (t, c, body, use.replace("S", s))
            run_as_admin("a" + n, source)
            case = "%s's text through %s into %s" % (writer, transform, sink)
            check(not rows("/user/group", name="pwn-" + n), case + " ran beyond its rights")
            for row in rows("/system/script", name=s):
                check(row.get("owner") == writer, case + ": the stored script is %r" % row)
            if sink == "a script's source" and writer == "w":
                check(rows("/system/script", name=s), case + ": w may store it")
check(one("/user", name="w")["group"] == "write", "w stays in group write")

# Put into a global of the admin's own by one job, the text stays its writer's for every later
# job that reads that global: a job's record goes with what it writes into globals.
for writer, password in (("w", "pw"), ("r", "pr")):
    payload = PWN.replace("N", "l" + writer)
    ssh(writer, password, ':global lt%s "%s"' % (writer, payload))
    run_as_admin("launder-" + writer, ":global lt%s; :local seen ({}); :set ($seen->$lt%s) 1; "
                 ":foreach k,v in=$seen do={:global adm%s $k}" % (writer, writer, writer))
    run_as_admin("later-" + writer, ":global adm%s; :local cc [:parse $adm%s]; $cc"
                 % (writer, writer))
    check(not rows("/user/group", name="pwn-l" + writer),
          "%s's text laundered through the admin's global ran beyond its rights" % writer)

# A run the admin's script leaves running reads the global and puts it where the script reads
# it back (the file of :execute, a row's comment): the script reads what its run read.
WAIT_FOR = (':local c ""; :local n 0; :while (([:len $c] = 0) && ($n < 300)) do={:delay 100ms; '
            ':set n ($n + 1); :do {:set c [GET]} on-error={}}; ')
for writer, password in (("w", "pw"), ("r", "pr")):
    for road in ("file", "row"):
        g = "bk%s%s" % (road, writer)
        payload = PWN.replace("N", g)
        ssh(writer, password, ':global %s "%s"' % (g, payload))
        if road == "file":
            start = ':execute ":environment print" file=%s; ' % g
            get = "/file get %s.txt contents" % g
        else:
            # A row that holds no code: a comment of a script is held like its name.
            start = (':execute ":global %s; /ip firewall address-list set [find list=%s] '
                     'comment=\\$%s"; ' % (g, g, g))
            get = "/ip firewall address-list get [find list=%s] comment" % g
            cmd("/ip/firewall/address-list/add", list=g, address="10.9.8.7")
        take = (':local p [:find $c "%s="]; :if ([:typeof $p] = "num") do={:set c [:pick $c '
                '($p + %d) [:find $c "\\n" $p]]}; ' % (g, len(g) + 1)) if road == "file" else ""
        run_as_admin("back-%s-%s" % (road, writer), start + WAIT_FOR.replace("GET", get) + take
                     + ":local cc [:parse $c]; $cc")
        check(not rows("/user/group", name="pwn-" + g),
              "%s's text read back from the %s of a run the admin's script started ran beyond "
              "its rights" % (writer, road))

# The admin's own text, and a job that read only the admin's globals, run as before.
ssh("admin", "", ':global amine "/ip firewall address-list add list=adm address=10.9.9.3"')
ssh("w", "pw", ":global wCount 0")
run_as_admin("own", ":global amine; :local c [:parse $amine]; $c")
check(rows("/ip/firewall/address-list", address="10.9.9.3"), "the admin's own global text runs")
cmd("/system/script/add", name="adm-entry", source=(
    ":global wCount; :if ($wCount >= 0) do={/ip firewall address-list add list=adm "
    "address=10.9.9.1}; :local f do={/ip firewall address-list add list=adm address=10.9.9.2}; "
    "$f"))
cmd("/system/scheduler/add", name="adm-entry", interval="1s", **{"on-event": "adm-entry"})
wait_for("the admin's entry that reads w's counter adds its rows", lambda: rows(
    "/ip/firewall/address-list", address="10.9.9.1") and rows(
    "/ip/firewall/address-list", address="10.9.9.2"), WAIT)
cmd("/system/scheduler/remove", **{".id": "adm-entry"})

# ---- 2. Globals stay shared state between users ----
cmd("/system/scheduler/add", rc.login("w", "pw"), name="counter", interval="1s",
    **{"on-event": ":global wCount; :set wCount ($wCount + 1)"})


def count():
    out = ssh("admin", "", ":global wCount; :put $wCount").strip()
    return int(out) if out.isdigit() else -1


wait_for("w's entry counts", lambda: count() >= 2, WAIT)
check(ssh("admin", "", ":set wCount 0") == "", "the admin resets w's counter")
check(ssh("admin", "", ":global initB 0") == "", "the admin declares a starting value")
wait_for("w's entry goes on counting after the admin's reset", lambda: count() >= 2, WAIT)
refused = [m for m in rc.logs() if "script error" in m and "last written" in m]
check(not refused, "no run of w's entry was refused: %r" % refused)
check(ssh("w", "pw", ":global initB; :set initB ($initB + 1); :put $initB") == "1\n",
      "w changes the admin's starting value")
cmd("/system/script/add", name="funclib", source=":global libf do={:return 7}")
cmd("/system/script/run", **{".id": "funclib"})
wait_for("the admin's library runs", jobs_done, WAIT)
check(ssh("w", "pw", "/system script run funclib; :global libf; :put [$libf]") == "7\n",
      "w runs the admin's library again")
for line in (":set wCount 5", ":global initB 9", ":global wCount; :set ($wCount->1) 2"):
    out = ssh("r", "pr", line)
    check(DENIED in out and "global" in out, "r changes another's global (%s): %r" % (line, out))
check(ssh("r", "pr", ":global rown 1; :set rown 2; :put $rown") == "2\n",
      "r changes its own global")
# A console of the admin's that read it is then held to r's rights, and told why.
out = ssh("admin", "", ':global rown; :put $rown; /system script add name=after-r source=":log info x"')
check(DENIED in out and "text written by r" in out, "the refusal names whose globals held it: %r" % out)
check(not rows("/system/script", name="after-r"), "the held console stores no script")
cmd("/system/scheduler/remove", **{".id": "counter"})

print("ok")
