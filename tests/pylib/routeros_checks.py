"""What the librouteros test scripts share: a failed check names itself and ends the script
with status 1; rows, commands and refusals go through the connection in `api`, which a
script sets (and sets again after the router restarts)."""
import sys
import time

from librouteros.exceptions import TrapError

api = None


def check(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


def rows(path, conn=None, **where):
    out = list((conn or api).path(*path.strip("/").split("/")))
    return [r for r in out if all(r.get(k) == v for k, v in where.items())]


def one(path, **where):
    found = rows(path, **where)
    check(len(found) == 1, "one row of %s %r: %r" % (path, where, found))
    return found[0]


def cmd(path, conn=None, **args):
    return list((conn or api)(path, **args))


def trap_of(path, conn=None, **args):
    try:
        cmd(path, conn, **args)
    except TrapError as e:
        return e.message
    return None


def logs():
    return [r["message"] for r in rows("/log")]


def wait_for(what, test, limit=30.0):
    """Asks test() every tenth of a second until it gives something true, which it returns;
    a failed check after `limit` seconds. The limit only stops a hang: a busy machine may take
    several seconds for what takes a moment alone."""
    deadline = time.time() + limit
    while time.time() < deadline:
        got = test()
        if got:
            return got
        time.sleep(0.1)
    check(False, what)
