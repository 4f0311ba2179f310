#!/usr/bin/python3
"""Prints the WireGuard primitives of fixed inputs, computed with hashlib and
python3-cryptography, one "name hex" line each, for the engine's own to be compared with."""
import os
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wgproto as w  # noqa: E402

key = bytes(range(32))
other = bytes(range(32, 64))
data = b"nelvar" * 10
priv = X25519PrivateKey.from_private_bytes(key)
other_pub = w.raw_pub(X25519PrivateKey.from_private_bytes(other))
lines = {
    "initck": w.INIT_CK,
    "inithash": w.INIT_HASH,
    "hmac": w.hmac_blake(key, data),
    "kdf": b"".join(w.kdf(3, key, data)),
    "kdf-empty": b"".join(w.kdf(2, key, b"")),
    "mac32": w.mac(key, data),
    "mac16": w.mac(key[:16], data),
    "seal": w.seal(key, 0x0102030405060708, data, b"ad"),
    "seal-empty": w.seal(key, 0, b"", b""),
    "pub": w.raw_pub(priv),
    "dh": w.dh(priv, other_pub),
    "tai64n": w.tai64n(1700000000123456789),
}
for name, value in lines.items():
    print(name, value.hex())
