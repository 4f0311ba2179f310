#!/usr/bin/python3
"""Times a clone of a real router with 5,000 address-list entries: the simulator's real/clone
over the API and over SSH, next to a librouteros print of those rows in the same run. The
"real router" is a second nelvar on loopback. Run it inside scripts/netns-run.

Usage: realrouter.py NELVAR_BINARY
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

import librouteros

ROWS = 5000
binary = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="nelvar-bench-realrouter-")


def start(name, instance, extra):
    p = subprocess.Popen([binary, "-data", os.path.join(tmp, name), "-no-browser",
                          "-no-discovery", "-instance", str(instance)] + extra,
                         stdout=subprocess.PIPE, text=True)
    seen = ""
    for line in p.stdout:
        seen += line
        if line.startswith("  Press Ctrl+C"):
            break
    return p, seen


def port(seen, label):
    return int(re.search(r"\n  " + label + r" +[^\n]*:([0-9]+)/?\n", seen).group(1))


sim, simSeen = start("sim", 25, [])
real, realSeen = start("real", 26, ["-password", "rpw"])
try:
    www = port(simSeen, "REST API")
    api = port(realSeen, "RouterOS API")
    ssh = port(realSeen, "SSH")
    ftp = port(realSeen, "FTP \\(files\\)")

    c = librouteros.connect(host="127.0.0.1", port=api, username="admin", password="rpw")
    script = "".join("/ip firewall address-list add list=bench address=10.%d.%d.%d\n" %
                     (i // 65536, i // 256 % 256, i % 256) for i in range(ROWS))
    c.path("file").add(name="bench.rsc", contents=script)
    tuple(c("/import", **{"file-name": "bench.rsc"}))

    t0 = time.perf_counter()
    rows = tuple(c.path("ip", "firewall", "address-list"))
    printed = time.perf_counter() - t0
    assert len(rows) >= ROWS, len(rows)

    def gui(path, body, token=""):
        req = urllib.request.Request("http://127.0.0.1:%d/gui/%s%s" % (www, path, token),
                                     data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.load(r)

    t = gui("login", {"host": "127.0.0.1", "user": "admin", "password": ""})["t"]
    base = {"host": "127.0.0.1", "user": "admin", "password": "rpw", "apiPort": api,
            "sshPort": ssh, "ftpPort": ftp}
    figures = {}
    for method in ("api", "ssh"):
        t0 = time.perf_counter()
        res = gui("real/clone", dict(base, method=method), "?t=" + t)
        figures[method] = time.perf_counter() - t0
        assert "script" in res, res
        assert res["script"].count("list=bench") >= ROWS, method

    print("librouteros print of %d rows: %.1f ms" % (len(rows), printed * 1000))
    print("clone over the API:  %.1f ms (%.2fx the print; goal within 3x and under 1 s)" %
          (figures["api"] * 1000, figures["api"] / printed))
    print("clone over SSH:      %.1f ms (%.2fx the print)" %
          (figures["ssh"] * 1000, figures["ssh"] / printed))
finally:
    for p in (sim, real):
        p.terminate()
        p.wait()
    subprocess.run(["rm", "-rf", tmp])
