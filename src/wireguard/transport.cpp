// The moving half of an interface: the receive task, transport messages both ways, routing
// of the stack's packets to peers and the queue of packets that wait for keys.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "core/console.h"
#include "wireguard/netstack.h"
#include "wireguard/wire.h"
#include "wireguard/wireguard.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReceiveBuffer = 65536;
// Datagrams taken from the socket at once; each has a whole receive buffer.
constexpr size_t kReceiveSlots = 32;
// Past this many waiting datagrams a send batch goes out before the receive batch is done.
constexpr size_t kSendBatch = 128;
// Cookie replies sent after a receive batch (one for each so many datagrams read), and at a
// time while nothing is to be read: a long run of replies would let a flood fill the socket
// behind it.
constexpr size_t kCookieShare = 8;
constexpr size_t kCookiesIdle = 16;
constexpr auto kReadPause = 50ms;
constexpr size_t kQueueLimit = 128;
constexpr uint64_t kWindow = 2048;

bool usable(const wgKeypairP& kp, wgInstant now) { return kp && now - kp->created <= kWgRejectAge; }

// What the receive task sends while it works through one batch of received datagrams (the
// answers, and the data that acknowledgements let go): it leaves in one go once the batch
// is done, which spares a system call per datagram both ways.
struct sendBatch {
    wgConn* conn = nullptr;
    std::vector<wgDatagram> list;
    std::vector<wgPeerP> peers;  // whose counters each datagram adds to once written, if any

    void flush() {
        if (list.empty()) return;
        conn->sendMany(list);
        for (size_t i = 0; i < list.size(); i++)
            if (list[i].sent && peers[i]) peers[i]->tx.fetch_add(list[i].data.size());
        list.clear();
        peers.clear();
    }
};

// The batch of the receive task that runs on this thread, if any.
thread_local sendBatch* tlsBatch = nullptr;

}  // namespace

wgKeypair::~wgKeypair() {
    wgWipe(sendKey);
    wgWipe(recvKey);
}

bool wgKeypair::bit(uint64_t c) const { return (replayBitmap[(c % kWindow) / 64] >> (c % 64)) & 1; }

bool wgKeypair::replayOK(uint64_t c) {
    std::lock_guard<std::mutex> l(replayMu);
    auto set = [&](uint64_t v) { replayBitmap[(v % kWindow) / 64] |= uint64_t{1} << (v % 64); };
    if (!replayInit) {
        replayInit = true;
        replayTop = c;
        replayBitmap.fill(0);
        set(c);
        return true;
    }
    if (c <= replayTop) {
        if (replayTop - c >= kWindow || bit(c)) return false;
        set(c);
        return true;
    }
    if (c - replayTop >= kWindow) {
        replayBitmap.fill(0);
    } else {
        for (uint64_t v = replayTop + 1; v <= c; v++)
            replayBitmap[(v % kWindow) / 64] &= ~(uint64_t{1} << (v % 64));
    }
    replayTop = c;
    set(c);
    return true;
}

wgPeer::~wgPeer() {
    hs.wipe();
    wgWipe(psk);
    wgWipe(ss);
}

void wgPeer::dropKeys() {
    for (wgKeypairP* slot : {&cur, &prev, &next}) {
        if (*slot && (*slot)->localIndex != 0) ifc->dropIndex((*slot)->localIndex);
        slot->reset();
    }
    if (hs.localIndex != 0) ifc->dropIndex(hs.localIndex);
    hs.localIndex = 0;
    hs.sent = false;
    hs.wipe();
}

wgIface::~wgIface() { wgWipe(priv); }

