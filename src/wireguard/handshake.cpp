// The handshake: building initiations, answering peers' initiations, completing our own and
// taking cookie replies. Every check that fails drops the datagram without an answer.
#include <sodium.h>

#include <cstring>

#include "wireguard/wire.h"
#include "wireguard/wireguard.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

// As long as wgCookies keeps a secret, since a mac2 made with an older cookie would be refused.
constexpr auto kCookieLife = 120s;

// Chaining key and hash of a handshake in progress.
struct noise {
    WgKey ck{}, h{};
    ~noise() {
        wgWipe(ck);
        wgWipe(h);
    }
    // Both sides must feed in the same bytes in the same order. Each sealed field is authenticated
    // against h as it stood before and hashed in afterwards, so one differing byte makes every
    // later field fail to open.
    void hashIn(std::span<const uint8_t> x) { h = wgHash({wgBytes(h), x}); }
    void keyIn(std::span<const uint8_t> x) { ck = wgKDF(1, ck, x)[0]; }
    // ck and a new key from ck and x.
    WgKey mix2(std::span<const uint8_t> x) {
        auto out = wgKDF(2, ck, x);
        ck = out[0];
        WgKey k = out[1];
        wgWipe(out);
        return k;
    }
};

bool cookieFresh(const wgPeer& p, wgInstant now) {
    return p.cookieAt != wgInstant{} && now - p.cookieAt < kCookieLife;
}

}  // namespace

// lastTimestamp and lastMAC1 are left alone: the replay check needs the first across handshakes,
// and handleCookie the second.
void wgHandshake::wipe() {
    wgWipe(h);
    wgWipe(ck);
    wgWipe(ePriv);
}

// Draws until the index is neither 0, which stands for "none" in the localIndex fields, nor in
// use. The map is shared, so the caller must hold the interface's mu.
uint32_t wgIface::newIndex(wgIndex entry) {
    uint32_t idx = 0;
    while (idx == 0 || index.count(idx)) {
        uint8_t b[4];
        randombytes_buf(b, sizeof b);
        idx = getLE32(b);
    }
    index.emplace(idx, std::move(entry));
    return idx;
}

void wgIface::dropIndex(uint32_t idx) { index.erase(idx); }

std::array<uint8_t, 148> wgPeer::buildInitiation() {
    const wgInstant now = ifc->clock.mono();
    // A late answer to the previous initiation then finds no entry and is dropped.
    if (hs.localIndex != 0) ifc->dropIndex(hs.localIndex);
    // The null keypair marks the index as waiting for a response; handleResponse refuses an index
    // that already has one.
    hs.localIndex = ifc->newIndex({shared_from_this(), nullptr});
    hs.wipe();
    hs.ePriv = wgNewPrivate();
    hs.ePub = wgPublic(hs.ePriv);

    std::array<uint8_t, 148> m{};
    noise n;
    n.ck = wgInitCK;
    // The hash starts from the responder's public key: the peer's here, the interface's own in
    // handleInitiation.
    n.h = wgHash({wgBytes(wgInitHash), wgBytes(pub)});
    m[0] = 1;
    putLE32(&m[4], hs.localIndex);
    std::memcpy(&m[8], hs.ePub.data(), 32);
    n.keyIn(wgBytes(hs.ePub));
    n.hashIn(wgBytes(hs.ePub));

    WgKey es = wgDH(hs.ePriv, pub).first;
    WgKey k = n.mix2(wgBytes(es));
    wgWipe(es);
    // The 32-byte key and its tag fill bytes 40 to 87, the 12-byte time stamp and its tag bytes 88
    // to 115. Counter 0 is used both times, which is sound only because mix2 makes a new key for
    // each seal.
    wgSealTo(&m[40], k, 0, wgBytes(ifc->pub), wgBytes(n.h));
    n.hashIn({&m[40], 48});

    k = n.mix2(wgBytes(ss));
    WgTimestamp ts = wgTAI64N(ifc->clock.wallNanos());
    wgSealTo(&m[88], k, 0, {ts.data(), ts.size()}, wgBytes(n.h));
    n.hashIn({&m[88], 28});
    wgWipe(k);

    // Kept because a cookie reply is sealed to this mac1, and handleCookie cannot open it without.
    hs.lastMAC1 = wgMAC(wgBytes(mac1Key), {m.data(), 116});
    std::memcpy(&m[116], hs.lastMAC1.data(), 16);
    // mac2 also covers mac1, hence 132 bytes. With no fresh cookie it stays zero, which mac2OK
    // takes as having none.
    if (cookieFresh(*this, now)) {
        WgMac mac2 = wgMAC({cookie.data(), cookie.size()}, {m.data(), 132});
        std::memcpy(&m[132], mac2.data(), 16);
    }
    // handleResponse resumes from these two values; the local copies are wiped when n goes out of
    // scope.
    hs.ck = n.ck;
    hs.h = n.h;
    hs.sent = true;
    return m;
}

