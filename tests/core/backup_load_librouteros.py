#!/usr/bin/python3
"""A backup load, on the running program, ends every session in its own name, since nobody was
removed: the API hears `!fatal` "session terminated: backup loaded" and a web terminal shows
"Session closed: backup loaded." before its close frame, for the admin and for another user.
`ssh admin@... '/system backup load name=c'`, whose own session the load ends, exits 0 each
time, as the load went through.

Usage: backup_load_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import boots_again, check, cmd, gui_token, http, login, ssh_run  # noqa: E402
from routeros_checks import wait_for  # noqa: E402
from raw_clients import WAIT, WebTerminal  # noqa: E402
from librouteros.exceptions import FatalError, TrapError  # noqa: E402

rc.setup(sys.argv)
rc.api.path("sim", "settings").update(**{"boot-time": "1s"})
cmd("/user/add", name="u", group="full", password="pw")
cmd("/system/backup/save", name="c")


def last_word(conn):
    """What an API session hears at its next command: its !fatal, or None while it stands. The
    sessions end in a task of their own once the load is through: a command just before that
    meets the load's users and is refused, and the session goes on to its end."""
    try:
        cmd("/system/identity/print", conn)
    except FatalError as e:
        return str(e)
    except TrapError:
        return None
    except Exception as e:  # closed without a word
        return "closed: %r" % e
    return None


for round_ in range(3):
    apis = {user: login(user, pw) for user, pw in (("admin", ""), ("u", "pw"))}
    terms = {user: WebTerminal(gui_token(user, pw)) for user, pw in (("admin", ""), ("u", "pw"))}
    done = ssh_run("admin", "", "/system backup load name=c")
    check(done.returncode == 0, "round %d: ssh of the load exits %d: %r"
          % (round_, done.returncode, done.stdout + done.stderr))
    for user, conn in apis.items():
        word = wait_for("round %d: the API session of %s ends" % (round_, user),
                        lambda: last_word(conn), WAIT)
        check(word == "session terminated: backup loaded",
              "round %d: the API's last word to %s: %r" % (round_, user, word))
    for user, term in terms.items():
        wait_for("round %d: the terminal of %s closes" % (round_, user), term.closed, WAIT)
        last = term.frames[-2:]
        check(len(last) == 2 and b"Session closed: backup loaded." in last[0][1] and
              last[1][0] == 8, "round %d: the last frames of %s's terminal: %r"
              % (round_, user, last))
        term.close()
    # The load reboots the router a moment after its answer.
    wait_for("round %d: the load reboots the router" % round_,
             lambda: http("GET", "/gui/state")[1].get("state") != "running", WAIT)
    boots_again()

print("ok")
