#!/usr/bin/python3
"""An export carries no login passwords, so the users an import adds from one come without a
password: on the running program, the import names them by every road, the console's /import
(over the API), REST and the browser console's import call, a Replace restore among them.

Usage: import_users_librouteros.py API_PORT WWW_PORT SSH_PORT FTP_PORT SCRATCH_DIR
Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import routeros_checks as rc  # noqa: E402
from routeros_checks import check, cmd, gui_token, http, login, remove  # noqa: E402

rc.setup(sys.argv)
TOLD = ("users added without a password, as an export carries none: w, op; set one with /user "
        "set NAME password=...")
cmd("/user/add", name="w", group="write", password="pw")
cmd("/user/add", name="op", group="read", password="pw")
cmd("/user/add", name="kept", group="read", password="pw")
cmd("/export", file="cfg")


def gone():
    remove("/user", name="w")
    remove("/user", name="op")


gone()
ret = cmd("/import", **{"file-name": "cfg.rsc"})
check(ret and ret[-1].get("ret", "").endswith("; " + TOLD), "the API's /import: %r" % ret)

gone()
status, got = http("POST", "/rest/import", "admin", "", {"file-name": "cfg.rsc"})
check(status == 200 and got.get("ret", "").endswith("; " + TOLD), "REST's import: %r" % (got,))

gone()
token = gui_token("admin", "")
_, info = http("POST", "/gui/config/analyze?t=" + token, body={"file": "cfg.rsc"})
check(info.get("info", {}).get("noPassword") == ["op", "w"], "the analysis: %r" % (info,))
_, got = http("POST", "/gui/config/import?t=" + token, body={"file": "cfg.rsc", "replace": True})
told = [line for line in got.get("lines") or [] if line.get("line") == 0 and line.get("text") == "/user"]
check(got.get("mode") == "replace" and got.get("noPassword") == ["w", "op"] and
      [line.get("msg") for line in told] == [TOLD], "the console's Replace import: %r" % (got,))
# The restart of the Replace closed the API's connection.
rc.api = login("admin", "")
check(sorted(u["name"] for u in cmd("/user/print")) == ["admin", "kept", "op", "w"],
      "the users after the Replace: %r" % cmd("/user/print"))

print("ok")
