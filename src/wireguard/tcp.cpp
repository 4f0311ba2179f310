// The TCP of the tunnel stack: passive only, go-back-N from the oldest unacknowledged byte,
// no reassembly, no window scaling; every connection is served by the router's services.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/console.h"
#include "core/random.h"
#include "wireguard/ipstack.h"
#include "wireguard/wire.h"

namespace nelvar {

namespace {

constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;
constexpr uint8_t kProtoTCP = 6;
constexpr size_t kIPHeader = 20;
constexpr size_t kMaxPiece = 65536;
// The room in the send buffer that wakes a writer: a service writes in pieces of about this.
constexpr size_t kWriterWake = 65536;

// Sequence numbers compared modulo 2^32.
bool seqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool seqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// A TCP header at d[kIPHeader]; the checksum is filled in last.
void tcpHeader(std::vector<uint8_t>& d, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
               size_t hl, uint8_t flags, uint16_t wnd) {
    uint8_t* h = d.data() + kIPHeader;
    putBE16(h, sport);
    putBE16(h + 2, dport);
    putBE32(h + 4, seq);
    putBE32(h + 8, ack);
    h[12] = static_cast<uint8_t>(hl / 4 << 4);
    h[13] = flags;
    putBE16(h + 14, wnd);
}

void sealTCP(std::vector<uint8_t>& d, uint32_t src, uint32_t dst) {
    uint8_t* h = d.data() + kIPHeader;
    h[16] = h[17] = 0;
    putBE16(h + 16, tcpChecksum(src, dst, {h, d.size() - kIPHeader}));
}

// Drops consumed bytes from the front of a buffer once they are worth the move.
void compact(std::vector<uint8_t>& buf, size_t& head) {
    if (head == buf.size()) {
        buf.clear();
        head = 0;
    } else if (head >= 65536 && head * 2 >= buf.size()) {
        buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(head));
        head = 0;
    }
}

uint32_t randomISS() {
    uint8_t b[4];
    if (!randomBytes(b, sizeof b)) throw std::runtime_error(kNoRandom);
    return getBE32(b);
}

}  // namespace

const char* tcpErrText(tcpErr e) {
    switch (e) {
        case tcpErr::none:
            return "";
        case tcpErr::eof:
            return "EOF";
        case tcpErr::timedOut:
            return "connection timed out";
        case tcpErr::deadline:
            return "i/o timeout";
        case tcpErr::closed:
            return "use of closed network connection";
    }
    return "";
}

uint16_t tcpChecksum(uint32_t src, uint32_t dst, std::span<const uint8_t> seg) {
    uint32_t pseudo = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + kProtoTCP +
                      static_cast<uint32_t>(seg.size());
    return inetFold(inetSum(seg, pseudo));
}

void userStack::tcpInput(uint32_t src, uint32_t dst, std::span<const uint8_t> seg) {
    if (seg.size() < 20 || tcpChecksum(src, dst, seg) != 0) return;
    const size_t hl = size_t(seg[12] >> 4) * 4;
    if (hl < 20 || hl > seg.size()) return;
    const std::span<const uint8_t> payload = seg.subspan(hl);
    const tcpKey key{dst, getBE16(&seg[2]), src, getBE16(&seg[0])};
    const uint32_t seq = getBE32(&seg[4]), ack = getBE32(&seg[8]);
    const uint8_t flags = seg[13];
    const uint16_t wnd = getBE16(&seg[14]);
    tcpConnP c;
    {
        std::lock_guard<std::mutex> l(mu);
        if (closed) return;
        if (auto it = conns.find(key); it != conns.end()) c = it->second;
    }
    if (c) {
        std::lock_guard<std::mutex> l(c->mu);
        c->segment(seq, ack, flags, wnd, payload);
        return;
    }
    if (flags & kRST) return;
    if (!(flags & kSYN) || (flags & kACK) || !hooks.accepts || !hooks.accepts(key.lport, src))
        return sendRST(src, dst, seg, payload.size());

    c = std::make_shared<tcpConn>(shared_from_this(), key);
    c->rcvNxt = seq + 1;
    c->sndWnd = wnd;
    c->iss = randomISS();
    c->sndUna = c->iss;
    c->sndNxt = c->iss + 1;
    std::span<const uint8_t> opts = seg.subspan(20, hl - 20);
    for (size_t i = 0; i < opts.size();) {
        const uint8_t kind = opts[i];
        if (kind == 0) break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= opts.size() || opts[i + 1] < 2) break;
        const size_t len = opts[i + 1];
        // A segment size of 0 would leave nothing to send in a segment: the default stays.
        if (kind == 2 && len == 4 && i + 3 < opts.size() && getBE16(&opts[i + 2]) != 0)
            c->mss = getBE16(&opts[i + 2]);
        i += len;
    }
    {
        std::lock_guard<std::mutex> l(mu);
        if (closed) return;
        if (conns.size() >= kTcpMaxConns) {
            c.reset();
        } else {
            conns.emplace(key, c);
            c->mss = static_cast<uint16_t>(std::max(1, std::min<int>(c->mss, mtu - 40)));
        }
    }
    if (!c) return sendRST(src, dst, seg, payload.size());
    std::lock_guard<std::mutex> l(c->mu);
    c->sendSegment(c->iss, kSYN | kACK, {}, true);
    c->armTimer();
}

