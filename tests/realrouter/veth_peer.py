"""The real-router calls across a veth pair: the simulator in the namespace this script runs
in (192.0.2.1), a second program playing the real router in a peer namespace (192.0.2.2, its
veth with a MikroTik MAC). Checks what only two machines on one network show: the route and
ARP findings of the diagnosis, an address nobody answers, the refusal of a request from the
other machine, and the keys trusted on first use across restarts of both programs.

Usage (inside fresh network and mount namespaces): veth_peer.py NELVAR_BINARY SCRATCH_DIR
Prints "ok" and exits 0, or "FAILED: ..." and exits 1.
"""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import urllib.request

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wireguard"))
from wgnet import check, cleanup, namespaces, run, start_router  # noqa: E402

binary, scratch = sys.argv[1], sys.argv[2]
MAC = "4C:5E:0C:12:34:56"
# No proxy from the environment: every request stays on the veth or loopback.
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def start(ns, name, instance, *extra):
    """The program with its data in scratch/name, in namespace ns (None: this one)."""
    p, console = start_router(binary, os.path.join(scratch, name), instance, *extra, ns=ns)
    text = "\n" + "\n".join(console) + "\n"

    def port(label):
        m = re.search(r"\n  " + label + r" +[^\n]*:([0-9]+)/?\n", text)
        check(m, "%s has no %s line" % (name, label))
        return int(m.group(1))

    return p, console, port


def stop(p):
    p.terminate()
    p.wait(timeout=60)


def post(www, path, body, token=""):
    req = urllib.request.Request("http://127.0.0.1:%d%s%s" % (www, path, "?t=" + token if token else ""),
                                 data=json.dumps(body).encode(), method="POST")
    with opener.open(req, timeout=120) as r:
        return json.load(r)


def login(www):
    t = post(www, "/gui/login", {"host": "127.0.0.1", "user": "admin", "password": ""}).get("t")
    check(t, "console login")
    return t


def expect(got, want, what):
    check(got == want, "%s: want %r, got %r" % (what, want, got))


