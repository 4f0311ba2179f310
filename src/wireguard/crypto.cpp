/*
 * Computes the hashes, derived keys, sealed messages and time stamps that the handshake is made
 * of, with BLAKE2s from its own library, ChaCha20-Poly1305 from OpenSSL, and XChaCha20-Poly1305
 * and X25519 from libsodium. wgHMAC builds on wgHash and wgKDF on wgHMAC, while wgSeal and wgOpen
 * are vector forms of wgSealTo and wgOpenTo. The last two share one OpenSSL context per thread and
 * direction, rekeyed for each message. Input that fails to authenticate is reported as false,
 * whereas a failed seal throws. wgInitConstants has to run before the first handshake.
 */
#include "wireguard/crypto.h"

#include <blake2.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace nelvar {

// Both are all zero until wgInitConstants fills them, and a handshake started before that would
// not agree with any peer's.
WgKey wgInitCK{};
WgKey wgInitHash{};

namespace {

constexpr size_t kBlock = 64;  // BLAKE2s block, the HMAC block size

// The counter fills bytes 4 to 11, low byte first: 0x0102 puts 02 in byte 4 and 01 in byte 5, and
// the rest stay zero.
void nonceOf(uint64_t counter, uint8_t nonce[12]) {
    std::memset(nonce, 0, 12);
    for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// A ChaCha20-Poly1305 context of this thread for one direction, made once: a transport
// message then costs one seal or one open with no set-up, at about twice the speed of the
// other library's version of the cipher on this kind of processor.
struct aeadCtx {
    explicit aeadCtx(int enc) : c(EVP_CIPHER_CTX_new()) {
        // Cipher and direction are fixed here without a key. start() later passes a null cipher
        // and -1 for the direction, which keep both and replace only key and nonce.
        if (!c || EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) != 1)
            throw std::runtime_error("no ChaCha20-Poly1305 cipher");
    }
    ~aeadCtx() { EVP_CIPHER_CTX_free(c); }
    aeadCtx(const aeadCtx&) = delete;
    aeadCtx& operator=(const aeadCtx&) = delete;

    // Key, nonce and additional data in; false on any failure of the library.
    bool start(const WgKey& key, uint64_t counter, std::span<const uint8_t> ad) {
        uint8_t nonce[12];
        nonceOf(counter, nonce);
        int n = 0;
        if (EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nonce, -1) != 1) return false;
        // A null output pointer is how OpenSSL is told that the bytes are additional data, to be
        // authenticated but not encrypted. Empty data skips the call, as an empty span may carry a
        // null pointer.
        return ad.empty() ||
               EVP_CipherUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
    }
    bool update(uint8_t* out, std::span<const uint8_t> in) {
        int n = 0;
        return in.empty() ||
               EVP_CipherUpdate(c, out, &n, in.data(), static_cast<int>(in.size())) == 1;
    }

    EVP_CIPHER_CTX* c;
};

// One context per thread needs no lock, but it holds the state of a message from start() to the
// tag, so a thread must finish one seal before it starts the next.
aeadCtx& sealer() {
    thread_local aeadCtx ctx(1);
    return ctx;
}

aeadCtx& opener() {
    thread_local aeadCtx ctx(0);
    return ctx;
}

}  // namespace

