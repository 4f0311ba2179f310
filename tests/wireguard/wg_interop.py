#!/usr/bin/python3
"""A router's WireGuard interface against real peers: wireguard-go with wg in a namespace of
its own, joined to the router's by a veth pair, and the Python initiator of wgproto.

Usage: wg_interop.py NELVAR_BINARY SCRATCH_DIR
Run it in a network namespace of its own (unshare --net); it makes the peer's namespace
itself. Prints "ok" and exits 0 when every check passes; otherwise names the failed check.
"""
import base64
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wgproto  # noqa: E402
from wgnet import check, cleanup, namespaces, row, run, start_router, until  # noqa: E402
import wgnet  # noqa: E402
from librouteros import connect  # noqa: E402

BIN, SCRATCH = sys.argv[1], sys.argv[2]
INSTANCE = 27
ROUTER_PORT = 13231
TAG = str(os.getpid())[-6:]


def b64(raw):
    return base64.b64encode(raw).decode()


# ---- the two namespaces and the router ----
peer_ns = namespaces(TAG)
router, console = start_router(BIN, SCRATCH, INSTANCE, "-verbose")
api = connect(host="127.0.0.1", username="admin", password="", port=8728 + 10 * INSTANCE,
              timeout=10)
wgs = api.path("interface", "wireguard")
peers = api.path("interface", "wireguard", "peers")


# ---- a new interface comes up with the public key of its private key ----
router_priv = run("wg", "genkey").strip()
router_pub = run("wg", "pubkey", input=router_priv + "\n").strip()
wgs.add(**{"name": "wg-bar", "listen-port": str(ROUTER_PORT), "private-key": router_priv})
check(until(lambda: row(wgs, name="wg-bar").get("running") is True, 30), "running")
check(row(wgs, name="wg-bar").get("public-key") == router_pub, "public-key: %r" % row(wgs))
for _ in range(10):
    time.sleep(0.5)
    check(row(wgs, name="wg-bar").get("running") is True, "running steady")
api.path("ip", "address").add(address="10.99.0.1/24", interface="wg-bar")


# ---- wireguard-go peers in the other namespace ----
def wireguard_go(name, listen, allowed, endpoint=None):
    return wgnet.wireguard_go(peer_ns, SCRATCH, name, listen, router_pub, allowed, endpoint)


def latest_handshake(name):
    out = run("wg", "show", name, "latest-handshakes", ns=peer_ns).split()
    return int(out[1]) if len(out) >= 2 else 0


def poke(addr, port=9):
    run("/usr/bin/python3", "-c",
        "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('%s', %d))"
        % (addr, port), ns=peer_ns)


go1 = "wga" + TAG
go1_pub = wireguard_go(go1, 51820, "10.99.0.1/32", "192.0.2.1:%d" % ROUTER_PORT)
run("ip", "addr", "add", "10.99.0.2/24", "dev", go1, ns=peer_ns)
peers.add(**{"interface": "wg-bar", "public-key": go1_pub, "allowed-address": "10.99.0.2",
             "endpoint-address": "192.0.2.2", "endpoint-port": "51820"})
time.sleep(1.2)
poke("10.99.0.1")
check(until(lambda: latest_handshake(go1) > 0, 30), "wireguard-go handshake")
first = until(lambda: row(peers, **{"public-key": go1_pub}).get("last-handshake"), 30)
r1 = row(peers, **{"public-key": go1_pub})
check(first and first.endswith("s") and "m" not in first, "last-handshake: %r" % r1)
check(r1.get("current-endpoint-address") == "192.0.2.2" and
      r1.get("current-endpoint-port") == 51820, "current endpoint: %r" % r1)
for _ in range(3):
    poke("10.99.0.1")
r2 = until(lambda: [r for r in [row(peers, **{"public-key": go1_pub})]
                   if r.get("rx", 0) > r1.get("rx", 0) and r.get("tx", 0) > 0], 30)
check(r2, "rx and tx: %r %r" % (r1, row(peers, **{"public-key": go1_pub})))

# The router starts the handshake itself with a persistent keepalive, here to IPv6.
go2 = "wgb" + TAG
go2_pub = wireguard_go(go2, 51821, "10.99.1.1/32")
peers.add(**{"interface": "wg-bar", "public-key": go2_pub, "allowed-address": "10.99.1.2",
             "endpoint-address": "fd00::2", "endpoint-port": "51821",
             "persistent-keepalive": "10s"})
check(until(lambda: latest_handshake(go2) > 0, 30), "router-started handshake over IPv6")
check(until(lambda: row(peers, **{"public-key": go2_pub}).get("current-endpoint-address") ==
            "fd00::2", 30), "IPv6 endpoint shown: %r" % row(peers, **{"public-key": go2_pub}))

# ---- the Python initiator ----
ini = wgproto.Initiator(base64.b64decode(router_pub))
peers.add(**{"interface": "wg-bar", "public-key": b64(ini.pub), "allowed-address": "10.99.2.2"})
sock = wgproto.udp()
target = ("127.0.0.1", ROUTER_PORT)


