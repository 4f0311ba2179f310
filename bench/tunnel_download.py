#!/usr/bin/python3
"""Times a 32 MiB HTTP download from the router through its WireGuard tunnel (curl in a
wireguard-go peer's namespace) next to the same download over plain loopback, in one run.

Usage: tunnel_download.py NELVAR_BINARY SCRATCH_DIR   (inside unshare --net)
"""
import io
import ftplib
import statistics
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "wireguard"))
from wgnet import cleanup, in_ns, namespaces, router_api, start_router, tunnel, until  # noqa

BIN, SCRATCH = sys.argv[1], sys.argv[2]
INSTANCE, ROUTER_PORT = 58, 43331
ROUNDS = int(os.environ.get("NELVAR_BENCH_ROUNDS", "3"))
SIZE = 32 << 20

peer_ns = namespaces(str(os.getpid())[-6:])
router, _ = start_router(BIN, SCRATCH, INSTANCE)
api, ports = router_api(INSTANCE)
tunnel(api, peer_ns, SCRATCH, str(os.getpid())[-6:], "wg-bench", ROUTER_PORT, "10.97.0")
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", ports["ftp"], timeout=30)
ftp.login("admin", "")
ftp.storbinary("STOR /hotspot/bench.bin", io.BytesIO(os.urandom(SIZE)))
ftp.quit()


def fetch(ns, host):
    """The rates of a few rounds, in MB/s; [0] when a download came short."""
    rates = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        r = subprocess.run(in_ns(ns, ["curl", "-s", "-m", "120", "-o", "/dev/null", "-w",
                                      "%{size_download}",
                                      "http://%s:%d/bench.bin" % (host, ports["www"])]),
                           capture_output=True, text=True)
        dt = time.perf_counter() - t0
        if r.stdout.strip() != str(SIZE):
            return [0.0]
        rates.append(SIZE / dt / 1e6)
    return rates


until(lambda: subprocess.run(in_ns(peer_ns, ["ping", "-c1", "-W1", "10.97.0.1"]),
                             capture_output=True).returncode == 0, 15, 0.2)
loop = fetch(None, "127.0.0.1")
tun = fetch(peer_ns, "10.97.0.1")
print("32 MiB HTTP download from the router (%d rounds; best, median):" % ROUNDS)
print("  loopback         %7.1f %7.1f MB/s" % (max(loop), statistics.median(loop)))
print("  WireGuard tunnel %7.1f %7.1f MB/s" % (max(tun), statistics.median(tun)))
if max(loop) > 0:
    print("  tunnel / loopback: %.0f %%, medians %.0f %% (goal: at least 30 %%)" %
          (100 * max(tun) / max(loop), 100 * statistics.median(tun) / statistics.median(loop)))
router.terminate()
router.wait(10)
cleanup()