def silent_on_reverse_names():
    """A name server on this namespace's loopback that never answers a reverse (PTR) query,
    as a broken one at home does, and says "no such name" to every other; it becomes the
    resolver of this mount namespace. A look-up of the ARP table that asks for names then
    takes far longer than the diagnosis waits."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))

    def serve():
        while True:
            q, peer_addr = sock.recvfrom(512)
            at = 12
            while at < len(q) and q[at]:
                at += 1 + q[at]
            question = q[12:at + 5]
            if len(q) < at + 5 or struct.unpack("!H", q[at + 1:at + 3])[0] == 12:
                continue
            sock.sendto(q[:2] + b"\x81\x83" + struct.pack("!HHHH", 1, 0, 0, 0) + question, peer_addr)

    threading.Thread(target=serve, daemon=True).start()
    conf = os.path.join(scratch, "resolv.conf")
    with open(conf, "w") as f:
        f.write("nameserver 127.0.0.1\n")
    run("mount", "--bind", conf, "/etc/resolv.conf")


run("ip", "link", "set", "lo", "up")
silent_on_reverse_names()
peer = namespaces("rr")
run("ip", "link", "set", "vprr", "down", ns=peer)
run("ip", "link", "set", "vprr", "address", MAC, ns=peer)
run("ip", "link", "set", "vprr", "up", ns=peer)

sim, simConsole, simPort = start(None, "sim", 25)
real, realConsole, realPort = start(peer, "real", 26, "-password", "rpw")
www = simPort("REST API")
api, ssl, ssh, ftp = (realPort(l) for l in ("RouterOS API", "RouterOS API-SSL", "SSH", "FTP \\(files\\)"))
token = login(www)
base = {"host": "192.0.2.2", "user": "admin", "password": "rpw", "apiPort": api, "sshPort": ssh,
        "ftpPort": ftp}


def real_(call, **extra):
    return post(www, "/gui/real/" + call, dict(base, **extra), token)


# The probe, as over loopback, but across the veth.
p = real_("probe")
expect(p.get("via"), "API", "probe over the API: %s" % p)
expect((p.get("identity"), p.get("version"), p.get("matchKey")),
       ("MikroTik-27", "7.18.2 (stable)", "rb4011"), "what the probe read")
expect(p.get("hotspotDirs", []).count("hotspot"), 1, "hotspot folder once")
expect((p.get("ftp"), p.get("notes", "absent")), (True, None), "FTP and notes")
p = real_("probe", apiPort=1)
expect(p.get("notes"), ["192.0.2.2:1 refused the connection (API): that service is off or on "
                        "another port. Trying SSH instead."], "notes with the API closed")
expect(p.get("via"), "SSH", "fallback to SSH")
p = real_("probe", password="wrong")
expect(p.get("error"), "API login to 192.0.2.2:%d was refused by the router: invalid user name "
       "or password (6)" % api, "wrong password")
expect(p.get("diag", {}).get("headline"), "The router rejected the user name or password.",
       "wrong password headline")
check(not any("via ssh" in l for l in realConsole), "no SSH login after a refused API login")

# The diagnosis of the peer: the route, its MAC from the PC's ARP table and the vendor.
d = real_("diagnose")["diag"]
expect(d.get("headline"), "The router answers on the API port (%d)." % api, "peer headline: %s" % d)
expect(d.get("mikrotik"), "the FTP greeting says RouterOS 7.18.2", "FTP greeting")
expect((d.get("sameNet"), d.get("localIp"), d.get("localNet")),
       (True, "192.0.2.1", "192.0.2.0/24"), "route to the peer")
expect((d.get("mac"), d.get("vendor"), d.get("arpRead")), (MAC, "MikroTik", True), "ARP")
expect([r["svc"] for r in d.get("ports", [])],
       ["api", "api-ssl", "ssh", "ftp", "winbox", "www", "telnet"], "port rows")

# An address on the veth's network that no device holds.
d = post(www, "/gui/real/diagnose", {"host": "192.0.2.77", "user": "admin"}, token)["diag"]
expect(d.get("headline"), "Nothing answered at 192.0.2.77. No device on this network seems to "
       "use that address.", "case G: %s" % d)
expect(d.get("explain", [""])[0], "Your user name and password were not checked: the connection "
       "stopped before the login.", "case G first explanation")
check("mac" not in d and d.get("arpRead") is True, "case G ARP: %s" % d)

d = post(www, "/gui/real/diagnose", {"host": "192.0.2.1"}, token)["diag"]
expect(d.get("headline"), "192.0.2.1 is this PC's own address, not the router's.", "own address")
d = post(www, "/gui/real/diagnose", {"host": "nosuch.invalid"}, token)["diag"]
expect(d.get("headline"), "Nelvar could not find the address nosuch.invalid.", "no such name")

# A console session on the other machine may not use this PC as a relay.
out = run("curl", "-s", "-XPOST", "http://192.0.2.1:%d/gui/login" % www, "--data-binary",
          json.dumps({"host": "", "user": "admin", "password": ""}), ns=peer)
far = json.loads(out).get("t")
check(far, "console login from the peer: %s" % out)
out = run("curl", "-s", "-XPOST", "http://192.0.2.1:%d/gui/real/probe?t=%s" % (www, far),
          "--data-binary", json.dumps(base), ns=peer)
expect(json.loads(out), {"error": "real routers can only be reached from this PC"},
       "a request from the peer")

# Keys trusted on first use hold across a restart of the simulator...
for extra in ({"method": "ssh"}, {"tls": True, "apiPort": ssl}):
    p = real_("probe", **extra)
    check("via" in p, "first %s probe: %s" % (extra, p))
d = real_("diagnose", tls=True, apiPort=ssl)["diag"]
expect(d.get("headline"), "The router answers on the API port (%d)." % ssl, "TLS on its own port")
known = open(os.path.join(scratch, "sim", "known-routers")).read()
check("[192.0.2.2]:%d tls-sha256 " % ssl in known, "pinned certificate: %s" % known)
check("[192.0.2.2]:%d ssh-" % ssh in known, "pinned host key: %s" % known)
stop(sim)
sim, simConsole, simPort = start(None, "sim", 25)
token = login(www)
for extra in ({"method": "ssh"}, {"tls": True, "apiPort": ssl}):
    p = real_("probe", **extra)
    check("via" in p, "%s probe after the restart: %s" % (extra, p))

# ...and a router that shows a new host key and certificate is refused.
stop(real)
for f in ("ssh_host_ed25519.pem", "ssh_host_rsa.pem", "nelvar-cert.pem", "nelvar-key.pem"):
    path = os.path.join(scratch, "real", f)
    if os.path.exists(path):
        os.remove(path)
real, realConsole, realPort = start(peer, "real", 26, "-password", "rpw")
p = real_("probe", method="ssh")
check("the SSH host key of 192.0.2.2:%d has changed since this PC first connected to it (remove "
      "its line from known-routers to trust the new key)" % ssh in p.get("error", ""),
      "changed host key: %s" % p)
check("diag" not in p, "no diagnosis for a key this PC refused: %s" % p)
p = real_("probe", tls=True, apiPort=ssl, method="api")
check("the TLS certificate of 192.0.2.2:%d has changed since this PC first connected to it "
      "(remove its line from known-routers to trust the new certificate)" % ssl
      in p.get("error", ""), "changed certificate: %s" % p)
check("diag" not in p, "no diagnosis for a certificate this PC refused: %s" % p)

cleanup()
print("ok")