def handshake(what):
    """A fresh initiation and the session of its response. The interface takes a change of its
    peers in once a second, later on a busy machine: until then an initiation goes unanswered,
    and a new one is sent. An answer to an earlier one is passed over."""
    deadline = time.time() + 30
    while True:
        msg, state = ini.initiation()
        sock.sendto(msg, target)
        resp = wgproto.answer(sock, 1)
        while resp is not None and resp[8:12] != msg[4:8]:
            resp = wgproto.answer(sock, 1)
        if resp is not None or time.time() > deadline:
            check(resp is not None and len(resp) == 92, "92-byte response %s: %r" % (what, resp))
            return msg, ini.complete(resp, state)


msg, session = handshake("to a new peer")


def silent(data, what):
    sock.sendto(data, target)
    check(wgproto.answer(sock, 0.5) is None, "no answer to " + what)


silent(msg, "the same initiation again")
fresh, _ = ini.initiation()
silent(fresh[:147], "147 bytes")
silent(fresh + b"\x00", "149 bytes")
bad = bytearray(ini.initiation()[0])
bad[120] ^= 1
silent(bytes(bad), "a wrong mac1")
stranger = wgproto.Initiator(base64.b64decode(router_pub))
silent(stranger.initiation()[0], "an unknown static key")
pid = row(peers, **{"public-key": b64(ini.pub)})[".id"]
peers.update(**{".id": pid, "disabled": "true"})


def unanswered():
    """Whether an initiation now goes unanswered; answers to earlier ones are taken first."""
    while wgproto.answer(sock, 0.2) is not None:
        pass
    sock.sendto(ini.initiation()[0], target)
    return wgproto.answer(sock, 0.5) is None


check(until(unanswered, 30), "no answer to a disabled peer, once the change is taken in")
peers.update(**{".id": pid, "disabled": "false"})

msg, session = handshake("after enabling again")
keepalive = session.message()
sock.sendto(keepalive, target)
check(until(lambda: row(peers, **{".id": pid}).get("rx") == 32, 30), "one keepalive counts 32: %r" %
      row(peers, **{".id": pid}))
sock.sendto(keepalive, target)
sock.sendto(b"\x04" + b"\x00" * 59999, target)
sock.sendto(session.message(b"\x00" * 60000)[:60000], target)
# A keepalive of its own behind them: once it counts, they have been read.
sock.sendto(session.message(), target)
check(until(lambda: row(peers, **{".id": pid}).get("rx", 0) >= 64, 30), "the next keepalive counts")
check(row(peers, **{".id": pid}).get("rx") == 64, "replay and 60,000 bytes count nothing: %r" %
      row(peers, **{".id": pid}))

# A ping through the tunnel under counters from the protocol's limit on gets nothing; the
# same ping under the next counter is answered.
ping = wgproto.echo_request("10.99.2.2", "10.99.0.1")
for counter in (2**64 - 2**13 - 1, 2**64 - 2**13, 2**64 - 1, None):
    sock.sendto(session.message(ping, counter=counter), target)
    got = wgproto.answer(sock, 1)
    if counter is not None:
        check(got is None, "answered under counter %d" % counter)
        continue
    check(got is not None and got[0] == 4, "echo reply: %r" % got)
    inner = session.packet(got)
    check(inner[9] == 1 and inner[20] == 0 and inner[12:16] == bytes([10, 99, 0, 1]),
          "echo reply from 10.99.0.1: %r" % inner)

# ---- a burst of initiations from one address ----
# The first few are answered; past the rate of real peers the interface is under load and
# answers the rest with cookie replies.
burst = [ini.initiation(timestamp=time.time_ns() + i)[0] for i in range(200)]
for m in burst:
    sock.sendto(m, target)
answers, cookies = 0, 0
got = wgproto.answer(sock, 0.5)
while got is not None:
    answers += got[0] == 2
    cookies += got[0] == 3 and len(got) == 64
    got = wgproto.answer(sock, 0.5)
check(1 <= answers <= 30 and cookies > 0, "burst answered %d times, %d cookies" %
      (answers, cookies))
check(tuple(api("/system/identity/print")), "API answers after the burst")
# wireguard-go handshakes anew from its own address meanwhile.
before = latest_handshake(go1)
run("wg", "set", go1, "peer", router_pub, "remove", ns=peer_ns)
run("wg", "set", go1, "peer", router_pub, "allowed-ips", "10.99.0.1/32", "endpoint",
    "192.0.2.1:%d" % ROUTER_PORT, ns=peer_ns)
time.sleep(1.1)
poke("10.99.0.1")
check(until(lambda: latest_handshake(go1) > before, 30), "wireguard-go after the burst")
line = until(lambda: [l for l in console if l.startswith("  - wireguard wg-bar: dropped ")
                     and " rate-limited, " in l and " 0 rate-limited, " not in l], 30)
check(line, "drop line: %r" % [l for l in console if "wireguard" in l])

router.send_signal(signal.SIGINT)
check(router.wait(30) == 0, "router exit")
cleanup()
print("ok")
