#!/usr/bin/python3
"""The router's services through a WireGuard tunnel, seen from a wireguard-go peer in a
namespace of its own: ping, hand-made TCP segments, SSH, Telnet, the API with and without
TLS, FTP, HTTP and HTTPS, the service address lists, a large download, a lossy path, and
the end of a session when the interface goes.

Usage: tunnel_interop.py NELVAR_BINARY SCRATCH_DIR
Run it in a network namespace of its own (unshare --net). Prints "ok" and exits 0 when every
check passes; otherwise names the failed check.
"""
import ftplib
import hashlib
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wgnet import check, cleanup, fail, in_ns, namespaces, row, run, router_api, spawn, \
    start_router, tunnel, until  # noqa: E402

BIN, SCRATCH = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
INSTANCE = 28
ROUTER_PORT = 13231
RELAY_PORT = 13300
TAG = str(os.getpid())[-6:]
ME, PEER = "10.99.0.1", "10.99.0.2"

peer_ns = namespaces(TAG)
router, console = start_router(BIN, SCRATCH, INSTANCE)
api, ports = router_api(INSTANCE)

go, router_pub = tunnel(api, peer_ns, SCRATCH, TAG, "wg-bar", ROUTER_PORT, "10.99.0")


def probe(*args, limit=60):
    r = subprocess.run(in_ns(peer_ns, ["/usr/bin/python3", os.path.join(HERE, "tunnel_probe.py")]
                             + [str(a) for a in args]),
                       capture_output=True, text=True, timeout=limit)
    try:
        return json.loads(r.stdout)
    except ValueError:
        return {"error": r.stdout + r.stderr}


def peer_cmd(*cmd, limit=60, env=None):
    return subprocess.run(in_ns(peer_ns, cmd), capture_output=True, text=True, timeout=limit,
                          env=env, stdin=subprocess.DEVNULL)


# ---- ping ----
check(until(lambda: probe("icmp", ME).get("ttl"), 30, 0.5), "first echo reply")
out = peer_cmd("ping", "-c3", "-W2", ME).stdout
check("3 received" in out and "ttl=64" in out, "ping: %r" % out)
e = probe("icmp", ME)
check(e == {"ttl": 64, "df": True, "ident": 0x4E6C, "seq": 7, "data": True, "sum": True},
      "echo reply: %r" % e)
check(probe("icmp", "10.99.0.7") == {}, "10.99.0.7 answered")
check(probe("udp", ME, 9) == {"answer": "silent"}, "UDP drew an answer")

# ---- hand-made segments ----
r = probe("tcp", ME, ports["api"], "ack")
check(r.get("flags") == 0x04 and r.get("seq") == 0x11223344, "reset to a bare ACK: %r" % r)
r = probe("tcp", ME, 9, "syn")
check(r.get("flags") == 0x14 and r.get("ack") == r.get("sent_seq", 0) + 1,
      "reset to a SYN on an unused port: %r" % r)
check(probe("tcp", ME, ports["api"], "badsum") == {}, "a bad checksum drew an answer")
r = probe("tcp", ME, ports["api"], "mss1460")
check(r.get("flags") == 0x12 and r.get("mss") == 1380, "SYN+ACK for MSS 1460: %r" % r)

# ---- the services ----
askpass = os.path.join(SCRATCH, "askpass")
with open(askpass, "w") as f:
    f.write("#!/bin/sh\necho\n")
os.chmod(askpass, 0o700)
ssh_env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
ssh_args = ["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PreferredAuthentications=password,keyboard-interactive",
            "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "-p", str(ports["ssh"]),
            "admin@" + ME]
out = peer_cmd(*ssh_args, "/system/identity/print", env=ssh_env)
check("name: " in out.stdout, "ssh identity: %r %r" % (out.stdout, out.stderr))
logs = [str(r.get("message")) for r in api("/log/print")]
check(any("admin" in m and PEER in m for m in logs), "login logged from the peer: %r" % logs[-5:])

r = probe("api", ME, ports["api"])
check(any(a.get("address") == PEER and a.get("via") == "api" for a in r.get("active", [])),
      "API /user/active: %r" % r)
r = probe("apissl", ME, ports["api-ssl"])
local_ctx = ssl.create_default_context()
local_ctx.check_hostname = False
local_ctx.verify_mode = ssl.CERT_NONE
with local_ctx.wrap_socket(socket.create_connection(("127.0.0.1", ports["api-ssl"]), 10)) as s:
    local_cert = hashlib.sha256(s.getpeercert(binary_form=True)).hexdigest()
