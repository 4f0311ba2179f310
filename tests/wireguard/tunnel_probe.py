#!/usr/bin/python3
"""What a WireGuard peer sees of the router through the tunnel; run inside the peer's network
namespace. Each call prints one JSON object.

  tunnel_probe.py icmp DST          an echo request: the reply's TTL, DF flag and fields
  tunnel_probe.py udp DST PORT      whether a datagram draws an ICMP error
  tunnel_probe.py tcp DST PORT KIND one hand-made segment (ack, syn, badsum, mss1460) and
                                    the segment that answers it
  tunnel_probe.py api DST PORT      an API login and /user/active
  tunnel_probe.py apissl DST PORT   a TLS handshake (the certificate's digest) and a login
  tunnel_probe.py telnet DST PORT   the first prompt
  tunnel_probe.py ftp DST PORT      greeting, login, and the answers to PASV, EPSV and PORT
"""
import ftplib
import hashlib
import json
import random
import select
import socket
import ssl
import struct
import sys
import time

SRC = "10.99.0.2"


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def answer(s, dst, match, limit=1.5):
    """The first datagram from dst on the raw socket whose payload matches, or None."""
    end = time.time() + limit
    while time.time() < end:
        r, _, _ = select.select([s], [], [], max(0, end - time.time()))
        if not r:
            return None
        pkt, addr = s.recvfrom(65535)
        if addr[0] == dst and match(pkt[(pkt[0] & 15) * 4:]):
            return pkt
    return None


def icmp(dst):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ident, seq, data = 0x4E6C, 7, b"through the tunnel"
    msg = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    msg = msg[:2] + struct.pack("!H", csum(msg)) + msg[4:]
    s.sendto(msg, (dst, 0))
    pkt = answer(s, dst, lambda body: body[0] == 0)
    if not pkt:
        return {}
    body = pkt[(pkt[0] & 15) * 4:]
    return {"ttl": pkt[8], "df": bool(struct.unpack("!H", pkt[6:8])[0] & 0x4000),
            "ident": struct.unpack("!H", body[4:6])[0], "seq": struct.unpack("!H", body[6:8])[0],
            "data": body[8:] == data, "sum": csum(body) == 0}


def udp(dst, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((dst, port))
    s.settimeout(1.5)
    s.send(b"anyone?")
    try:
        s.recv(100)
        return {"answer": "data"}
    except ConnectionRefusedError:
        return {"answer": "refused"}
    except socket.timeout:
        return {"answer": "silent"}


def tcp(dst, port, kind):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    sport = random.randint(20000, 60000)
    seq, ack, flags, opts = 0x01020304, 0, 0x02, b""
    if kind == "ack":
        flags, ack = 0x10, 0x11223344
    if kind == "mss1460":
        opts = struct.pack("!BBH", 2, 4, 1460)
    hdr = struct.pack("!HHIIBBHHH", sport, port, seq, ack, (20 + len(opts)) // 4 << 4, flags,
                      65535, 0, 0) + opts
    pseudo = socket.inet_aton(SRC) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(hdr))
    sm = csum(pseudo + hdr)
    if kind == "badsum":
        sm ^= 0x0101
    hdr = hdr[:16] + struct.pack("!H", sm) + hdr[18:]
    s.sendto(hdr, (dst, 0))
    pkt = answer(s, dst, lambda t: struct.unpack("!H", t[2:4])[0] == sport)
    if not pkt:
        return {}
    t = pkt[(pkt[0] & 15) * 4:]
    out = {"flags": t[13], "seq": struct.unpack("!I", t[4:8])[0],
           "ack": struct.unpack("!I", t[8:12])[0], "sent_seq": seq}
    if (t[12] >> 4) * 4 >= 24 and t[20] == 2:
        out["mss"] = struct.unpack("!H", t[22:24])[0]
    return out


def api(dst, port, tls=False):
    from librouteros import connect
    kw = {}
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        kw["ssl_wrapper"] = ctx.wrap_socket
    a = connect(host=dst, username="admin", password="", port=port, timeout=10, **kw)
    return {"active": [dict(r) for r in a("/user/active/print")]}


def apissl(dst, port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((dst, port), timeout=10) as raw:
        with ctx.wrap_socket(raw) as s:
            cert = hashlib.sha256(s.getpeercert(binary_form=True)).hexdigest()
    out = api(dst, port, tls=True)
    out["cert"] = cert
    return out


def telnet(dst, port):
    s = socket.create_connection((dst, port), timeout=10)
    got = b""
    end = time.time() + 5
    while time.time() < end and b"Login:" not in got:
        try:
            d = s.recv(1000)
        except socket.timeout:
            break
        if not d:
            break
        got += d
    return {"prompt": b"Login: " in got}


def ftp(dst, port):
    f = ftplib.FTP()
    out = {"greeting": f.connect(dst, port, timeout=10)}
    out["login"] = f.login("admin", "")
    for verb in ("PASV", "EPSV", "PORT 10,99,0,2,200,10"):
        try:
            out[verb.split()[0]] = f.sendcmd(verb)
        except ftplib.all_errors as e:
            out[verb.split()[0]] = str(e)
    out["PWD"] = f.sendcmd("PWD")
    f.quit()
    return out


def main():
    kind, dst = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    fns = {"icmp": lambda: icmp(dst), "udp": lambda: udp(dst, port),
           "tcp": lambda: tcp(dst, port, sys.argv[4]), "api": lambda: api(dst, port),
           "apissl": lambda: apissl(dst, port), "telnet": lambda: telnet(dst, port),
           "ftp": lambda: ftp(dst, port)}
    try:
        print(json.dumps(fns[kind]()))
    except Exception as e:  # the caller shows what went wrong
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))


main()