void wgInitConstants() {
    wgInitCK = wgHash({wgBytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
    // Hashes wgInitCK, so the line above must come first.
    wgInitHash = wgHash({wgBytes(wgInitCK), wgBytes("WireGuard v1 zx2c4 Jason@zx2c4.com")});
}

WgKey wgHMAC(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
    uint8_t k[kBlock] = {};
    // Keys longer than a block are replaced by their 32-byte hash; shorter ones are padded with
    // the zeros k started with.
    if (key.size() > kBlock) {
        WgKey hk = wgHash({key});
        std::memcpy(k, hk.data(), hk.size());
    } else {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t pad[kBlock];
    for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x36;
    blake2s_state st;
    blake2s_init(&st, BLAKE2S_OUTBYTES);
    blake2s_update(&st, pad, kBlock);
    for (std::span<const uint8_t> p : parts) blake2s_update(&st, p.data(), p.size());
    WgKey inner{};
    blake2s_final(&st, inner.data(), inner.size());
    for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x5c;
    WgKey out = wgHash({{pad, kBlock}, wgBytes(inner)});
    // k and both pads give the key away by a simple XOR, so they are cleared along with the inner
    // digest.
    wgWipe(k);
    wgWipe(pad);
    wgWipe(inner);
    return out;
}

std::array<WgKey, 3> wgKDF(int n, const WgKey& ck, std::span<const uint8_t> input) {
    std::array<WgKey, 3> out{};
    WgKey prk = wgHMAC(wgBytes(ck), {input});
    const uint8_t one = 1;
    out[0] = wgHMAC(wgBytes(prk), {{&one, 1}});
    // Each output is keyed with prk and covers the previous output and its own number: for n = 2,
    // out[0] is the HMAC of 01, out[1] that of out[0] followed by 02, and out[2] stays zero. The
    // second bound keeps a larger n inside the array.
    for (int i = 1; i < n && i < 3; i++) {
        const uint8_t idx = static_cast<uint8_t>(i + 1);
        out[i] = wgHMAC(wgBytes(prk), {wgBytes(out[i - 1]), {&idx, 1}});
    }
    wgWipe(prk);
    return out;
}

WgMac wgMAC(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    WgMac out{};
    blake2s_state st;
    // The digest length is part of BLAKE2s's parameters, so this is not the first half of a
    // 32-byte digest and cannot be had by truncating one.
    blake2s_init_key(&st, out.size(), key.data(), key.size());
    blake2s_update(&st, data.data(), data.size());
    blake2s_final(&st, out.data(), out.size());
    return out;
}

void wgSealTo(uint8_t* out, const WgKey& key, uint64_t counter, std::span<const uint8_t> plain,
              std::span<const uint8_t> ad) {
    aeadCtx& a = sealer();
    int n = 0;
    // The final call yields no bytes for this stream cipher, so the place right behind the
    // ciphertext is free for the tag. No input that fits can fail here, hence an exception and not
    // a result.
    if (!a.start(key, counter, ad) || !a.update(out, plain) ||
        EVP_CipherFinal_ex(a.c, out + plain.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(a.c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kWgTag),
                            out + plain.size()) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 seal failed");
}

std::vector<uint8_t> wgSeal(const WgKey& key, uint64_t counter, std::span<const uint8_t> plain,
                            std::span<const uint8_t> ad) {
    std::vector<uint8_t> out(plain.size() + kWgTag);
    wgSealTo(out.data(), key, counter, plain, ad);
    return out;
}

bool wgOpenTo(uint8_t* out, const WgKey& key, uint64_t counter, std::span<const uint8_t> sealed,
              std::span<const uint8_t> ad) {
    // Must precede the subtraction below, which would wrap around for a shorter input.
    if (sealed.size() < kWgTag) return false;
    const std::span<const uint8_t> body = sealed.first(sealed.size() - kWgTag);
    uint8_t tag[kWgTag];
    std::memcpy(tag, sealed.data() + body.size(), kWgTag);
    aeadCtx& a = opener();
    int n = 0;
    // The body is decrypted before the final call compares the tag, so out has already been
    // written to when this returns false.
    return a.start(key, counter, ad) && a.update(out, body) &&
           EVP_CIPHER_CTX_ctrl(a.c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kWgTag), tag) == 1 &&
           EVP_CipherFinal_ex(a.c, out + body.size(), &n) == 1;
}

bool wgOpen(const WgKey& key, uint64_t counter, std::span<const uint8_t> sealed,
            std::span<const uint8_t> ad, std::vector<uint8_t>& plain) {
    if (sealed.size() < kWgTag) return false;
    plain.resize(sealed.size() - kWgTag);
    if (wgOpenTo(plain.data(), key, counter, sealed, ad)) return true;
    // Drops the unverified plaintext that wgOpenTo left behind.
    plain.clear();
    return false;
}

void wgXSealTo(uint8_t* out, const WgKey& key, std::span<const uint8_t> nonce24,
               std::span<const uint8_t> plain, std::span<const uint8_t> ad) {
    // libsodium reads 24 bytes from a bare pointer, so the span's length has to be checked here.
    if (nonce24.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES)
        throw std::runtime_error("XChaCha20-Poly1305 needs a 24-byte nonce");
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(),
                                               ad.size(), nullptr, nonce24.data(), key.data());
}

bool wgXOpen(const WgKey& key, std::span<const uint8_t> nonce24, std::span<const uint8_t> sealed,
             std::span<const uint8_t> ad, std::vector<uint8_t>& plain) {
    if (sealed.size() < kWgTag || nonce24.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES)
        return false;
    plain.resize(sealed.size() - kWgTag);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(),
                                                   nonce24.data(), key.data()) == 0)
        return true;
    plain.clear();
    return false;
}

std::pair<WgKey, bool> wgDH(const WgKey& priv, const WgKey& pub) {
    WgKey out{};
    // libsodium reports failure when the result is all zero, which a peer can bring about by
    // sending a small-order point.
    if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) return {WgKey{}, false};
    return {out, true};
}

WgTimestamp wgTAI64N(int64_t unixNanos) {
    int64_t secs = unixNanos / 1000000000;
    int64_t nanos = unixNanos % 1000000000;
    // Division rounds toward zero, so times before 1970 need a borrow: -1 gives 0 seconds and -1
    // nanoseconds, which becomes second -1 and 999999999 nanoseconds.
    if (nanos < 0) {
        nanos += 1000000000;
        secs--;
    }
    uint64_t tai = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(secs);
    WgTimestamp t{};
    // With the high bytes first, comparing two stamps byte by byte orders them in time, which the
    // replay check in handleInitiation relies on.
    for (int i = 0; i < 8; i++) t[i] = static_cast<uint8_t>(tai >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) t[8 + i] = static_cast<uint8_t>(uint64_t(nanos) >> (24 - 8 * i));
    return t;
}

bool wgMacEqual(const uint8_t* a, const uint8_t* b) { return sodium_memcmp(a, b, 16) == 0; }

void wgWipe(void* p, size_t n) { sodium_memzero(p, n); }

}  // namespace nelvar