check(r.get("cert") == local_cert and any(a.get("address") == PEER for a in r.get("active", [])),
      "API-SSL: %r" % r)
check(probe("telnet", ME, ports["telnet"]).get("prompt"), "telnet prompt")
r = probe("ftp", ME, ports["ftp"])
refusal = "425 Data connections are not carried through the tunnel"
check(r.get("greeting", "").startswith("220") and r.get("login", "").startswith("230") and
      r.get("PASV") == refusal and r.get("EPSV") == refusal and r.get("PORT") == refusal and
      r.get("PWD", "").startswith("257"), "FTP: %r" % r)
for scheme, port in (("http", ports["www"]), ("https", ports["www-ssl"]),
                     ("http", ports["winbox"])):
    out = peer_cmd("curl", "-sk", "-m", "20", "-D", "-", "-o", "/dev/null",
                   "%s://%s:%d/" % (scheme, ME, port))
    check("Server: Nelvar" in out.stdout, "%s on %d: %r" % (scheme, port, out.stdout))

# ---- address lists count from the next SYN ----
svc = api.path("ip", "service")
api_id = row(svc, name="api")[".id"]
svc.update(**{".id": api_id, "address": "10.0.1.0/24"})
r = probe("tcp", ME, ports["api"], "syn")
check(r.get("flags") == 0x14, "a peer outside the list is reset: %r" % r)
svc.update(**{".id": api_id, "address": PEER})
r = probe("tcp", ME, ports["api"], "syn")
check(r.get("flags") == 0x12, "a listed peer is let in: %r" % r)
svc.update(**{".id": api_id, "address": ""})

# ---- a large file, byte for byte ----
big = os.urandom(1 << 20) * 32
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", ports["ftp"], timeout=30)
ftp.login("admin", "")
ftp.storbinary("STOR /hotspot/big.bin", __import__("io").BytesIO(big))
ftp.storbinary("STOR /hotspot/mid.bin", __import__("io").BytesIO(big[:1 << 20]))
ftp.quit()


def download(name, limit):
    out = peer_cmd("sh", "-c", "curl -s -m %d http://%s:%d/%s | sha256sum" %
                   (limit, ME, ports["www"], name), limit=limit + 10)
    return out.stdout.split()[0] if out.stdout else ""


got = download("big.bin", 120)
check(got == hashlib.sha256(big).hexdigest(), "32 MiB download differs: %s" % got)


# ---- through a path that loses every 20th datagram ----
def relay():
    outer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    outer.bind(("192.0.2.1", RELAY_PORT))
    inner = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    inner.bind(("192.0.2.1", 0))
    peer_addr = None
    n = 0
    while True:
        import select
        rs, _, _ = select.select([outer, inner], [], [])
        for s in rs:
            data, addr = s.recvfrom(65535)
            n += 1
            if s is outer:
                peer_addr = addr
            if n % 20 == 0:
                continue
            if s is outer:
                inner.sendto(data, ("192.0.2.1", ROUTER_PORT))
            elif peer_addr:
                outer.sendto(data, peer_addr)


threading.Thread(target=relay, daemon=True).start()
run("wg", "set", go, "peer", router_pub, "endpoint", "192.0.2.1:%d" % RELAY_PORT, ns=peer_ns)
got = download("mid.bin", 150)
check(got == hashlib.sha256(big[:1 << 20]).hexdigest(), "1 MiB through the lossy relay: %s" % got)
run("wg", "set", go, "peer", router_pub, "endpoint", "192.0.2.1:%d" % ROUTER_PORT, ns=peer_ns)

# ---- a session ends when the interface goes ----
session = spawn(in_ns(peer_ns, ssh_args + ["-tt"]), env=ssh_env, stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
check(until(lambda: any(r.get("address") == PEER and r.get("via") == "ssh"
                        for r in api("/user/active/print")), 20, 0.3), "ssh session open")
wg_id = row(api.path("interface", "wireguard"), name="wg-bar")[".id"]
api.path("interface", "wireguard").update(**{".id": wg_id, "disabled": "true"})
try:
    session.wait(15)
except subprocess.TimeoutExpired:
    fail("ssh session still open after the interface was disabled; the router's sessions: %r; "
         "the peer: %r" % ([r for r in api("/user/active/print") if r.get("via") == "ssh"],
                           peer_cmd("wg", "show", go).stdout))

router.send_signal(signal.SIGINT)
check(router.wait(10) == 0, "router exit")
cleanup()
print("ok")