void wgIface::handleInitiation(const std::vector<uint8_t>& d, const wgAddr& from) {
    if (d.size() != 148) return drop(wgDrop::malformed);
    // The cheap checks come first: size, then one keyed hash, then the load and rate limits, and
    // only then X25519.
    WgMac mac1 = wgMAC(wgBytes(mac1Key), {d.data(), 116});
    if (!wgMacEqual(mac1.data(), &d[116])) return drop(wgDrop::unauthenticated);
    const wgInstant now = clock.mono();
    // Under load only the mac2 of the sender's cookie, or a peer's known address, leads on to
    // the key work; any other initiation is answered with a cookie reply.
    if (load.note(now) && !cookies.mac2OK(d, 116, from, now)) {
        if (!known.allow(from, now)) {
            askCookie(from, d, 116);
            return drop(wgDrop::underLoad);
        }
    } else if (!limiter.allow(from.ip, now)) {
        return drop(wgDrop::rateLimited);
    }

    noise n;
    n.ck = wgInitCK;
    n.h = wgHash({wgBytes(wgInitHash), wgBytes(pub)});
    WgKey ei{};
    std::memcpy(ei.data(), &d[8], 32);
    n.keyIn(wgBytes(ei));
    n.hashIn(wgBytes(ei));
    auto [dh, ok] = wgDH(priv, ei);
    if (!ok) return drop(wgDrop::unauthenticated);
    WgKey k = n.mix2(wgBytes(dh));
    wgWipe(dh);
    WgKey si{};
    // The initiator's public key arrives sealed, so the peer can only be looked up once this
    // opens.
    if (!wgOpenTo(si.data(), k, 0, {&d[40], 48}, wgBytes(n.h))) {
        wgWipe(k);
        return drop(wgDrop::unauthenticated);
    }
    n.hashIn({&d[40], 48});

    wgPeerP p;
    {
        // Locked just for the search; p shares ownership, so the peer outlives the list entry
        // while the work goes on unlocked.
        std::lock_guard<std::mutex> l(mu);
        for (const wgPeerP& q : peers)
            if (!q->disabled && q->pub == si) p = q;
    }
    if (!p) {
        wgWipe(k);
        return drop(wgDrop::unauthenticated);
    }
    k = n.mix2(wgBytes(p->ss));
    WgTimestamp ts{};
    bool opened = wgOpenTo(ts.data(), k, 0, {&d[88], 28}, wgBytes(n.h));
    wgWipe(k);
    if (!opened) return drop(wgDrop::unauthenticated);
    n.hashIn({&d[88], 28});

    // The interface's lock is taken before the peer's, as in handleResponse and handleCookie; the
    // opposite order could deadlock against them.
    std::lock_guard<std::mutex> li(mu);
    std::lock_guard<std::mutex> lp(p->mu);
    const WgTimestamp zero{};
    // An equal stamp is a replay too, and all zeros means none has been seen. The new stamp is
    // stored only after it has been authenticated, so a forged message cannot lock out the real
    // peer.
    if (p->hs.lastTimestamp != zero && ts <= p->hs.lastTimestamp) return drop(wgDrop::replayed);
    p->hs.lastTimestamp = ts;

    WgKey er = wgNewPrivate();
    WgKey erPub = wgPublic(er);
    auto kp = std::make_shared<wgKeypair>();
    kp->created = now;
    kp->remoteIndex = getLE32(&d[4]);
    kp->initiator = false;
    kp->localIndex = newIndex({p, kp});

    std::array<uint8_t, 92> m{};
    m[0] = 2;
    putLE32(&m[4], kp->localIndex);
    // Returns the initiator's own index, by which its handleResponse finds the waiting handshake.
    std::memcpy(&m[8], &d[4], 4);
    std::memcpy(&m[12], erPub.data(), 32);
    n.keyIn(wgBytes(erPub));
    n.hashIn(wgBytes(erPub));
    // These two secrets must be mixed in this order: handleResponse derives the same pair from its
    // ephemeral and then its static private key.
    WgKey s1 = wgDH(er, ei).first;
    n.keyIn(wgBytes(s1));
    WgKey s2 = wgDH(er, si).first;
    n.keyIn(wgBytes(s2));
    wgWipe(s1);
    wgWipe(s2);
    wgWipe(er);
    auto t = wgKDF(3, n.ck, wgBytes(p->psk));
    n.ck = t[0];
    n.hashIn(wgBytes(t[1]));
    // Seals an empty text, so bytes 44 to 59 are the tag alone. It opens only if both sides
    // reached the same keys, the preshared one included.
    wgSealTo(&m[44], t[2], 0, {}, wgBytes(n.h));
    wgWipe(t);
    WgMac mac = wgMAC(wgBytes(p->mac1Key), {m.data(), 60});
    std::memcpy(&m[60], mac.data(), 16);
    if (cookieFresh(*p, now)) {
        WgMac mac2 = wgMAC({p->cookie.data(), p->cookie.size()}, {m.data(), 76});
        std::memcpy(&m[76], mac2.data(), 16);
    }
    auto keys = wgKDF(2, n.ck, {});
    // The first key carries the initiator's traffic, so it receives here and sends in
    // handleResponse.
    kp->recvKey = keys[0];
    kp->sendKey = keys[1];
    wgWipe(keys);

    // A newer initiation replaces an unused next pair, and its index goes with it. cur is not
    // touched, so current traffic keeps its keys.
    if (p->next && p->next->localIndex != 0) dropIndex(p->next->localIndex);
    p->next = kp;
    // The endpoint follows the sender only now that the message is authenticated and not a replay.
    p->endpoint = from;
    send(*p, m);
}

