"""The set-up that the outside WireGuard tests share: the router's network namespace (the one
the script runs in) joined by a veth pair to a peer namespace, the real program started in
it with its console read, and wireguard-go peers in the other namespace.

192.0.2.1 (and fd00::1) is the router's side of the veth, 192.0.2.2 (fd00::2) the peer's.
"""
import atexit
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

procs = []
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_this_script():
    # A helper left behind by a script that died of an exception would keep the caller's
    # output pipe open, and the test reading it would wait for its whole time limit.
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def spawn(cmd, **kw):
    """Starts a helper process that ends with this script, however the script ends."""
    p = subprocess.Popen(cmd, preexec_fn=_die_with_this_script, **kw)
    procs.append(p)
    return p


def fail(what):
    print("FAILED:", what)
    sys.stdout.flush()
    cleanup()
    sys.exit(1)


atexit.register(lambda: cleanup())


def check(cond, what):
    if not cond:
        fail(what)


def in_ns(ns, cmd):
    return ("nsenter", "--net=/proc/%d/ns/net" % ns) + tuple(cmd) if ns else tuple(cmd)


def run(*cmd, ns=None, input=None):
    cmd = in_ns(ns, cmd)
    r = subprocess.run(cmd, input=input, capture_output=True, text=True)
    if r.returncode != 0:
        fail("%s: %s" % (" ".join(cmd), r.stderr.strip()))
    return r.stdout


def cleanup():
    for p in reversed(procs):
        if p.poll() is None:
            p.kill()
            p.wait()


def until(fn, limit, step=0.1):
    end = time.time() + limit
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(step)
    return fn()


def namespaces(tag):
    """Makes the peer namespace and the veth pair; answers the peer namespace's holder pid."""
    run("ip", "link", "set", "lo", "up")
    holder = spawn(["unshare", "--net", "sleep", "900"], stdout=subprocess.DEVNULL)
    mine = os.readlink("/proc/self/ns/net")
    check(until(lambda: os.readlink("/proc/%d/ns/net" % holder.pid) != mine, 30), "peer namespace")
    peer_ns = holder.pid
    vr, vp = "vr" + tag, "vp" + tag
    run("ip", "link", "add", vr, "type", "veth", "peer", "name", vp, "netns", str(peer_ns))
    run("ip", "addr", "add", "192.0.2.1/24", "dev", vr)
    run("ip", "-6", "addr", "add", "fd00::1/64", "dev", vr, "nodad")
    run("ip", "link", "set", vr, "up")
    run("ip", "link", "set", "lo", "up", ns=peer_ns)
    run("ip", "addr", "add", "192.0.2.2/24", "dev", vp, ns=peer_ns)
    run("ip", "-6", "addr", "add", "fd00::2/64", "dev", vp, "nodad", ns=peer_ns)
    run("ip", "link", "set", vp, "up", ns=peer_ns)
    return peer_ns


def start_router(binary, scratch, instance, *extra, ns=None):
    """The real program, in namespace ns (None: this one); answers the process and the list
    its console lines go to."""
    router = spawn(in_ns(ns, [binary, "-data", scratch, "-no-browser", "-no-discovery",
                              "-instance", str(instance)] + list(extra)),
                   stdout=subprocess.PIPE, text=True)
    console = []

    def read_console():
        for line in router.stdout:
            console.append(line.rstrip("\n"))

    threading.Thread(target=read_console, daemon=True).start()
    check(until(lambda: any("Press Ctrl+C" in l for l in console), 60), "router start")
    return router, console


def router_api(instance):
    """An API login to the router on loopback, and its services' ports by name."""
    from librouteros import connect
    api = connect(host="127.0.0.1", username="admin", password="",
                  port=8728 + 10 * instance, timeout=10)
    return api, {r["name"]: int(r["port"]) for r in api.path("ip", "service")}


def wireguard_go(peer_ns, scratch, name, listen, router_pub, allowed, endpoint=None):
    """A wireguard-go interface in the peer namespace with the router as its one peer;
    answers its public key."""
    key = run("wg", "genkey").strip()
    keyfile = os.path.join(scratch, name + ".key")
    with open(keyfile, "w") as f:
        f.write(key + "\n")
    errfile = os.path.join(scratch, name + ".err")
    with open(errfile, "w") as err:
        go = spawn(in_ns(peer_ns, ["wireguard-go", "-f", name]), stdout=err, stderr=err)
    # Answering, not only there: the socket's file exists a moment before it listens, and a
    # wg that finds it refusing falls back to the kernel's WireGuard, which is not here. A busy
    # machine starts the Go runtime late: the limit only stops a wireguard-go that never comes.
    def answers():
        return go.poll() is not None or subprocess.run(
            in_ns(peer_ns, ["wg", "show", name]), capture_output=True, text=True).returncode == 0
    up = until(answers, 30, 0.2) and go.poll() is None
    if not up:
        with open(errfile) as err:
            said = err.read().strip()[-500:]
        check(False, "wireguard-go %s %s: %s" % (
            name, "ended with %s" % go.returncode if go.poll() is not None else "not answering",
            said))
    cmd = ["wg", "set", name, "private-key", keyfile, "listen-port", str(listen), "peer",
           router_pub, "allowed-ips", allowed]
    if endpoint:
        cmd += ["endpoint", endpoint]
    run(*cmd, ns=peer_ns)
    run("ip", "link", "set", name, "up", ns=peer_ns)
    return run("wg", "pubkey", input=key + "\n").strip()


def row(path, **match):
    for r in path:
        if all(r.get(k) == v for k, v in match.items()):
            return r
    return {}


def tunnel(api, peer_ns, scratch, tag, iface, port, net):
    """A router interface on port with net.1/24, and a wireguard-go peer net.2/24 that
    routes the whole /24 through it; answers the peer's interface name and the router's
    public key."""
    priv = run("wg", "genkey").strip()
    pub = run("wg", "pubkey", input=priv + "\n").strip()
    api.path("interface", "wireguard").add(**{"name": iface, "listen-port": str(port),
                                              "private-key": priv})
    api.path("ip", "address").add(address=net + ".1/24", interface=iface)
    go = "wgp" + tag
    go_pub = wireguard_go(peer_ns, scratch, go, 51820, pub, net + ".0/24",
                          "192.0.2.1:%d" % port)
    run("ip", "addr", "add", net + ".2/24", "dev", go, ns=peer_ns)
    api.path("interface", "wireguard", "peers").add(**{
        "interface": iface, "public-key": go_pub, "allowed-address": net + ".2",
        "endpoint-address": "192.0.2.2", "endpoint-port": "51820"})
    return go, pub
