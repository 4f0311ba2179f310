#!/usr/bin/python3
"""One find selects one set of rows on every road, and a find a road cannot read changes
nothing. Each case runs a `set` that marks the rows it finds and a `remove` of them, once as a
stored script and once as a line of an imported configuration script, on the running router;
a road either selects the rows the script language selects or refuses the line, names what it
could not read, and leaves every row as it was.

Usage: where_agree_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, cmd, logs, rows, ssh, wait_for  # noqa: E402

rc.setup(sys.argv)


class Menu:
    """A menu of the test: its path, the console's words for it, the property that tells its
    rows apart, the property a `set` marks, and how a row of the test is made."""

    def __init__(self, path, key, mark, make):
        self.path, self.key, self.mark, self.make = path, key, mark, make
        self.words = path.replace("/", " ").strip()

    def state(self):
        return {r[self.key]: r.get(self.mark, "") for r in rows(self.path) if self.key in r}


def script_row(name, **extra):
    cmd("/system/script/add", name=name, source=":log info " + name, **extra)


SCRIPTS = Menu("/system/script", "name", "comment", script_row)
LISTS = Menu("/ip/firewall/address-list", "address", "comment",
             lambda a: cmd("/ip/firewall/address-list/add", list="t", address=a))
ADDRESSES = Menu("/ip/address", "address", "comment",
                 lambda a: cmd("/ip/address/add", address=a, interface="ether2"))
FILTERS = Menu("/ip/firewall/filter", "comment", "log-prefix",
               lambda c: cmd("/ip/firewall/filter/add", chain="forward", comment=c,
                             disabled="yes" if c.startswith("off") else "no"))
ALL = (SCRIPTS, LISTS, ADDRESSES, FILTERS)

seq = [0]


def clear():
    """Removes the rows of the test's menus that a user can remove."""
    for m in ALL:
        for r in rows(m.path):
            if r.get("dynamic") != "true":
                cmd(m.path + "/remove", **{".id": r[".id"]})


def fresh(menu, keys):
    clear()
    for k in keys:
        menu.make(k)


def log_rows_after(last):
    """The log's messages written after the entry whose id number is last."""
    return [(int(r[".id"][1:], 16), r["message"]) for r in rows("/log")
            if int(r[".id"][1:], 16) > last]


def by_script(line, probe):
    """Runs line in a stored script named probe; the error its job logged, or None."""
    seq[0] += 1
    tag = "case-%d" % seq[0]
    last = max([n for n, _ in log_rows_after(-1)] or [0])
    source = '%s\n:log info "%s done"' % (line, tag)
    if probe in SCRIPTS.state():
        cmd("/system/script/set", **{".id": probe, "source": source})
    else:
        cmd("/system/script/add", name=probe, source=source)
    cmd("/system/script/run", **{".id": probe})

    def ended():
        for _, m in log_rows_after(last):
            if m == tag + " done":
                return ("done", None)
            if m.startswith("script error") and m.endswith("(%s)" % probe):
                return ("error", m)
        return None
    how, why = wait_for("the script of %r ends" % line, ended)
    return why


def by_import(line):
    """Runs line as an imported configuration script; (the import's answer, its error
    lines)."""
    seq[0] += 1
    name = "case-%d.rsc" % seq[0]
    cmd("/file/add", name=name, contents=line + "\n")
    replies = list(rc.api("/import", **{"file-name": name}))
    rc.remove("/file", name=name)
    answer = "".join(r.get("ret", "") for r in replies)
    return answer, [r["message"] for r in replies if r.get("status") == "error"]


