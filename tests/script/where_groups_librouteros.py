#!/usr/bin/python3
"""Where clauses with parentheses on a running router: a bare word inside them names the
item's property as it does outside them, in a stored script, at the ssh console and in an
imported configuration script; a remove by a negated group keeps what the group names.

Usage: where_groups_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, cmd, logs, rows, ssh, wait_for  # noqa: E402

rc.setup(sys.argv)
NAMES = ("a1", "a2", "g_one", "g_two", "rm", "probe")

# (where clause, the scripts it finds); each clause with parentheses comes with its control
# written without them.
CASES = [
    ('(name="a1")', "a1"),
    ('name="a1"', "a1"),
    ('(name="a1" and name!="a2")', "a1"),
    ('name="a1" and name!="a2"', "a1"),
    ('!(name~"^g_") and name!="probe"', "a1,a2,rm"),
    ('name~"^g_"', "g_one,g_two"),
    ('(name~"^g_") or name="a2"', "a2,g_one,g_two"),
    ('name~"^g_" or name="a2"', "a2,g_one,g_two"),
]


def names():
    return ",".join(sorted(r["name"] for r in rows("/system/script")))


def add_scripts(*which):
    for name in which:
        cmd("/system/script/add", name=name, source=":log info " + name)


def found_by(where):
    """A console line that puts the names of the scripts the clause finds, comma-separated."""
    return (':local s ""; :foreach i in=[/system script find where %s] do={'
            ':set s ($s . [/system script get $i name] . ",")}; :put $s' % where)


def sorted_names(text):
    return ",".join(sorted(n for n in text.strip().split(",") if n))


rc.remove("/system/script")  # the example script of the factory configuration
add_scripts(*NAMES)

# ---- 1. A stored script's find ----
probe = "\n".join("{" + found_by(where).replace(":put $s", ':log info ("case %d=" . $s)' % k) + "}"
                  for k, (where, _) in enumerate(CASES))
cmd("/system/script/set", **{".id": "probe", "source": probe})
cmd("/system/script/run", **{".id": "probe"})
wait_for("the probe logs its last case",
         lambda: any(m.startswith("case %d=" % (len(CASES) - 1)) for m in logs()))
logged = {m.split("=", 1)[0]: m.split("=", 1)[1] for m in logs() if m.startswith("case ")}
for k, (where, want) in enumerate(CASES):
    got = sorted_names(logged.get("case %d" % k, ""))
    check(got == want, "a script finds %s: %r, not %r" % (where, got, want))

# ---- 2. The ssh console: find, print and count ----
for where, want in CASES:
    got = sorted_names(ssh("admin", "", found_by(where)))
    check(got == want, "the console finds %s: %r, not %r" % (where, got, want))
for where, want in CASES:
    listing = ssh("admin", "", "/system script print where " + where)
    shown = ",".join(n for n in NAMES if (' name="%s"' % n) in listing or (" %s " % n) in listing)
    check(sorted_names(shown) == want, "the console prints %s: %r" % (where, listing))
    counted = ssh("admin", "", "/system script print count-only where " + where).strip()
    check(counted == str(len(want.split(","))), "the console counts %s: %r" % (where, counted))

# ---- 3. A remove by a negated group keeps what the group names ----
# By a script (sparing itself, which runs while it removes), then at the console, then in an
# imported configuration script.
cmd("/system/script/add", name="remover",
    source='/system script remove [find where !(name~"^g_") and name!="rm" and name!="remover"]')
cmd("/system/script/run", **{".id": "remover"})
wait_for("the remover removes a1", lambda: "a1" not in names().split(","))
check(names() == "g_one,g_two,remover,rm", "after the script's remove: " + names())

cmd("/system/script/remove", **{".id": "remover"})
add_scripts("a1", "a2")
ssh("admin", "", '/system script remove [find where !(name~"^g_") and name!="rm"]')
check(names() == "g_one,g_two,rm", "after the console's remove: " + names())

add_scripts("a1", "a2")
cmd("/file/add", name="groups.rsc",
    contents='/system script remove [find where !(name~"^g_") and name!="rm"]\n')
cmd("/import", **{"file-name": "groups.rsc"})
check(names() == "g_one,g_two,rm", "after the import's remove: " + names())
print("ok")
