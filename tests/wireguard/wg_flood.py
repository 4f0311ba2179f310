#!/usr/bin/python3
"""Real peers reach a router's WireGuard interface while a flood of initiations with a valid
mac1 comes in from thousands of loopback addresses: a wireguard-go peer at the endpoint the
router has for it, the Python initiator from an address nobody knows (through the cookie
reply and mac2), and a wireguard-go peer from an unknown address, which answers the cookie
reply the way the protocol has it, with its next attempt.

Usage: wg_flood.py NELVAR_BINARY SCRATCH_DIR
Run it in a network namespace of its own (unshare --net). Prints "ok" and exits 0 when every
check passes; otherwise names the failed check. With WG_FLOOD_TIMES=1 in the environment it
also prints how long each handshake took and the rate of the flood.
"""
import base64
import multiprocessing
import os
import resource
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wgproto  # noqa: E402
from wgnet import check, cleanup, in_ns, namespaces, router_api, row, run, start_router, \
    until  # noqa: E402
import wgnet  # noqa: E402

BIN, SCRATCH = sys.argv[1], sys.argv[2]
INSTANCE = 29
ROUTER_PORT = 13241
SOURCES = 3600
SENDERS = 1
TAG = str(os.getpid())[-6:]
TIMES = os.environ.get("WG_FLOOD_TIMES") == "1"


def note(text):
    if TIMES:
        print(text, file=sys.stderr, flush=True)


