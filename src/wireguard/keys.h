// WireGuard key material: the key text of the configuration, X25519 public keys, fresh private
// keys and the BLAKE2s hash the protocol builds on. Pure functions, safe from any task.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nelvar {

using WgKey = std::array<uint8_t, 32>;

// Call once at process start, before any task uses the functions below or those of
// wireguard/crypto.h.
void wgInitCrypto();

inline std::span<const uint8_t> wgBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// BLAKE2s-256 of the concatenation of the parts.
WgKey wgHash(std::initializer_list<std::span<const uint8_t>> parts);

// The X25519 public key; any 32 bytes are a usable private key, since X25519 clamps them.
WgKey wgPublic(const WgKey& priv);

// 32 bytes from the cryptographic random source, clamped as X25519 private keys are.
WgKey wgNewPrivate();

// The configuration's key text: blanks around it are trimmed, line breaks inside skipped.
// Anything but the standard base64 of exactly 32 bytes gives {all zero, false}.
std::pair<WgKey, bool> wgParseKey(std::string_view text);

// The standard base64 text of a key, 44 characters.
std::string wgKeyText(const WgKey& key);

// Lays the key handling of WireGuard interfaces over the interface store's hooks; once at
// process start, after the configuration's own hooks.
void registerKeyHooks();

}  // namespace nelvar