void wgIface::readLoop() {
    // The slots' pages are touched only as datagrams fill them.
    std::unique_ptr<uint8_t[]> space(new uint8_t[kReceiveBuffer * kReceiveSlots]);
    std::vector<wgSlot> slots(kReceiveSlots);
    for (size_t i = 0; i < slots.size(); i++)
        slots[i].buf = {space.get() + i * kReceiveBuffer, kReceiveBuffer};
    sendBatch out{conn.get(), {}, {}};
    while (!closed.load()) {
        // While cookie replies wait, only what has come already is read, and the replies go
        // out when nothing has.
        const long n = conn->recvMany(slots, asks.empty());
        if (n < 0) {
            if (closed.load()) return;
            std::this_thread::sleep_for(kReadPause);
            continue;
        }
        if (n == 0) {
            answerCookies(kCookiesIdle);
            continue;
        }
        tlsBatch = &out;
        for (long i = 0; i < n; i++) {
            const wgSlot& in = slots[static_cast<size_t>(i)];
            try {
                receive(std::vector<uint8_t>(in.buf.begin(),
                                             in.buf.begin() + static_cast<ptrdiff_t>(in.len)),
                        in.from);
            } catch (const std::exception& e) {
                // One datagram that could not be handled costs that datagram, not the
                // interface.
                conWrite(fmt::format("  ! wireguard error: {}\n", e.what()));
            }
        }
        tlsBatch = nullptr;
        out.flush();
        // A share between reads, so that reading keeps up with a flood.
        answerCookies((static_cast<size_t>(n) + kCookieShare - 1) / kCookieShare);
    }
}

void wgIface::receive(std::vector<uint8_t> d, const wgAddr& from) {
    if (d.size() < 4) return drop(wgDrop::malformed);
    switch (d[0]) {
        case 1:
            return handleInitiation(d, from);
        case 2:
            return handleResponse(d, from);
        case 3:
            return handleCookie(d);
        case 4:
            return handleData(d, from);
        default:
            return drop(wgDrop::malformed);
    }
}

void wgIface::handleData(const std::vector<uint8_t>& d, const wgAddr& from) {
    if (d.size() < 32) return drop(wgDrop::malformed);
    const uint32_t idx = getLE32(&d[4]);
    const uint64_t counter = getLE64(&d[8]);
    if (counter >= kWgRejectAfterMessages) return drop(wgDrop::stale);
    wgPeerP p;
    wgKeypairP kp;
    {
        std::lock_guard<std::mutex> l(mu);
        auto e = index.find(idx);
        if (e == index.end() || !e->second.kp) return drop(wgDrop::unauthenticated);
        p = e->second.peer;
        kp = e->second.kp;
    }
    if (!usable(kp, clock.mono())) return drop(wgDrop::stale);
    std::vector<uint8_t> pkt(d.size() - 32);
    if (!wgOpenTo(pkt.data(), kp->recvKey, counter, {&d[16], d.size() - 16}, {}))
        return drop(wgDrop::unauthenticated);
    if (!kp->replayOK(counter)) return drop(wgDrop::replayed);
    IPAddr src;
    src.b[10] = src.b[11] = 0xff;
    if (pkt.size() >= 20) std::memcpy(&src.b[12], &pkt[12], 4);
    bool allowed = false;
    {
        std::lock_guard<std::mutex> li(mu);
        std::lock_guard<std::mutex> lp(p->mu);
        if (p->disabled) return drop(wgDrop::unauthenticated);
        const wgInstant now = clock.mono();
        if (kp == p->next) {
            p->next.reset();
            if (p->prev && p->prev->localIndex != 0) dropIndex(p->prev->localIndex);
            p->prev = p->cur;
            p->cur = kp;
            p->lastHS = now;
        }
        p->endpoint = from;
        p->lastRecv = now;
        p->rx.fetch_add(d.size());
        if (!pkt.empty()) p->lastData = now;
        // Read under the locks: the manager replaces the list while the tunnel runs.
        for (const IPNet& n : p->allowed)
            if (n.contains(src)) allowed = true;
    }
    if (pkt.empty()) return;
    if (pkt.size() < 20 || pkt[0] >> 4 != 4) return drop(wgDrop::malformed);
    const size_t total = size_t(pkt[2]) << 8 | pkt[3];
    if (total < 20 || total > pkt.size()) return drop(wgDrop::malformed);
    pkt.resize(total);
    if (!allowed) return drop(wgDrop::unauthenticated);
    if (stack) stack->input(std::move(pkt));
}

