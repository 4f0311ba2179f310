/*
 * Decides which handshake messages are worth key work, and counts the rest by cause. Two token
 * buckets carry this: wgLimiter has one per source address, and wgLoad a single one whose
 * exhaustion marks the interface as under load. Under load, wgCookies checks whether the sender
 * has proved its address, wgKnownSources lets known endpoints through on a separate limiter, and
 * wgCookieQueue holds the asks that are to get a cookie reply. Time is passed in by the caller,
 * and the classes with a mutex lock it inside each method.
 */
#include "wireguard/defense.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace nelvar {

std::array<uint64_t, kWgDropCauses> wgDrops::take() {
    std::array<uint64_t, kWgDropCauses> out{};
    // Reading and clearing are one atomic step, so a drop counted meanwhile lands in this period
    // or the next and is never lost.
    for (size_t i = 0; i < out.size(); i++) out[i] = n_[i].exchange(0, std::memory_order_relaxed);
    return out;
}

std::optional<std::string> wgDrops::line(const std::string& iface,
                                         const std::array<uint64_t, kWgDropCauses>& c) {
    uint64_t total = 0;
    for (uint64_t v : c) total += v;
    if (total == 0) return std::nullopt;
    // The numbers follow the order of wgDrop, so a new cause needs a change here as well as in
    // kWgDropCauses.
    return fmt::format(
        "  - wireguard {}: dropped {} messages in 10s ({} malformed, {} unauthenticated, {} "
        "replayed, {} stale, {} rate-limited, {} under load)\n",
        iface, total, c[0], c[1], c[2], c[3], c[4], c[5]);
}

bool wgLimiter::allow(const IPAddr& from, Instant now) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = b_.find(from.b);
    if (it == b_.end()) {
        // While the table is full of busy sources a new one waits for room rather than
        // growing it: the memory an unauthenticated sender can claim stays bounded.
        if (b_.size() >= kSources) return false;
        // A new source starts with a full bucket: five initiations at one instant pass, the sixth
        // is refused, and a token is back after 50 ms.
        it = b_.emplace(from.b, bucket{kBurst, now}).first;
    }
    bucket& k = it->second;
    double secs = std::chrono::duration<double>(now - k.last).count();
    if (secs > 0) k.tokens = std::min(kBurst, k.tokens + secs * kRate);
    k.last = now;
    if (k.tokens < 1) return false;
    k.tokens -= 1;
    return true;
}

void wgLimiter::purge(Instant now) {
    std::lock_guard<std::mutex> l(mu_);
    std::erase_if(b_, [&](const auto& e) {
        double secs = std::chrono::duration<double>(now - e.second.last).count();
        // A bucket that would be full by now equals the one a new source gets, so forgetting it
        // grants nothing extra. An empty one can go after 5 / 20 = 0.25 s.
        return e.second.tokens + secs * kRate >= kBurst;
    });
}

bool wgLoad::note(Instant now) {
    std::lock_guard<std::mutex> l(mu_);
    double secs = std::chrono::duration<double>(now - last_).count();
    if (secs > 0) tokens_ = std::min(kBurst, tokens_ + secs * kRate);
    last_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
    } else {
        // The 65th initiation at one instant finds no token and starts the hold; each further one
        // that finds none extends it. A token available during the hold is spent but does not end
        // it.
        until_ = now + kHold;
    }
    return now < until_;
}

void wgCookies::setKey(const WgKey& key) {
    std::lock_guard<std::mutex> l(mu_);
    key_ = key;
}

WgMac wgCookies::cookie(const wgAddr& from, Instant now) {
    uint8_t addr[18];
    std::memcpy(addr, from.ip.b.data(), 16);
    addr[16] = static_cast<uint8_t>(from.port >> 8);
    addr[17] = static_cast<uint8_t>(from.port);
    std::lock_guard<std::mutex> l(mu_);
    // The nonce prefix is renewed together with the secret, while nonceCount_ runs on and is never
    // reset.
    if (!have_ || now - born_ >= kSecretLife) {
        randombytes_buf(secret_.data(), secret_.size());
        randombytes_buf(noncePrefix_.data(), noncePrefix_.size());
        born_ = now;
        have_ = true;
    }
    return wgMAC(wgBytes(secret_), {addr, sizeof addr});
}

