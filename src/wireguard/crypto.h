// The WireGuard protocol's cryptographic toolbox beyond the keys themselves: HMAC and key
// derivation over BLAKE2s, the keyed MAC of handshake messages, the two AEAD ciphers and the
// X25519 agreement. Stateless, safe from any task.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "wireguard/keys.h"

namespace nelvar {

using WgMac = std::array<uint8_t, 16>;
using WgTimestamp = std::array<uint8_t, 12>;

constexpr size_t kWgTag = 16;  // Poly1305 tag length

// The two start values of every handshake; set by wgInitCrypto, read-only afterwards.
extern WgKey wgInitCK;
extern WgKey wgInitHash;
void wgInitConstants();

inline std::span<const uint8_t> wgBytes(const WgKey& k) { return {k.data(), k.size()}; }

// HMAC (RFC 2104) with BLAKE2s-256 as the hash over the concatenation of the parts.
WgKey wgHMAC(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);

// The protocol's HKDF: outputs 1 to n (n from 1 to 3) of the chaining key over the input;
// entries past n stay zero.
std::array<WgKey, 3> wgKDF(int n, const WgKey& ck, std::span<const uint8_t> input);

// Keyed BLAKE2s with a 16-byte digest; the key is a 32-byte mac1 key or a 16-byte cookie.
WgMac wgMAC(std::span<const uint8_t> key, std::span<const uint8_t> data);

// ChaCha20-Poly1305 with the nonce of four zero bytes and the little-endian counter. out
// receives the plaintext's length plus the tag.
void wgSealTo(uint8_t* out, const WgKey& key, uint64_t counter, std::span<const uint8_t> plain,
              std::span<const uint8_t> ad);
std::vector<uint8_t> wgSeal(const WgKey& key, uint64_t counter, std::span<const uint8_t> plain,
                            std::span<const uint8_t> ad);
// False when the tag does not verify or the input is shorter than the tag; out then holds
// nothing of value. out must have room for the sealed length less the tag.
bool wgOpenTo(uint8_t* out, const WgKey& key, uint64_t counter, std::span<const uint8_t> sealed,
              std::span<const uint8_t> ad);
bool wgOpen(const WgKey& key, uint64_t counter, std::span<const uint8_t> sealed,
            std::span<const uint8_t> ad, std::vector<uint8_t>& plain);

// XChaCha20-Poly1305, as cookie replies are sealed: out receives the plaintext's length plus
// the tag.
void wgXSealTo(uint8_t* out, const WgKey& key, std::span<const uint8_t> nonce24,
               std::span<const uint8_t> plain, std::span<const uint8_t> ad);
bool wgXOpen(const WgKey& key, std::span<const uint8_t> nonce24, std::span<const uint8_t> sealed,
             std::span<const uint8_t> ad, std::vector<uint8_t>& plain);

// The X25519 shared secret; false with 32 zero bytes when it is all zero (a small-order
// point).
std::pair<WgKey, bool> wgDH(const WgKey& priv, const WgKey& pub);

// TAI64N of a Unix time in nanoseconds: the seconds plus 2^62 + 10 and the nanoseconds of
// that second, both big-endian.
WgTimestamp wgTAI64N(int64_t unixNanos);

// Compares all 16 bytes whatever the first difference, so that timing tells nothing.
bool wgMacEqual(const uint8_t* a, const uint8_t* b);

// Overwrites secrets that are no longer needed.
void wgWipe(void* p, size_t n);
template <class T>
void wgWipe(T& v) {
    wgWipe(&v, sizeof v);
}

}  // namespace nelvar