void wgIface::handleResponse(const std::vector<uint8_t>& d, const wgAddr& from) {
    if (d.size() != 92) return drop(wgDrop::malformed);
    WgMac mac1 = wgMAC(wgBytes(mac1Key), {d.data(), 60});
    if (!wgMacEqual(mac1.data(), &d[60])) return drop(wgDrop::unauthenticated);

    // No cookie is asked of a response, under load or not: only the recipient of one of our
    // initiations knows an index it names, and any other costs a look-up.
    std::lock_guard<std::mutex> li(mu);
    const uint32_t idx = getLE32(&d[8]);
    auto e = index.find(idx);
    if (e == index.end() || e->second.kp) return drop(wgDrop::unauthenticated);
    wgIndex& entry = e->second;
    // The index entry keeps the peer alive, and this entry is not erased below, so a plain
    // reference holds while mu is locked.
    wgPeer& p = *entry.peer;
    std::lock_guard<std::mutex> lp(p.mu);
    if (!p.hs.sent || idx != p.hs.localIndex) return drop(wgDrop::unauthenticated);

    noise n;
    // Working on copies leaves the pending handshake intact if a check below fails, so a forged
    // response does not stop the real one from completing.
    n.ck = p.hs.ck;
    n.h = p.hs.h;
    WgKey er{};
    std::memcpy(er.data(), &d[12], 32);
    n.keyIn(wgBytes(er));
    n.hashIn(wgBytes(er));
    auto [s1, ok1] = wgDH(p.hs.ePriv, er);
    if (!ok1) return drop(wgDrop::unauthenticated);
    n.keyIn(wgBytes(s1));
    wgWipe(s1);
    auto [s2, ok2] = wgDH(priv, er);
    if (!ok2) return drop(wgDrop::unauthenticated);
    n.keyIn(wgBytes(s2));
    wgWipe(s2);
    auto t = wgKDF(3, n.ck, wgBytes(p.psk));
    n.ck = t[0];
    n.hashIn(wgBytes(t[1]));
    // The sealed text is empty, so nothing is written here; it only provides a valid pointer.
    uint8_t none[1];
    bool opened = wgOpenTo(none, t[2], 0, {&d[44], 16}, wgBytes(n.h));
    wgWipe(t);
    if (!opened) return drop(wgDrop::unauthenticated);

    const wgInstant now = clock.mono();
    auto kp = std::make_shared<wgKeypair>();
    kp->created = now;
    kp->initiator = true;
    kp->localIndex = idx;
    kp->remoteIndex = getLE32(&d[4]);
    auto keys = wgKDF(2, n.ck, {});
    kp->sendKey = keys[0];
    kp->recvKey = keys[1];
    wgWipe(keys);

    // The index passes from the handshake to the keypair. Clearing hs.localIndex matters, as the
    // next buildInitiation would otherwise drop the index of a pair in use.
    entry.kp = kp;
    p.hs.sent = false;
    p.hs.localIndex = 0;
    p.hs.wipe();
    // Only the oldest pair loses its index; the one moving from cur to prev keeps its own, so
    // datagrams still under way can be matched to it.
    if (p.prev && p.prev->localIndex != 0) dropIndex(p.prev->localIndex);
    p.prev = p.cur;
    p.cur = kp;
    p.lastHS = now;
    p.attemptAt = wgInstant{};
    p.endpoint = from;

    std::deque<std::vector<uint8_t>> queued;
    queued.swap(p.queue);
    if (queued.empty()) {
        // A WireGuard responder may not send under the new keys until it has received a message
        // under them, so an empty one goes out when nothing was waiting.
        sendData(p, {});
    } else {
        for (const auto& pkt : queued) sendData(p, pkt);
    }
}

void wgIface::handleCookie(const std::vector<uint8_t>& d) {
    if (d.size() != 64) return drop(wgDrop::malformed);
    std::lock_guard<std::mutex> li(mu);
    auto e = index.find(getLE32(&d[4]));
    if (e == index.end()) return drop(wgDrop::unauthenticated);
    wgPeer& p = *e->second.peer;
    std::lock_guard<std::mutex> lp(p.mu);
    std::vector<uint8_t> plain;
    // The last mac1 sent is the additional data, so only a reply to our latest initiation opens.
    // The cookie is just stored; it goes into the next message built while it is fresh.
    if (!wgXOpen(p.cookieKey, {&d[8], 24}, {&d[32], 32},
                 {p.hs.lastMAC1.data(), p.hs.lastMAC1.size()}, plain) ||
        plain.size() != 16)
        return drop(wgDrop::unauthenticated);
    std::memcpy(p.cookie.data(), plain.data(), 16);
    p.cookieAt = clock.mono();
}

}  // namespace nelvar