bool wgCookies::mac2OK(std::span<const uint8_t> msg, size_t macAt, const wgAddr& from,
                       Instant now) {
    // In an initiation macAt is 116: mac1 fills bytes 116 to 131 and mac2 bytes 132 to 147, so the
    // message must have 148 bytes.
    if (msg.size() < macAt + 32) return false;
    // A sender without a cookie leaves mac2 zero; that is no MAC worth computing.
    if (sodium_is_zero(msg.data() + macAt + 16, 16)) return false;
    // cookie() locks mu_ itself, so this method must not hold it.
    WgMac c = cookie(from, now);
    const WgMac mac2 = wgMAC({c.data(), c.size()}, msg.first(macAt + 16));
    wgWipe(c);
    return wgMacEqual(mac2.data(), msg.data() + macAt + 16);
}

std::vector<uint8_t> wgCookies::reply(uint32_t sender, const WgMac& mac1, const WgMac& cookie) {
    // Byte 0 is the type, 4 to 7 the receiver's index, 8 to 31 the nonce, and 32 to 63 the 16-byte
    // cookie with its tag.
    std::vector<uint8_t> out(kReplySize);
    out[0] = 3;
    for (int i = 0; i < 4; i++) out[4 + i] = static_cast<uint8_t>(sender >> (8 * i));
    WgKey key;
    {
        // Taking and raising the count under the lock gives each reply its own nonce. The sealing
        // works on a copy of the key, outside the lock.
        std::lock_guard<std::mutex> l(mu_);
        std::memcpy(&out[8], noncePrefix_.data(), 16);
        for (int i = 0; i < 8; i++) out[24 + i] = static_cast<uint8_t>(nonceCount_ >> (8 * i));
        nonceCount_++;
        key = key_;
    }
    wgXSealTo(&out[32], key, {&out[8], 24}, {cookie.data(), cookie.size()},
              {mac1.data(), mac1.size()});
    return out;
}

bool wgCookieQueue::push(const ask& a, Instant now) {
    static_assert(sizeof hashKey_ == crypto_shorthash_KEYBYTES);
    if (recent_.empty()) {
        recent_.assign(kRecent, 0);
        randombytes_buf(hashKey_.data(), hashKey_.size());
        start_ = now;
    }
    uint8_t addr[18];
    std::memcpy(addr, a.from.ip.b.data(), 16);
    addr[16] = static_cast<uint8_t>(a.from.port >> 8);
    addr[17] = static_cast<uint8_t>(a.from.port);
    uint8_t h[crypto_shorthash_BYTES];
    crypto_shorthash(h, addr, sizeof addr, hashKey_.data());
    // Two bytes of the hash give 0 to 65535, just the range of the table.
    uint32_t& last = recent_[(size_t(h[0]) | size_t(h[1]) << 8) % kRecent];
    // Never 0 once asked; the difference below is taken modulo 2^32, as the count wraps.
    const uint32_t ms =
        static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count()) |
        1;
    // An address first seen at 0 ms is stored as 1. Asking again at 900 ms gives 901 - 1 = 900, a
    // repeat; asking at 1500 ms instead would count as fresh.
    const bool repeat = last != 0 && ms - last < static_cast<uint32_t>(kRepeat.count());
    // Stored even if the ask is then dropped, so an address that keeps asking within the second
    // stays a repeat.
    last = ms;
    std::deque<ask>& q = repeat ? repeat_ : fresh_;
    if (q.size() >= kBound) return false;
    q.push_back(a);
    return true;
}

std::optional<wgCookieQueue::ask> wgCookieQueue::pop() {
    for (std::deque<ask>* q : {&fresh_, &repeat_}) {
        if (q->empty()) continue;
        ask a = q->front();
        q->pop_front();
        return a;
    }
    return std::nullopt;
}

namespace {

// Sorting and searching must use this same order, or binary_search would miss endpoints.
bool addrLess(const wgAddr& a, const wgAddr& b) {
    return a.ip.b != b.ip.b ? a.ip.b < b.ip.b : a.port < b.port;
}

}  // namespace

void wgKnownSources::set(std::vector<wgAddr> endpoints) {
    std::sort(endpoints.begin(), endpoints.end(), addrLess);
    std::lock_guard<std::mutex> l(mu_);
    sorted_ = std::move(endpoints);
}

bool wgKnownSources::allow(const wgAddr& from, Instant now) {
    {
        std::lock_guard<std::mutex> l(mu_);
        // Unknown addresses leave before budget_ is touched, so they never take up a bucket in it.
        if (!std::binary_search(sorted_.begin(), sorted_.end(), from, addrLess)) return false;
    }
    return budget_.allow(from.ip, now);
}

}  // namespace nelvar
