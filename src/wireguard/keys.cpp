#include "wireguard/keys.h"

#include <blake2.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "wireguard/crypto.h"

namespace nelvar {

namespace {

constexpr size_t kKeyTextLen = 44;  // 32 bytes in padded base64

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// White space that a key pasted from a document or a chat may carry around it: the ASCII
// blanks and the Unicode spaces, as UTF-8.
constexpr std::string_view kSpaces[] = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trimSpace(std::string_view s) {
    for (bool cut = true; cut && !s.empty();) {
        cut = false;
        for (std::string_view sp : kSpaces) {
            if (s.starts_with(sp)) {
                s.remove_prefix(sp.size());
                cut = true;
            }
            if (s.ends_with(sp)) {
                s.remove_suffix(sp.size());
                cut = true;
            }
        }
    }
    return s;
}

}  // namespace

void wgInitCrypto() {
    if (sodium_init() < 0) {
        std::fputs("  ! libsodium could not be initialised\n", stderr);
        std::abort();
    }
    wgInitConstants();
}

WgKey wgHash(std::initializer_list<std::span<const uint8_t>> parts) {
    blake2s_state st;
    blake2s_init(&st, BLAKE2S_OUTBYTES);
    for (std::span<const uint8_t> p : parts) blake2s_update(&st, p.data(), p.size());
    WgKey out{};
    blake2s_final(&st, out.data(), out.size());
    return out;
}

WgKey wgPublic(const WgKey& priv) {
    WgKey pub{};
    crypto_scalarmult_curve25519_base(pub.data(), priv.data());
    return pub;
}

WgKey wgNewPrivate() {
    WgKey k{};
    randombytes_buf(k.data(), k.size());
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    return k;
}

std::pair<WgKey, bool> wgParseKey(std::string_view text) {
    std::string b64;
    for (char c : trimSpace(text)) {
        if (c != '\r' && c != '\n') b64 += c;
    }
    // Padded base64 of 32 bytes is always 44 characters, so no other length can succeed.
    if (b64.size() != kKeyTextLen || b64.back() != '=') return {WgKey{}, false};
    // The last data character carries two spare bits. Other tools do not always write them
    // as zero and the decoder refuses them otherwise, so they are cleared first.
    size_t v = kAlphabet.find(b64[kKeyTextLen - 2]);
    if (v == std::string_view::npos) return {WgKey{}, false};
    b64[kKeyTextLen - 2] = kAlphabet[v & ~size_t{3}];

    WgKey key{};
    size_t n = 0;
    if (sodium_base642bin(key.data(), key.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        n != key.size()) {
        return {WgKey{}, false};
    }
    return {key, true};
}

std::string wgKeyText(const WgKey& key) {
    char buf[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(buf, sizeof buf, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    return buf;
}

}  // namespace nelvar