def flood(message, first, count, stop, sent):
    """Sends the message from count loopback addresses in turn until stop is set."""
    socks = []
    for i in range(first, first + count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.%d.%d.%d" % (1 + i // 62500, i // 250 % 250, i % 250 + 1), 0))
        s.setblocking(False)
        socks.append(s)
    target = ("127.0.0.1", ROUTER_PORT)
    n = 0
    while not stop.is_set():
        for s in socks:
            try:
                s.sendto(message, target)
                n += 1
            except OSError:
                pass
    with sent.get_lock():
        sent.value += n


def b64(raw):
    return base64.b64encode(raw).decode()


# ---- the router, its interface and the peers ----
peer_ns = namespaces(TAG)
router, console = start_router(BIN, SCRATCH, INSTANCE, "-verbose")
api, ports = router_api(INSTANCE)
router_priv = run("wg", "genkey").strip()
router_pub = run("wg", "pubkey", input=router_priv + "\n").strip()
wgs = api.path("interface", "wireguard")
peers = api.path("interface", "wireguard", "peers")
wgs.add(**{"name": "wg-fl", "listen-port": str(ROUTER_PORT), "private-key": router_priv})
api.path("ip", "address").add(address="10.98.0.1/24", interface="wg-fl")
api.path("ip", "address").add(address="10.98.1.1/24", interface="wg-fl")
check(until(lambda: row(wgs, name="wg-fl").get("running") is True, 30), "running")


def latest_handshake(name):
    out = run("wg", "show", name, "latest-handshakes", ns=peer_ns).split()
    return int(out[1]) if len(out) >= 2 else 0


def poke(addr):
    run("/usr/bin/python3", "-c",
        "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('%s', 9))"
        % addr, ns=peer_ns)


# known: the router has its endpoint. roaming: the router learns its address from it.
known = "wgk" + TAG
known_pub = wgnet.wireguard_go(peer_ns, SCRATCH, known, 51820, router_pub, "10.98.0.1/32",
                               "192.0.2.1:%d" % ROUTER_PORT)
run("ip", "addr", "add", "10.98.0.2/24", "dev", known, ns=peer_ns)
peers.add(**{"interface": "wg-fl", "public-key": known_pub, "allowed-address": "10.98.0.2",
             "endpoint-address": "192.0.2.2", "endpoint-port": "51820"})
roaming = "wgr" + TAG
roaming_pub = wgnet.wireguard_go(peer_ns, SCRATCH, roaming, 51821, router_pub, "10.98.1.1/32",
                                 "192.0.2.1:%d" % ROUTER_PORT)
run("ip", "addr", "add", "10.98.1.2/24", "dev", roaming, ns=peer_ns)
peers.add(**{"interface": "wg-fl", "public-key": roaming_pub, "allowed-address": "10.98.1.2"})
ini = wgproto.Initiator(base64.b64decode(router_pub))
peers.add(**{"interface": "wg-fl", "public-key": b64(ini.pub), "allowed-address": "10.98.2.2"})
time.sleep(1.2)

# ---- the flood: a stranger's initiation, valid up to its mac1, from many addresses ----
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
stranger = wgproto.Initiator(base64.b64decode(router_pub))
message = stranger.initiation()[0]
stop = multiprocessing.Event()
sent = multiprocessing.Value("q", 0)
per = SOURCES // SENDERS
senders = [multiprocessing.Process(target=flood, args=(message, i * per, per, stop, sent))
           for i in range(SENDERS)]
flood_start = time.time()
for p in senders:
    p.start()
time.sleep(1.5)

try:
    # The Python initiator from an address the router does not know: a cookie reply, then
    # the answer to the initiation that carries the cookie's mac2.
    sock = wgproto.udp()
    target = ("127.0.0.1", ROUTER_PORT)
    t0 = time.time()
    session = None
    # Each wait ends as soon as its condition holds; the caps are for a loaded machine, and
    # the times taken are printed above the verdict.
    while session is None and time.time() - t0 < 30:
        msg, state = ini.initiation()
        sock.sendto(msg, target)
        got = wgproto.answer(sock, 1)
        while got is not None:
            if got[0] == 3:
                ini.take_cookie(got, msg)
                break
            # An answer without a cookie came before the flood had the router under load.
            if got[0] == 2 and ini.cookie is not None and got[8:12] == msg[4:8]:
                session = ini.complete(got, state)
                break
            got = wgproto.answer(sock, 1)
    took = time.time() - t0
    note("python initiator: %.2f s" % took)
    check(session is not None and ini.cookie is not None,
          "python initiator through the cookie within 30 s (cookie %r)" % ini.cookie)

    # wireguard-go at the endpoint the router has for it.
    t0 = time.time()
    poke("10.98.0.1")
    check(until(lambda: latest_handshake(known) > 0, 30, 0.05),
          "wireguard-go at its known endpoint within 30 s")
    note("wireguard-go, known endpoint: %.2f s" % (time.time() - t0))
    r = subprocess.run(in_ns(peer_ns, ["curl", "-s", "-m", "10", "-o", "/dev/null", "-w",
                                       "%{http_code}", "http://10.98.0.1:%d/" % ports["www"]]),
                       capture_output=True, text=True)
    check(r.stdout == "200", "the console through the tunnel during the flood: %r" % r.stdout)

    # wireguard-go from an address the router learns only now: its first initiation gets the
    # cookie, its next one (the protocol's retry, 5 s on) carries the mac2.
    t0 = time.time()
    poke("10.98.1.1")
    check(until(lambda: latest_handshake(roaming) > 0, 45, 0.05),
          "wireguard-go from an unknown address, through the cookie")
    note("wireguard-go, unknown address: %.2f s" % (time.time() - t0))
    check(tuple(api("/system/identity/print")), "API answers during the flood")
finally:
    stop.set()
    for p in senders:
        p.join(10)
flood_time = time.time() - flood_start
note("flood: %d initiations from %d addresses in %.1f s (%.0f a second)" %
     (sent.value, SOURCES, flood_time, sent.value / flood_time))

line = until(lambda: [l for l in console if l.startswith("  - wireguard wg-fl: dropped ")
                     and " 0 under load)" not in l and l.endswith(" under load)")], 30)
check(line, "drop line: %r" % [l for l in console if "wireguard" in l])
note(line[0])

# A second after the flood, initiations need no cookie again: asked until the router has
# seen that second go by, which a busy machine stretches.
ini.cookie = None


def answered_plainly():
    msg, _ = ini.initiation()
    sock.sendto(msg, target)
    got = wgproto.answer(sock, 2)
    while got is not None and got[0] == 2 and got[8:12] != msg[4:8]:
        got = wgproto.answer(sock, 2)
    return got if got is not None and got[0] == 2 else None


time.sleep(1.5)
check(until(answered_plainly, 30, 0.5), "answered without a cookie after the flood")

router.send_signal(signal.SIGINT)
check(router.wait(30) == 0, "router exit")
cleanup()
print("ok")
