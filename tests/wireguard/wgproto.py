"""A small WireGuard initiator, written from the protocol alone with hashlib and
python3-cryptography, to drive an endpoint as a peer would (and to misbehave on purpose).
"""
import hashlib
import hmac
import os
import socket
import struct
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"


def blake(*parts):
    h = hashlib.blake2s(digest_size=32)
    for p in parts:
        h.update(p)
    return h.digest()


def hmac_blake(key, *parts):
    return hmac.new(key, b"".join(parts), hashlib.blake2s).digest()


def kdf(n, ck, data):
    prk = hmac_blake(ck, data)
    out = [hmac_blake(prk, b"\x01")]
    for i in range(2, n + 1):
        out.append(hmac_blake(prk, out[-1], bytes([i])))
    return out


def mac(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def nonce(counter):
    return b"\x00" * 4 + struct.pack("<Q", counter)


def seal(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(nonce(counter), plain, ad or None)


def opened(key, counter, sealed, ad):
    return ChaCha20Poly1305(key).decrypt(nonce(counter), sealed, ad or None)


def raw_pub(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_priv(priv):
    return priv.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                              serialization.NoEncryption())


def dh(priv, pub):
    return priv.exchange(X25519PublicKey.from_public_bytes(pub))


def _rotl(v, c):
    return ((v << c) & 0xffffffff) | (v >> (32 - c))


def _quarter(s, a, b, c, d):
    for x, y, z, r in ((a, b, d, 16), (c, d, b, 12), (a, b, d, 8), (c, d, b, 7)):
        s[x] = (s[x] + s[y]) & 0xffffffff
        s[z] = _rotl(s[z] ^ s[x], r)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        for q in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                  (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            _quarter(s, *q)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xopened(key, nonce24, sealed, ad):
    """XChaCha20-Poly1305, as cookie replies are sealed; raises when the tag is wrong."""
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).decrypt(
        b"\x00" * 4 + nonce24[16:], sealed, ad)


INIT_CK = blake(CONSTRUCTION)
INIT_HASH = blake(INIT_CK, IDENTIFIER)


def tai64n(t=None):
    ns = time.time_ns() if t is None else t
    return struct.pack(">QI", (1 << 62) + 10 + ns // 10**9, ns % 10**9)


class Session:
    """Transport keys after a handshake that this side started."""

    def __init__(self, send, recv, remote):
        self.send, self.recv, self.remote, self.counter = send, recv, remote, 0

    def message(self, payload=b"", counter=None):
        c = self.counter if counter is None else counter
        if counter is None:
            self.counter += 1
        padded = payload + b"\x00" * (-len(payload) % 16)
        return struct.pack("<IIQ", 4, self.remote, c) + seal(self.send, c, padded, b"")


    def packet(self, msg):
        """The inner packet of a transport message sent to this side, zero fill and all."""
        if len(msg) < 32 or msg[0] != 4:
            raise ValueError("not a transport message")
        return opened(self.recv, struct.unpack("<Q", msg[8:16])[0], msg[16:], b"")


def checksum(data):
    data += b"\x00" * (len(data) % 2)
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def echo_request(src, dst, ident=1, seq=1, data=b"ping"):
    """An IPv4 ICMP echo request from src to dst (dotted texts)."""
    body = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0x4000, 64, 1, 0,
                       socket.inet_aton(src), socket.inet_aton(dst))
    return head[:10] + struct.pack("!H", checksum(head)) + head[12:] + body


class Initiator:
    def __init__(self, responder_pub, static=None, psk=b"\x00" * 32):
        self.static = static or X25519PrivateKey.generate()
        self.pub = raw_pub(self.static)
        self.responder = responder_pub
        self.psk = psk

    cookie = None  # from the responder's last cookie reply; puts mac2 on initiations

    def take_cookie(self, reply, initiation):
        """Keeps the cookie of a reply to the initiation; raises when it is not one."""
        if len(reply) != 64 or reply[0] != 3 or reply[4:8] != initiation[4:8]:
            raise ValueError("not a cookie reply to this initiation")
        self.cookie = xopened(blake(b"cookie--", self.responder), reply[8:32], reply[32:64],
                              initiation[116:132])

    def initiation(self, sender=None, timestamp=None, mac1_key=None):
        """The 148 bytes of a new initiation and the state that completes it."""
        sender = sender if sender is not None else struct.unpack("<I", os.urandom(4))[0] or 1
        eph = X25519PrivateKey.generate()
        epub = raw_pub(eph)
        ck, h = INIT_CK, blake(INIT_HASH, self.responder)
        msg = struct.pack("<II", 1, sender) + epub
        ck = kdf(1, ck, epub)[0]
        h = blake(h, epub)
        ck, k = kdf(2, ck, dh(eph, self.responder))
        static = seal(k, 0, self.pub, h)
        msg += static
        h = blake(h, static)
        ck, k = kdf(2, ck, dh(self.static, self.responder))
        ts = seal(k, 0, tai64n(timestamp), h)
        msg += ts
        h = blake(h, ts)
        msg += mac(mac1_key or blake(b"mac1----", self.responder), msg)
        msg += mac(self.cookie, msg) if self.cookie else b"\x00" * 16
        return msg, (sender, eph, ck, h)

    def complete(self, response, state):
        """The transport session of a valid response; raises on anything else."""
        sender, eph, ck, h = state
        if len(response) != 92 or response[0] != 2:
            raise ValueError("not a response")
        their, mine = struct.unpack("<II", response[4:12])
        if mine != sender:
            raise ValueError("response for another initiation")
        if mac(blake(b"mac1----", self.pub), response[:60]) != response[60:76]:
            raise ValueError("bad mac1")
        er = response[12:44]
        ck = kdf(1, ck, er)[0]
        h = blake(h, er)
        ck = kdf(1, ck, dh(eph, er))[0]
        ck = kdf(1, ck, dh(self.static, er))[0]
        ck, tau, k = kdf(3, ck, self.psk)
        h = blake(h, tau)
        opened(k, 0, response[44:60], h)
        send, recv = kdf(2, ck, b"")
        return Session(send, recv, their)


def udp(family=socket.AF_INET, timeout=1.0):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    return s


def answer(sock, timeout):
    """The next datagram within the time limit, or None."""
    sock.settimeout(timeout)
    try:
        return sock.recv(65536)
    except socket.timeout:
        return None