def run_case(menu, keys, clause, script_picks, import_picks, probe="probe", extra=()):
    """The clause's find, by a set that marks and by a remove, on both roads. A pick is the
    keys the find selects, or the text of the refusal that must name what did not read."""
    for road, picks in (("script", script_picks), ("import", import_picks)):
        for verb in ("set", "remove"):
            fresh(menu, keys)
            for k in extra:
                menu.make(k)
            before = menu.state()
            line = "/%s %s [find %s]%s" % (menu.words, verb, clause,
                                           " %s=marked" % menu.mark if verb == "set" else "")
            if road == "script":
                err = by_script(line, probe)
                refused = err
            else:
                answer, errors = by_import(line)
                err = errors[0] if errors else None
                refused = err
                check(("executed successfully" in answer) == (err is None),
                      "the import of %r answers %r with errors %r" % (line, answer, errors))
            after = menu.state()
            after.pop(probe, None)
            before.pop(probe, None)
            what = "%s: %s" % (road, line)
            if isinstance(picks, str):
                check(refused is not None and picks in refused,
                      "%s is refused naming %r: %r" % (what, picks, refused))
                check(after == before, "%s changes nothing: %r, was %r" % (what, after, before))
                continue
            check(refused is None, "%s runs: %r" % (what, refused))
            if verb == "set":
                marked = sorted(k for k, v in after.items() if v == "marked")
                check(marked == sorted(picks), "%s marks %r, not %r" % (what, picks, marked))
            else:
                left = sorted(after)
                want = sorted(k for k in before if k not in picks)
                check(left == want, "%s leaves %r, not %r" % (what, want, left))


SCRIPT_NAMES = ["a1", "a2", "a3", "a4", "a5"]
INSIDE, OUTSIDE = ["10.1.1.1", "10.2.2.2", "10.3.3.3"], ["192.168.7.1", "172.16.0.9"]
RULES = ["on-1", "off-1", "on-2", "off-2"]

# ---- Items 1 to 5: clauses the roads read apart, or could not read, before ----
# 1. Spaces around the operator: the script language reads them, the import's grammar refuses.
#    The stored script is a1 itself, which the clause spares.
run_case(SCRIPTS, SCRIPT_NAMES[1:], 'where !(name = "a1")', ["a2", "a3", "a4", "a5"],
         "expected property name before =", probe="a1")
# 2. The import's grammar has no "in".
run_case(LISTS, INSIDE + OUTSIDE, "where !(address in 10.0.0.0/8)", OUTSIDE,
         "operator in is not supported")
# 3. An empty where, an empty group, a group not closed.
run_case(SCRIPTS, SCRIPT_NAMES, "where ()", "expected condition", "expected condition")
run_case(SCRIPTS, SCRIPT_NAMES, "where (", "syntax error", "missing )")
run_case(SCRIPTS, SCRIPT_NAMES, "where", "syntax error", "expected condition after where")
# 4. A misspelt property of a find's argument, on scripts, addresses and users.
run_case(SCRIPTS, SCRIPT_NAMES, "nme=a1", "unknown parameter nme", "unknown parameter nme")
run_case(ADDRESSES, ["10.9.1.1/24", "10.9.2.1/24"], "interfce=ether2",
         "unknown parameter interfce", "unknown parameter interfce")
users_before = {r["name"]: r.get("comment", "") for r in rows("/user")}
for road in ("script", "import"):
    line = "/user set [find nme=admin] comment=marked"
    err = by_script(line, "probe") if road == "script" else (by_import(line)[1] or [None])[0]
    check(err and "unknown parameter nme" in err, "%s refuses %r: %r" % (road, line, err))
    now = {r["name"]: r.get("comment", "") for r in rows("/user")}
    check(now == users_before, "%s leaves the users as they were: %r" % (road, now))
# 5. A bare property word is the condition it is in a where clause, and "not" negates.
run_case(FILTERS, RULES, "disabled", ["off-1", "off-2"], ["off-1", "off-2"])
run_case(FILTERS, RULES, "!disabled", ["on-1", "on-2"], ["on-1", "on-2"])
run_case(SCRIPTS, ["a1", "g_one", "g_two"], 'where not (name~"^g_")', ["a1"], ["a1"],
         probe="g_probe")
run_case(SCRIPTS, ["a1", "a2", "a3"], 'where !name="a1"', ["a2", "a3"], ["a2", "a3"])

# ---- Malformed and misspelt finds: both roads remove nothing and say why ----
REFUSED = [
    ("where nme=a2", "unknown property nme", "unknown property nme"),
    ("where nme", "unknown property nme", "unknown property nme"),
    ("where !nme", "unknown property nme", "unknown property nme"),
    ("where name=a2 and nme", "unknown property nme", "unknown property nme"),
    ("nme", "unknown property nme", "unknown property nme"),
    ("!nme", "unknown property nme", "unknown property nme"),
    ("detail", "unknown property detail", "unknown property detail"),
    ('where name="a2" or', "syntax error", "expected condition after or"),
    ('where or name="a2"', "unknown property or", "expected condition before or"),
    ("where !()", "expected condition", "expected condition"),
    ('where !""', "expected condition", "unknown property"),
    ("where not", "syntax error", "expected condition after not"),
    ("where name=$nope", "unknown variable $nope", "unknown variable $nope"),
    ("name=$nope", "unknown variable $nope", "unknown variable $nope"),
]
for clause, script_why, import_why in REFUSED:
    run_case(SCRIPTS, SCRIPT_NAMES, clause, script_why, import_why)

