"""What the librouteros test scripts share: a failed check names itself and ends the script
with status 1; rows, commands and refusals go through the connection in `api`, which a
script sets (and sets again after the router restarts). Scripts started with the ports of a
router (setup) also reach it over REST, the browser console and the ssh console."""
import base64
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

from librouteros.exceptions import TrapError

api = None
api_port = www_port = ssh_port = ftp_port = scratch = None

# The policy a script or scheduler entry gets by default, and what a user of group write
# keeps of it.
FULL_POLICY = "ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon"
WRITE_POLICY = "ftp,reboot,read,write,test,password,sniff,romon"
# What the console says when a user of group write narrows a row of full policy.
CUT_BY_WRITE = "dropped policy,sensitive from policy: rights this command does not hold\n"


def setup(argv):
    """Takes API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR from the command line and logs
    in to the API as admin."""
    global api, api_port, www_port, ssh_port, ftp_port, scratch
    api_port, www_port, ssh_port, ftp_port = (int(p) for p in argv[1:5])
    scratch = argv[5]
    api = login("admin", "")
    return api


def login(user, password):
    from librouteros import connect
    return connect(host="127.0.0.1", username=user, password=password, port=api_port, timeout=30)


def http(method, path, user=None, password="", body=None):
    """An HTTP call to the www service: (status, parsed JSON or text)."""
    headers = {"Content-Type": "application/json"}
    if user is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(
            ("%s:%s" % (user, password)).encode()).decode()
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (www_port, path), method=method,
                                 headers=headers,
                                 data=None if body is None else json.dumps(body).encode())
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            status, text = r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read().decode()
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


def gui_token(user, password):
    """A browser console login's token."""
    _, got = http("POST", "/gui/login", body={"host": "127.0.0.1", "user": user,
                                              "password": password})
    check(isinstance(got, dict) and got.get("t"), "browser console login of %s: %r" % (user, got))
    return got["t"]


def askpass_file(name, password):
    """A script in the scratch folder that answers ssh's password question; its path. It is
    written aside and moved into place whole: an ssh client still starting may run the one
    before, and running a file that is open for writing fails ("Text file busy")."""
    path = os.path.join(scratch, name)
    aside = path + ".new"
    with open(aside, "w") as f:
        f.write("#!/bin/sh\necho '%s'\n" % password)
    os.chmod(aside, 0o700)
    os.replace(aside, path)
    return path


def ssh(user, password, line):
    """One command line over OpenSSH's ssh; what it printed."""
    return ssh_run(user, password, line).stdout.replace("\r\n", "\n")


def ssh_run(user, password, line):
    """One command line over OpenSSH's ssh; the finished process, with its exit status."""
    env = dict(os.environ, SSH_ASKPASS=askpass_file("askpass-" + user, password),
               SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
    return subprocess.run(
        ["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "PreferredAuthentications=password,keyboard-interactive",
         "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "-p", str(ssh_port),
         user + "@127.0.0.1", line],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)


def scp(user, password, local, remote):
    """Copies the local file to remote on the router with OpenSSH's scp -O; the finished
    process."""
    askpass = askpass_file("askpass-scp-" + user, password)
    return subprocess.run(
        ["scp", "-O", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "PreferredAuthentications=password,keyboard-interactive",
         "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "-P", str(ssh_port), local,
         user + "@127.0.0.1:" + remote],
        env=dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0"),
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)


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


def remove(path, **where):
    """Removes every row of path that matches where."""
    for row in rows(path, **where):
        cmd(path + "/remove", **{".id": row[".id"]})


def script(name):
    return one("/system/script", name=name)


def group_of(name):
    return one("/user", name=name)["group"]


def trap_of(path, conn=None, **args):
    try:
        cmd(path, conn, **args)
    except TrapError as e:
        return e.message
    return None


def logs():
    return [r["message"] for r in rows("/log")]


def goes_down(conn=None):
    """Waits until the router ends an API session (conn, or api) as it goes down for a reboot
    or a reset: the restart follows the command's answer, and a login before it would find the
    router as it was."""
    def gone():
        try:
            rows("/system/identity", conn)
            return False
        except Exception:  # noqa: BLE001 - a restart ends the session in whatever way
            return True
    wait_for("the router going down", gone)


def boots_again():
    """Waits out a reboot or a reset: the API answers again and admin logs in with the empty
    password, as api from now on."""
    global api

    def up():
        global api
        try:
            api = login("admin", "")
            return one("/system/identity") is not None
        except Exception:
            return False
    wait_for("the router is running again", up, 60.0)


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