void userStack::sendRST(uint32_t src, uint32_t dst, std::span<const uint8_t> seg, size_t len) {
    const uint8_t flags = seg[13];
    std::vector<uint8_t> d(kIPHeader + 20);
    if (flags & kACK) {
        tcpHeader(d, getBE16(&seg[2]), getBE16(&seg[0]), getBE32(&seg[8]), 0, 20, kRST, 0);
    } else {
        const uint32_t ack = getBE32(&seg[4]) + static_cast<uint32_t>(len) +
                             (flags & kSYN ? 1 : 0) + (flags & kFIN ? 1 : 0);
        tcpHeader(d, getBE16(&seg[2]), getBE16(&seg[0]), 0, ack, 20, kRST | kACK, 0);
    }
    sealTCP(d, dst, src);
    output(kProtoTCP, dst, src, d);
}

uint16_t tcpConn::window() const {
    const size_t u = unread();
    if (u >= kTcpRecvRoom) return 0;
    return static_cast<uint16_t>(std::min<size_t>(65535, kTcpRecvRoom - u));
}

void tcpConn::sendSegment(uint32_t seq, uint8_t flags, std::span<const uint8_t> payload,
                          bool withMSS) {
    const size_t hl = withMSS ? 24 : 20;
    std::vector<uint8_t> d(kIPHeader + hl + payload.size());
    tcpHeader(d, key.lport, key.rport, seq, flags & kACK ? rcvNxt : 0, hl, flags, window());
    if (withMSS) {
        uint8_t* o = d.data() + kIPHeader + 20;
        o[0] = 2;
        o[1] = 4;
        putBE16(o + 2, mss);
    }
    if (!payload.empty()) std::memcpy(d.data() + kIPHeader + hl, payload.data(), payload.size());
    sealTCP(d, key.laddr, key.raddr);
    s->output(kProtoTCP, key.laddr, key.raddr, d);
}

void tcpConn::push() {
    if (state != established) return;
    bool sent = false;
    for (;;) {
        const uint32_t off = sndNxt - sndUna;
        if (off >= queued() || off >= sndWnd) break;
        const size_t n = std::min({size_t(mss), queued() - off, size_t(sndWnd - off), kMaxPiece});
        const bool last = off + n == queued();
        sendSegment(sndNxt, last ? kPSH | kACK : kACK, {sndBuf.data() + sndHead + off, n}, false);
        sndNxt += static_cast<uint32_t>(n);
        sent = true;
    }
    if (closeReq && !finSent && sndNxt - sndUna >= queued()) {
        finSeq = sndNxt;
        sendSegment(sndNxt, kFIN | kACK, {}, false);
        sndNxt++;
        finSent = true;
        sent = true;
    }
    // Data that waits on a closed window needs the timer too, or no probe would ever ask
    // whether the window opened.
    const bool stalled = sndWnd == 0 && queued() > 0 && timer == 0;
    if ((sent && (timer == 0 || retries == 0)) || stalled) armTimer();
}