# ---- Controls: finds that read the same on every road, before and after ----
run_case(SCRIPTS, SCRIPT_NAMES, "name=a2", ["a2"], ["a2"])
run_case(SCRIPTS, SCRIPT_NAMES, 'where name~"^a[23]"', ["a2", "a3"], ["a2", "a3"])
run_case(SCRIPTS, SCRIPT_NAMES, 'where (name="a2" or name="a4")', ["a2", "a4"], ["a2", "a4"])
run_case(SCRIPTS, SCRIPT_NAMES, 'where !(name~"^a[1-3]") and name!="probe"', ["a4", "a5"],
         ["a4", "a5"])
run_case(FILTERS, RULES, "where disabled=no", ["on-1", "on-2"], ["on-1", "on-2"])
run_case(FILTERS, RULES, 'comment~"^off"', ["off-1", "off-2"], ["off-1", "off-2"])
run_case(LISTS, INSIDE + OUTSIDE, 'where address~"^10\\\\."', INSIDE, INSIDE)

# Lines of an export: a property that no row holds a value for is still a condition, so
# these import as they did (a find of no row leaves the set without a target, as before).
for line, want in [
        ("/interface ethernet set [ find default-name=ether3 ] comment=marked", None),
        ("/ip hotspot profile set [ find default=yes ] dns-name=marked.lan", None),
        ("/interface wireless set [ find default-name=wlan9 ] comment=marked", "no such item")]:
    answer, errors = by_import(line)
    check(errors == ([want] if want else []), "the export line %r imports: %r %r"
          % (line, answer, errors))
marked = {r.get("default-name") for r in rows("/interface/ethernet") if r.get("comment") == "marked"}
check(marked == {"ether3"}, "the export line marks ether3 only: %r" % marked)
check([r["name"] for r in rows("/ip/hotspot/profile") if r.get("dns-name") == "marked.lan"] ==
      ["default"], "the export line sets the default profile only")

# ---- Item 6: a byte-order mark, and a misspelt menu counted as errors ----
clear()
# The API client speaks ASCII: the file is written by the console, whose strings take bytes.
ssh("admin", "", '/file add name=bom.rsc contents="\\EF\\BB\\BF/system script\\nadd name=bom1 '
                 'source=x\\n"')
replies = list(rc.api("/import", **{"file-name": "bom.rsc"}))
ssh("admin", "", "/file remove bom.rsc")
answer = "".join(r.get("ret", "") for r in replies)
errors = [r["message"] for r in replies if r.get("status") == "error"]
check("executed successfully" in answer and "bom1" in SCRIPTS.state(),
      "a script that begins with a byte-order mark imports: %r %r" % (answer, errors))
answer, errors = by_import("/system scrpt\nadd name=typo1 source=x")
check("executed with 2 error(s)" in answer and "typo1" not in SCRIPTS.state(),
      "a misspelt menu is two errors, not a success: %r %r" % (answer, errors))
check(any("bad command name scrpt" in e for e in errors), "the error names scrpt: %r" % errors)
answer, errors = by_import(":foreach i in=[/system script find] do={}")
check("executed with 1 error(s)" in answer, "a statement the import cannot run: %r" % answer)

# ---- The console reads as a stored script does ----
fresh(SCRIPTS, SCRIPT_NAMES)
out = ssh("admin", "", "/system script remove [find nme=a2]")
check("unknown parameter nme" in out and len(SCRIPTS.state()) == 5, "the console: %r" % out)
out = ssh("admin", "", "/system script print count-only where !(name = \"a1\")")
check(out.strip() == "4", "the console counts the four others: %r" % out)
out = ssh("admin", "", "/system script print where nme")
check("unknown property nme" in out, "the console's print refuses nme: %r" % out)
out = ssh("admin", "", "/system script remove [find !name=\"a1\"]")
check("expected end of command" in out and len(SCRIPTS.state()) == 5,
      "a negated word followed by a value is no condition: %r" % out)
print("ok")
