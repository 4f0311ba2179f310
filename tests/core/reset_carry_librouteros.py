#!/usr/bin/python3
"""A reset carries only an admin who held every right, on the running program. A full user
boss removes admin and adds a read user named admin, or demotes admin to read, and then resets
the configuration or changes the model (without keep-users): the browser console token of that
read admin is refused after the boot, and adds no user, though the new admin that the reset
makes has the same name. A model change that keeps the users ends every console session too,
but the full admin's. The admin's own console token rides through a reset that it orders.

Usage: reset_carry_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import boots_again, check, cmd, goes_down, group_of, gui_token, http, login  # noqa: E402
from routeros_checks import remove, rows, wait_for  # noqa: E402

rc.setup(sys.argv)
EXPIRED = {"error": "session expired", "expired": True}
NOT_ALLOWED = {"items": [], "ret": "", "error": "not enough permissions (9)"}


def gui_exec(token, path, **args):
    return http("POST", "/gui/exec", body={"t": token, "cmd": path, "args": args})[1]


def other_model(conn):
    board = rows("/system/routerboard", conn)[0]["board-name"]
    return "hap-ac2" if board != "hAP ac^2" else "rb4011"


def reset_by(conn, how):
    cmd("/sim/settings/set", conn, **{"boot-time": "1s"})
    if how == "reset":
        cmd("/system/reset-configuration", conn)
    else:
        keep = "yes" if how == "model, keeping users" else "no"
        cmd("/sim/change-model", conn, model=other_model(conn), **{"keep-users": keep})
    goes_down(conn)
    boots_again()


def boss():
    remove("/user", name="boss")
    cmd("/user/add", name="boss", group="full", password="bpw")
    return login("boss", "bpw")


def refused_after_boot(token, what):
    check(gui_exec(token, "/user/add", name="intruder", group="full", password="x") == EXPIRED,
          "%s: its old token after the boot" % what)
    check(not rows("/user", name="intruder"), "%s: its old token added a user" % what)


# A read user named admin, by a reset and by a model change without keep-users.
for how in ("reset", "model"):
    what = "a read user named admin (%s)" % how
    b = boss()
    cmd("/user/remove", b, numbers="admin")
    cmd("/user/add", b, name="admin", group="read", password="other")
    token = gui_token("admin", "other")
    check(gui_exec(token, "/user/add", name="intruder", group="full", password="x") == NOT_ALLOWED,
          "%s: refused before the reset" % what)
    reset_by(b, how)
    refused_after_boot(token, what)
    check(group_of("admin") == "full", "%s: the reset's admin" % what)

# The admin row itself, demoted to read before the reset.
what = "the admin demoted to read"
b = boss()
token = gui_token("admin", "")
cmd("/user/set", b, numbers="admin", group="read")
reset_by(b, "reset")
refused_after_boot(token, what)

# A model change that keeps the users keeps the full admin's console alone: the other users
# log in again, and a read user named admin stays a read user.
b = boss()
cmd("/user/add", name="reader", group="read", password="rpw")
admin_token, boss_token, reader_token = (gui_token("admin", ""), gui_token("boss", "bpw"),
                                         gui_token("reader", "rpw"))
reset_by(rc.api, "model, keeping users")
check(gui_exec(admin_token, "/system/identity/set", name="kept") == {"items": [], "ret": ""},
      "the full admin's token through a model change keeping users")
for name, token in (("boss", boss_token), ("reader", reader_token)):
    check(gui_exec(token, "/system/identity/print") == EXPIRED,
          "%s's token through a model change keeping users" % name)
check(group_of("reader") == "read" and group_of("boss") == "full", "the kept users' groups")
gui_token("reader", "rpw")  # who was kept logs in again

# The admin's own console rides through a reset that it orders, as the console expects.
token = gui_token("admin", "")
cmd("/sim/settings/set", **{"boot-time": "1s"})
check(gui_exec(token, "/system/reset-configuration") == {"items": [], "ret": ""},
      "the admin's console orders a reset")
goes_down()
boots_again()


def adds():
    got = gui_exec(token, "/user/add", name="after", group="full", password="x")
    return got.get("ret") if "error" not in got else None


wait_for("the admin's token after its own reset", adds, 30.0)
check(rows("/user", name="after"), "the admin's token added a user after its own reset")

print("ok")