void tcpConn::segment(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                      std::span<const uint8_t> payload) {
    if (flags & kRST) return fail(tcpErr::eof);
    if (flags & kSYN) {
        if (state == synReceived && seq + 1 == rcvNxt) sendSegment(iss, kSYN | kACK, {}, true);
        return;
    }
    if (!(flags & kACK)) return;
    if (state == synReceived) {
        if (ack != iss + 1) return;
        state = established;
        sndUna = ack;
        sndWnd = wnd;
        retries = 0;
        rto = kTcpFirstRTO;
        s->timers.cancel(timer);
        timer = 0;
        // The task that serves it belongs to whoever the hook hands it to (the router, whose
        // stop waits for it), never to a thread of its own that could outlive the router.
        bool taken = false;
        try {
            taken = s->hooks.serve && s->hooks.serve(shared_from_this());
        } catch (const std::exception& e) {
            conWrite(fmt::format("  ! tunnel connection error: {}\n", e.what()));
        }
        if (!taken) {
            sendSegment(sndNxt, kRST | kACK, {}, false);
            return fail(tcpErr::eof);
        }
    }
    if (seqLT(sndUna, ack) && seqLE(ack, sndNxt)) {
        uint32_t count = ack - sndUna;
        if (finSent && ack == finSeq + 1) {
            finAcked = true;
            count--;
        }
        sndHead += std::min<size_t>(count, queued());
        compact(sndBuf, sndHead);
        sndUna = ack;
        retries = 0;
        rto = kTcpFirstRTO;
        if (sndUna == sndNxt) {
            s->timers.cancel(timer);
            timer = 0;
        } else {
            armTimer();
        }
        // A writer waiting without a deadline wakes once a worthwhile piece fits, not for
        // each acknowledged segment; one with a deadline takes whatever fits before it.
        if (wrDeadline != clock::time_point{} || kTcpSendLimit - queued() >= kWriterWake)
            writable.notify_all();
    }
    if (!seqLT(ack, sndUna)) sndWnd = wnd;

    if (!payload.empty()) {
        std::span<const uint8_t> take;
        if (seq == rcvNxt)
            take = payload;
        else if (seqLT(seq, rcvNxt) && seqLT(rcvNxt, seq + static_cast<uint32_t>(payload.size())))
            take = payload.subspan(rcvNxt - seq);
        if (!take.empty() && !finRcvd) {
            const size_t room = kTcpRecvRoom > unread() ? kTcpRecvRoom - unread() : 0;
            const size_t n = std::min(room, take.size());
            if (n > 0) {
                rcvBuf.insert(rcvBuf.end(), take.begin(), take.begin() + static_cast<ptrdiff_t>(n));
                rcvNxt += static_cast<uint32_t>(n);
                readable.notify_all();
            }
        }
    }
    // The FIN counts only once every byte before it is in: a FIN on a segment whose data
    // did not all fit must wait for the data to come again.
    const bool fin = flags & kFIN;
    if (fin && !finRcvd && seq + static_cast<uint32_t>(payload.size()) == rcvNxt) {
        rcvNxt++;
        finRcvd = true;
        readable.notify_all();
        sendSegment(sndNxt, kACK, {}, false);
    } else if (!payload.empty() || (fin && finRcvd)) {
        sendSegment(sndNxt, kACK, {}, false);
    }
    push();
    if (finRcvd && finSent && finAcked) finish();
}

void tcpConn::armTimer() {
    s->timers.cancel(timer);
    // A timer that fired while this one was being set must not count as this one.
    const uint64_t gen = ++timerGen;
    timer = s->timers.schedule(clock::now() + rto, [w = weak_from_this(), gen] {
        if (auto c = w.lock()) c->onTimer(gen);
    });
}

void tcpConn::onTimer(uint64_t gen) {
    std::lock_guard<std::mutex> l(mu);
    if (gen != timerGen || state == closedState) return;
    timer = 0;
    const bool outstanding = sndNxt != sndUna || state == synReceived || (finSent && !finAcked) ||
                             (sndWnd == 0 && queued() > 0);
    if (!outstanding) return;
    if (++retries > kTcpRetries) return fail(tcpErr::timedOut);
    rto = std::min<clock::duration>(2 * rto, kTcpMaxRTO);
    if (state == synReceived) {
        sendSegment(iss, kSYN | kACK, {}, true);
    } else {
        sndNxt = sndUna;
        // Going back past an unacknowledged FIN means sending it again after the data, even
        // when data is still queued before it.
        if (finSent && !finAcked) finSent = false;
        if (sndWnd == 0 && queued() > 0)
            sendSegment(sndNxt, kACK, {sndBuf.data() + sndHead, 1}, false);
        else
            push();
    }
    armTimer();
}

void tcpConn::fail(tcpErr e) {
    if (err == tcpErr::none) err = e;
    finish();
}