void wgIface::sendIP(std::span<const uint8_t> packet) {
    if (packet.size() < 20) return;
    IPAddr dst;
    dst.b[10] = dst.b[11] = 0xff;
    std::memcpy(&dst.b[12], &packet[16], 4);
    std::lock_guard<std::mutex> li(mu);
    wgPeer* best = nullptr;
    int bestBits = -1;
    for (const wgPeerP& p : peers) {
        if (p->disabled) continue;
        for (const IPNet& n : p->allowed) {
            // An earlier peer keeps a tie.
            if (n.bits > bestBits && n.contains(dst)) {
                best = p.get();
                bestBits = n.bits;
            }
        }
    }
    if (!best) return;
    wgPeer& p = *best;
    std::lock_guard<std::mutex> lp(p.mu);
    if (sendData(p, packet)) {
        const wgKeypair& kp = *p.cur;
        if (!p.hs.sent && ((kp.initiator && clock.mono() - kp.created > kWgRekeyInitiator) ||
                           kp.sendCounter.load(std::memory_order_relaxed) > kWgRekeyAfterMessages))
            initiate(p);
        return;
    }
    if (p.queue.size() < kQueueLimit) p.queue.emplace_back(packet.begin(), packet.end());
    if (!p.hs.sent) initiate(p);
}

bool wgIface::sendData(wgPeer& p, std::span<const uint8_t> packet) {
    if (!usable(p.cur, clock.mono()) || !p.endpoint) return false;
    wgKeypair& kp = *p.cur;
    const uint64_t counter = kp.sendCounter.fetch_add(1);
    if (counter >= kWgRejectAfterMessages) {
        // Spent keys: the packet waits for new ones, and the count stays where it can never
        // wrap around to counters the peer has seen. The caller holds the peer's lock.
        kp.sendCounter.store(kWgRejectAfterMessages);
        return false;
    }
    const size_t padded = (packet.size() + 15) / 16 * 16;
    // Sealed in place: the packet and its zero fill are laid where the ciphertext goes.
    std::vector<uint8_t> m(16 + padded + kWgTag);
    m[0] = 4;
    putLE32(&m[4], kp.remoteIndex);
    putLE64(&m[8], counter);
    if (!packet.empty()) std::memcpy(&m[16], packet.data(), packet.size());
    wgSealTo(&m[16], kp.sendKey, counter, {&m[16], padded}, {});
    send(p, std::move(m));
    return true;
}

void wgIface::send(wgPeer& p, std::span<const uint8_t> dgram) {
    send(p, std::vector<uint8_t>(dgram.begin(), dgram.end()));
}

void wgIface::send(wgPeer& p, std::vector<uint8_t>&& dgram) {
    if (!p.endpoint || !conn) return;
    if (tlsBatch && tlsBatch->conn == conn.get()) {
        tlsBatch->list.push_back({*p.endpoint, std::move(dgram), false});
        tlsBatch->peers.push_back(p.shared_from_this());
        p.lastSent = clock.mono();
        if (tlsBatch->list.size() >= kSendBatch) tlsBatch->flush();
        return;
    }
    if (!conn->send(*p.endpoint, dgram)) return;
    p.lastSent = clock.mono();
    p.tx.fetch_add(dgram.size());
}

void wgIface::askCookie(const wgAddr& from, std::span<const uint8_t> msg, size_t macAt) {
    wgCookieQueue::ask a{from, getLE32(&msg[4]), {}};
    std::memcpy(a.mac1.data(), &msg[macAt], 16);
    if (tlsBatch && tlsBatch->conn == conn.get()) {
        asks.push(a, clock.mono());
        return;
    }
    if (conn) conn->send(from, cookies.reply(a.sender, a.mac1, cookies.cookie(from, clock.mono())));
}

void wgIface::answerCookies(size_t most) {
    if (asks.empty()) return;
    sendBatch out{conn.get(), {}, {}};
    const wgInstant now = clock.mono();
    for (size_t i = 0; i < most; i++) {
        std::optional<wgCookieQueue::ask> a = asks.pop();
        if (!a) break;
        WgMac cookie = cookies.cookie(a->from, now);
        out.list.push_back({a->from, cookies.reply(a->sender, a->mac1, cookie), false});
        out.peers.push_back(nullptr);
        wgWipe(cookie);
        if (out.list.size() >= kSendBatch) out.flush();
    }
    out.flush();
}

void wgIface::initiate(wgPeer& p) {
    if (!p.endpoint || p.disabled) return;
    const wgInstant now = clock.mono();
    if (p.attemptAt == wgInstant{}) p.attemptAt = now;
    p.initAt = now;
    std::array<uint8_t, 148> m = p.buildInitiation();
    send(p, m);
}

void wgIface::close() {
    if (closed.exchange(true)) return;
    // The stack first: the resets of its connections still reach the peers, whose clients
    // then end at once instead of waiting out their time-outs.
    if (stack) stack->close();
    if (conn) conn->close();
}

}  // namespace nelvar