void tcpConn::finish() {
    if (state == closedState) return;
    state = closedState;
    s->timers.cancel(timer);
    timer = 0;
    timerGen++;
    wakeAll();
    s->timers.schedule(clock::now() + kTcpRemoval,
                       [ws = std::weak_ptr<userStack>(s), wc = weak_from_this(), k = key] {
                           std::shared_ptr<userStack> st = ws.lock();
                           if (!st) return;
                           tcpConnP gone;
                           {
                               std::lock_guard<std::mutex> l(st->mu);
                               auto it = st->conns.find(k);
                               if (it == st->conns.end() || it->second != wc.lock()) return;
                               gone = std::move(it->second);
                               st->conns.erase(it);
                           }
                       });
}

void tcpConn::abort(tcpErr e) {
    std::lock_guard<std::mutex> l(mu);
    if (state == closedState) return;
    sendSegment(sndNxt, kRST | kACK, {}, false);
    // A peer that missed our last segments expects sndUna: Linux takes a reset only at the
    // exact sequence it expects and answers any other with a challenge ACK, which nobody
    // would be left to answer once this side is gone. One of the two resets lands; the
    // other falls outside the peer's window or draws an ACK that goes nowhere.
    if (sndUna != sndNxt) sendSegment(sndUna, kRST | kACK, {}, false);
    fail(e);
}

bool tcpConn::failed() {
    std::lock_guard<std::mutex> l(mu);
    return err != tcpErr::none;
}

void tcpConn::wakeAll() {
    readable.notify_all();
    writable.notify_all();
}

bool tcpConn::waitUntil(std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                        clock::time_point deadline) {
    if (deadline == clock::time_point{}) {
        cv.wait(l);
        return true;
    }
    if (clock::now() >= deadline) return false;
    cv.wait_until(l, deadline);
    return clock::now() < deadline;
}

size_t tcpConn::Read(uint8_t* buf, size_t n, tcpErr& e) {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
        if (unread() > 0) {
            const uint16_t before = window();
            const size_t k = std::min(n, unread());
            std::memcpy(buf, rcvBuf.data() + rcvHead, k);
            rcvHead += k;
            compact(rcvBuf, rcvHead);
            if (state != closedState && before < mss && window() >= mss)
                sendSegment(sndNxt, kACK, {}, false);
            e = tcpErr::none;
            return k;
        }
        if (finRcvd || state == closedState) {
            e = err != tcpErr::none && err != tcpErr::eof ? err : tcpErr::eof;
            return 0;
        }
        if (!waitUntil(l, readable, rdDeadline)) {
            e = tcpErr::deadline;
            return 0;
        }
    }
}

size_t tcpConn::Write(const uint8_t* data, size_t n, tcpErr& e) {
    std::unique_lock<std::mutex> l(mu);
    size_t done = 0;
    while (done < n) {
        if (state == closedState || closeReq) {
            e = err != tcpErr::none ? err : tcpErr::closed;
            return done;
        }
        if (queued() >= kTcpSendLimit) {
            if (!waitUntil(l, writable, wrDeadline)) {
                e = tcpErr::deadline;
                return done;
            }
            continue;
        }
        const size_t k = std::min(kTcpSendLimit - queued(), n - done);
        sndBuf.insert(sndBuf.end(), data + done, data + done + k);
        done += k;
        push();
    }
    e = tcpErr::none;
    return n;
}

void tcpConn::Close() {
    std::lock_guard<std::mutex> l(mu);
    if (state == closedState || closeReq) return;
    closeReq = true;
    push();
    wakeAll();
    s->timers.schedule(clock::now() + kTcpForcedClose, [w = weak_from_this()] {
        if (auto c = w.lock()) {
            std::lock_guard<std::mutex> l(c->mu);
            c->finish();
        }
    });
}

void tcpConn::SetDeadline(clock::time_point t) {
    std::lock_guard<std::mutex> l(mu);
    rdDeadline = wrDeadline = t;
    wakeAll();
}

void tcpConn::SetReadDeadline(clock::time_point t) {
    std::lock_guard<std::mutex> l(mu);
    rdDeadline = t;
    wakeAll();
}

void tcpConn::SetWriteDeadline(clock::time_point t) {
    std::lock_guard<std::mutex> l(mu);
    wrDeadline = t;
    wakeAll();
}

}  // namespace nelvar
