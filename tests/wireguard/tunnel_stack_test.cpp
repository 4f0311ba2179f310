// The tunnel's IPv4 and TCP end host against hand-made datagrams from a peer: what it answers,
// what it keeps quiet about, and its connections' buffers, timers and closes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "wireguard/ipstack.h"
#include "wireguard/tunnel_services.h"
#include "wireguard/wire.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

// Plays the remote peer of a user-space IPv4 and TCP stack. Seg builds a segment with a valid
// checksum, the fixture feeds it to the stack's input, and the send hook copies each outgoing
// datagram into a queue that next() reads back as Out. Established connections arrive through the
// serve hook, and conn() hands them to the test, which then uses Read, Write and Close as a
// service would. The hooks may run on other threads, so the queue and the served list share one
// mutex and condition variable. Sequence numbers are checked exactly, counting one for a SYN and
// one for a FIN.
constexpr uint32_t kMe = 0x0a630001;    // 10.99.0.1
constexpr uint32_t kPeer = 0x0a630002;  // 10.99.0.2
constexpr uint16_t kPort = 8728, kPeerPort = 40000;
// Bit values of the flags byte in the TCP header, combined with |.
constexpr uint8_t FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16;

// An IPv4 datagram around a payload, with optional header options.
std::vector<uint8_t> ipv4(uint8_t proto, uint32_t src, uint32_t dst,
                          const std::vector<uint8_t>& payload, size_t optWords = 0,
                          uint16_t frag = 0) {
    const size_t hl = 20 + 4 * optWords;
    std::vector<uint8_t> d(hl + payload.size());
    // Version 4 in the upper half, the header length in 32-bit words in the lower: 20 bytes give
    // 0x45, one option word gives 0x46.
    d[0] = static_cast<uint8_t>(0x40 | hl / 4);
    putBE16(&d[2], static_cast<uint16_t>(d.size()));
    // The raw flags and offset field: 0x2000 means more fragments follow, 0x0001 an offset of one
    // 8-byte unit.
    putBE16(&d[6], frag);
    d[8] = 64;
    d[9] = proto;
    putBE32(&d[12], src);
    putBE32(&d[16], dst);
    for (size_t i = 20; i < hl; i++) d[i] = 1;  // no-operation options
    std::memcpy(d.data() + hl, payload.data(), payload.size());
    return d;
}

// A segment from the peer, built up field by field.
struct Seg {
    // Untouched, the fields make a plain SYN with sequence number 1000 and the largest window.
    uint16_t sport_ = kPeerPort, dport_ = kPort;
    uint32_t seq_ = 1000, ack_ = 0;
    uint8_t flags_ = SYN;
    uint16_t wnd_ = 65535;
    std::vector<uint8_t> opts_, data_;
    bool badSum_ = false;
    uint32_t dst_ = kMe;

    // Each setter returns the object itself, so calls chain on a temporary up to build().
    Seg& sport(uint16_t v) { return sport_ = v, *this; }
    Seg& seq(uint32_t v) { return seq_ = v, *this; }
    Seg& ack(uint32_t v) { return ack_ = v, *this; }
    Seg& flags(uint8_t v) { return flags_ = v, *this; }
    Seg& wnd(uint16_t v) { return wnd_ = v, *this; }
    Seg& opts(std::vector<uint8_t> v) { return opts_ = std::move(v), *this; }
    Seg& data(std::vector<uint8_t> v) { return data_ = std::move(v), *this; }
    Seg& badSum() { return badSum_ = true, *this; }

    std::vector<uint8_t> build() const {
        std::vector<uint8_t> t(20 + opts_.size() + data_.size());
        putBE16(&t[0], sport_);
        putBE16(&t[2], dport_);
        putBE32(&t[4], seq_);
        putBE32(&t[8], ack_);
        // The header length in words sits in the upper four bits: 24 bytes give 6, stored as 0x60.
        // Options must therefore come padded to a multiple of four.
        t[12] = static_cast<uint8_t>((20 + opts_.size()) / 4 << 4);
        t[13] = flags_;
        putBE16(&t[14], wnd_);
        std::copy(opts_.begin(), opts_.end(), t.begin() + 20);
        std::copy(data_.begin(), data_.end(), t.begin() + 20 + static_cast<long>(opts_.size()));
        // Computed last, over the finished segment while its checksum field is still zero; a later
        // change to any byte would spoil it.
        putBE16(&t[16], tcpChecksum(kPeer, dst_, t));
        if (badSum_) t[16] ^= 1;
        return ipv4(6, kPeer, dst_, t);
    }
};

// What the stack sent, read back.
struct Out {
    std::vector<uint8_t> raw;
    uint8_t proto() const { return raw[9]; }
    uint16_t id() const { return getBE16(&raw[4]); }
    // Fixed at 20 because the stack sends its IP headers without options.
    const uint8_t* t() const { return raw.data() + 20; }
    uint32_t seq() const { return getBE32(t() + 4); }
    uint32_t ack() const { return getBE32(t() + 8); }
    uint8_t flags() const { return t()[13]; }
    uint16_t wnd() const { return getBE16(t() + 14); }
    size_t hl() const { return size_t(t()[12] >> 4) * 4; }
    size_t len() const { return raw.size() - 20 - hl(); }
    // Found only when the MSS option is the sole option word, as in the stack's SYN+ACK; otherwise
    // -1.
    int mss() const { return hl() == 24 && t()[20] == 2 ? getBE16(t() + 22) : -1; }
};

// mu guards sent and served, which the hooks fill and the helpers empty or read. It is separate
// from the stack's own st->mu and a connection's c->mu.
struct StackTest : ::testing::Test {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Out> sent;
    std::vector<tcpConnP> served;
    bool accept = true;
    bool take = true;  // whoever serves connections still takes them
    std::shared_ptr<userStack> st;

    void SetUp() override {
        stackHooks h;
        h.send = [this](std::span<const uint8_t> d) {
            std::lock_guard<std::mutex> l(mu);
            // Copied, because the span only views the stack's bytes.
            sent.push_back({{d.begin(), d.end()}});
            cv.notify_all();
        };
        h.accepts = [this](uint16_t, uint32_t) { return accept; };
        h.serve = [this](const tcpConnP& c) {
            std::lock_guard<std::mutex> l(mu);
            if (!take) return false;
            served.push_back(c);
            cv.notify_all();
            return true;
        };
        st = std::make_shared<userStack>(std::move(h), 1420);
        CIDR a;
        ASSERT_FALSE(parseCIDRish("10.99.0.1/24", a));
        st->setAddrs({a}, 1420);
    }
    void TearDown() override {
        // Closing sends resets through the send hook, which locks mu, so mu may be taken only
        // afterwards.
        st->close();
        std::lock_guard<std::mutex> l(mu);
        served.clear();
    }

    void in(const std::vector<uint8_t>& d) { st->input(d); }
    // Takes the oldest datagram out of the queue, or gives nullopt when none comes in time.
    // Leftovers of an earlier step are returned first, hence the drain() calls in the tests.
    std::optional<Out> next(std::chrono::milliseconds wait = 3000ms) {
        std::unique_lock<std::mutex> l(mu);
        if (!cv.wait_for(l, wait, [&] { return !sent.empty(); })) return std::nullopt;
        Out o = std::move(sent.front());
        sent.pop_front();
        return o;
    }
    // A datagram that breaks the silence is consumed by the check.
    bool quiet(std::chrono::milliseconds wait = 200ms) { return !next(wait); }
    void drain() {
        std::lock_guard<std::mutex> l(mu);
        sent.clear();
    }

    // A connection through its handshake; the answer is its SYN+ACK.
    Out open(uint16_t sport = kPeerPort, uint16_t wnd = 65535) {
        // The next datagram must be the SYN+ACK, so the queue has to be empty before. Afterwards
        // the peer's next byte is number 1001 and the stack's is the answer's seq() + 1.
        in(Seg().sport(sport).seq(1000).flags(SYN).wnd(wnd).build());
        auto sa = next();
        EXPECT_TRUE(sa && sa->flags() == (SYN | ACK));
        in(Seg().sport(sport).seq(1001).ack(sa->seq() + 1).flags(ACK).wnd(wnd).build());
        return *sa;
    }
    // Connections are numbered in the order they were served. Serving may come a little after the
    // last handshake segment, so this waits, and gives null if nothing arrives.
    tcpConnP conn(size_t i = 0, std::chrono::milliseconds wait = 3000ms) {
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, wait, [&] { return served.size() > i; });
        return served.size() > i ? served[i] : nullptr;
    }
};

TEST(InetSum, MatchesTheSumOfSixteenBitWordsAtEveryLengthAndStart) {
    std::vector<uint8_t> d(80);
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(0xf7 - i * 13);
    // Four starting offsets and all lengths that fit, zero and odd ones included, cover the
    // alignments a sum over wider words has to handle.
    for (size_t at = 0; at < 4; at++) {
        for (size_t n = 0; at + n <= d.size(); n++) {
            uint64_t ref = 0x1fffe;  // a carried-in sum, as the pseudo-header gives
            // Big-endian words one at a time; a last odd byte counts as the high half, as if a
            // zero followed it.
            for (size_t i = 0; i < n; i += 2)
                ref += uint32_t(d[at + i]) << 8 | (i + 1 < n ? d[at + i + 1] : 0);
            const std::span<const uint8_t> piece(d.data() + at, n);
            // Compared after folding, since two sums may differ in their carries and still stand
            // for the same checksum.
            EXPECT_EQ(inetFold(inetSum(piece, 0x1fffe)), inetFold(static_cast<uint32_t>(ref)))
                << "length " << n << " from " << at;
        }
    }
    // All ones and all zeros keep their distinct folds.
    std::vector<uint8_t> ones(37, 0xff), zeros(37, 0);
    // 18 words of 0xffff and a final 0xff00 fold to 0xff00, whose complement is 0x00ff.
    EXPECT_EQ(inetFold(inetSum(ones)), 0x00ff);
    EXPECT_EQ(inetFold(inetSum(zeros)), 0xffff);
}

TEST_F(StackTest, AWriterBlockedOnAFullBufferGoesOnAsAcknowledgementsFreeRoom) {
    Out sa = open();
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    // More than twice the send buffer, so Write cannot finish before acknowledgements free room.
    std::vector<uint8_t> data(2 * kTcpSendLimit + 12345);
    // The i / 977 term shifts the pattern, so a chunk misplaced by a multiple of 256 bytes also
    // shows.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + i / 977);
    std::atomic<size_t> wrote{0};
    // Write blocks, so it needs its own thread while this one acknowledges. The Close after it
    // produces the FIN that ends the loop below.
    std::thread writer([&] {
        tcpErr e;
        wrote = c->Write(data.data(), data.size(), e);
        c->Close();
    });
    // Each segment is acknowledged on its own, so room comes back a little at a time.
    std::vector<uint8_t> got;
    const uint32_t base = sa.seq() + 1;
    for (;;) {
        auto o = next();
        ASSERT_TRUE(o) << "stalled after " << got.size();
        if (o->flags() & FIN) break;
        // Anything but the next expected byte, such as a retransmission, is passed over. The
        // unsigned subtraction stays right when sequence numbers wrap.
        if (o->seq() - base != got.size()) continue;
        got.insert(got.end(), o->t() + o->hl(), o->t() + o->hl() + o->len());
        {
            std::lock_guard<std::mutex> l(c->mu);
            EXPECT_LE(c->queued(), kTcpSendLimit);
        }
        in(Seg().seq(1001).ack(base + static_cast<uint32_t>(got.size())).flags(ACK).build());
    }
    writer.join();
    EXPECT_EQ(wrote.load(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_F(StackTest, PingIsAnsweredOnlyOnTheInterfacesOwnAddress) {
    std::vector<uint8_t> echo = {8, 0, 0xde, 0xad, 0x12, 0x34, 0x00, 0x07, 'h', 'e', 'l', 'l', 'o'};
    in(ipv4(1, kPeer, kMe, echo, 1));  // IP options are skipped
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw[0], 0x45);  // the options are not copied
    EXPECT_EQ(r->raw[8], 64);
    // Only the don't-fragment bit is set, with offset 0.
    EXPECT_EQ(getBE16(&r->raw[6]), 0x4000);
    EXPECT_EQ(r->id(), 1);
    EXPECT_EQ(getBE32(&r->raw[12]), kMe);
    EXPECT_EQ(getBE32(&r->raw[16]), kPeer);
    // A header summed together with its own correct checksum folds to 0.
    EXPECT_EQ(inetFold(inetSum({r->raw.data(), 20})), 0);
    std::vector<uint8_t> icmp(r->raw.begin() + 20, r->raw.end());
    EXPECT_EQ(icmp[0], 0);
    EXPECT_EQ(inetFold(inetSum(icmp)), 0);
    // With the request's type and checksum put back, the identifier, sequence number and payload
    // must match byte for byte.
    icmp[0] = 8;
    icmp[2] = 0xde;
    icmp[3] = 0xad;
    EXPECT_EQ(icmp, echo);

    // Another address of the subnet, fragments, UDP, an echo reply, a short message: nothing.
    in(ipv4(1, kPeer, 0x0a630007, echo));
    in(ipv4(1, kPeer, kMe, echo, 0, 0x2000));
    in(ipv4(1, kPeer, kMe, echo, 0, 0x0001));
    in(ipv4(17, kPeer, kMe, {0, 53, 0, 53, 0, 9, 0, 0, 'x'}));
    in(ipv4(1, kPeer, kMe, {0, 0, 0, 0, 0, 0, 0, 0}));
    // Seven bytes, one short of an ICMP echo header.
    in(ipv4(1, kPeer, kMe, {8, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(quiet());

    // The identification counts across ICMP and TCP and wraps to 0.
    Seg ack = Seg().flags(ACK).ack(5);
    in(ack.build());
    EXPECT_EQ(next()->id(), 2);
    // The counter is raised before use: 65534 makes the next datagram 65535, and the one after
    // wraps to 0.
    st->ipID = 65534;
    in(ack.build());
    EXPECT_EQ(next()->id(), 65535);
    in(ack.build());
    EXPECT_EQ(next()->id(), 0);
}

// A segment with ACK gets a bare RST placed at the number it acknowledged. Without ACK the reset
// starts at 0 and acknowledges everything the segment took up: sequence 7, three data bytes and
// the FIN make 11.
TEST_F(StackTest, SegmentsWithoutConnectionGetTheResetsTheyCallFor) {
    struct Case {
        const char* what;
        Seg seg;
        bool answered;
        uint8_t flags;
        uint32_t seq, ack;
    };
    const std::vector<Case> cases = {
        {"ACK without connection", Seg().seq(7).ack(123456).flags(ACK), true, RST, 123456, 0},
        {"data with ACK", Seg().seq(7).ack(9).flags(PSH | ACK).data({1, 2}), true, RST, 9, 0},
        {"FIN without ACK", Seg().seq(7).flags(FIN).data({1, 2, 3}), true, RST | ACK, 0, 11},
        {"SYN+ACK", Seg().seq(7).ack(50).flags(SYN | ACK), true, RST, 50, 0},
        {"RST", Seg().seq(7).flags(RST), false, 0, 0, 0},
        {"bad checksum", Seg().seq(7).flags(SYN).badSum(), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        in(c.seg.build());
        // The short wait serves the cases where silence is expected and has to be waited out.
        auto r = next(c.answered ? 3000ms : 200ms);
        ASSERT_EQ(r.has_value(), c.answered) << c.what;
        if (!r) continue;
        EXPECT_EQ(r->flags(), c.flags) << c.what;
        EXPECT_EQ(r->seq(), c.seq) << c.what;
        EXPECT_EQ(r->ack(), c.ack) << c.what;
        EXPECT_EQ(r->wnd(), 0) << c.what;
        EXPECT_EQ(getBE16(r->t()), kPort) << c.what;
        EXPECT_EQ(getBE16(r->t() + 2), kPeerPort) << c.what;
        EXPECT_EQ(tcpChecksum(kMe, kPeer, {r->raw.data() + 20, r->raw.size() - 20}), 0);
    }
    // A SYN the accepts hook refuses is answered like a segment without ACK: 4000 plus one for the
    // SYN.
    accept = false;
    in(Seg().seq(4000).flags(SYN).build());
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags(), RST | ACK);
    EXPECT_EQ(r->ack(), 4001u);
}

TEST_F(StackTest, AConnectionNobodyCanServeAnyMoreIsReset) {
    // The router stops between the request and the handshake's end: no task may start.
    take = false;
    Out sa = open();
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags(), RST | ACK);
    // The handshake is complete, so the reset stands just after the stack's SYN.
    EXPECT_EQ(r->seq(), sa.seq() + 1);
    EXPECT_TRUE(conn(0, 300ms) == nullptr);
}

// The stack's SYN+ACK shows the size it settled on: the peer's offer, capped at the MTU less 40
// bytes of headers, or 536 without a usable offer.
TEST_F(StackTest, TheSegmentSizeComesFromTheSynWithinTheMTU) {
    struct Case {
        std::vector<uint8_t> opts;
        int mss;
    };
    const std::vector<Case> cases = {
        {{}, 536},
        {{2, 4, 0x05, 0xb4}, 1380},       // 1460 through MTU 1420
        {{1, 1, 2, 4, 0x02, 0x00}, 512},  // after no-operations (padded below)
        {{2, 4, 0, 0}, 536},              // 0 keeps the default
        {{8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0x01, 0x00}, 256},
        {{0, 0, 2, 4, 0x01, 0x00}, 536},  // the end-of-list option ends the scan
        {{3, 1, 2, 4, 0x01, 0x00}, 536},  // a length below 2 ends it
    };
    // A new port for each case, since a SYN on the same one would count as a repeat.
    uint16_t port = 41000;
    // A copy, because the options are padded to whole words before they are sent.
    for (Case c : cases) {
        while (c.opts.size() % 4) c.opts.push_back(0);
        in(Seg().sport(port++).flags(SYN).opts(c.opts).build());
        auto r = next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->flags(), SYN | ACK);
        EXPECT_EQ(r->ack(), 1001u);
        EXPECT_EQ(r->mss(), c.mss);
    }
}

TEST_F(StackTest, HandshakeRetransmissionAndRepeatedSyn) {
    in(Seg().flags(SYN).build());
    auto sa = next();
    ASSERT_TRUE(sa);
    in(Seg().flags(SYN).build());  // the peer repeats its SYN
    auto again = next();
    ASSERT_TRUE(again);
    // The same number shows that the repeated SYN met the existing half-open connection and did
    // not start another.
    EXPECT_EQ(again->seq(), sa->seq());
    EXPECT_EQ(again->flags(), SYN | ACK);
    auto timed = next(5000ms);  // and the timer sends it once more after a second
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->flags(), SYN | ACK);
    // A wrong acknowledgement leaves it half-open; the right one establishes it.
    in(Seg().seq(1001).ack(sa->seq() + 5).flags(ACK).build());
    // Acknowledging a number the stack has not sent must not get the connection served.
    EXPECT_FALSE(conn(0, 200ms));
    in(Seg().seq(1001).ack(sa->seq() + 1).flags(ACK).build());
    EXPECT_TRUE(conn());
}

TEST_F(StackTest, TheReceiveWindowFollowsTheUnreadBytes) {
    Out sa = open();
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    uint32_t seq = 1001;
    // Sends n bytes at seq and returns the single ACK they draw. The caller moves seq on, because
    // the stack may take fewer than n.
    auto feed = [&](size_t n) {
        std::vector<uint8_t> data(n, 'x');
        in(Seg().seq(seq).ack(sa.seq() + 1).flags(ACK).data(data).build());
        auto a = next();
        EXPECT_TRUE(a && a->flags() == ACK);
        return a ? *a : Out{};
    };
    // 262144 - 65535 unread still shows the full window; one byte more shows one less.
    size_t unread = 0;
    while (unread + 1000 <= kTcpRecvRoom - 65535) {
        Out a = feed(1000);
        seq += 1000;
        unread += 1000;
        EXPECT_EQ(a.wnd(), 65535);
    }
    // 262144 - 65535 is 196609; the loop stops at 196000, which leaves 609.
    const size_t rest = kTcpRecvRoom - 65535 - unread;
    EXPECT_EQ(feed(rest).wnd(), 65535);
    seq += static_cast<uint32_t>(rest);
    EXPECT_EQ(feed(1).wnd(), 65534);
    seq += 1;
    // 196610 bytes are unread, so 65534 of the 70000 fit and the acknowledgement moves by just
    // that many.
    Out a = feed(70000);  // more than the room: the rest is dropped
    EXPECT_EQ(a.wnd(), 0);
    EXPECT_EQ(a.ack(), seq + 65534);
    seq += 65534;
    a = feed(100);  // no room: nothing taken, still acknowledged
    EXPECT_EQ(a.ack(), seq);
    // Reading opens the window: one update once it reaches a segment's size again.
    std::vector<uint8_t> buf(1000);
    tcpErr e;
    // The SYN carried no MSS option, so a segment is 536 bytes: 535 freed bytes stay unannounced,
    // and the next one sends the update.
    EXPECT_EQ(c->Read(buf.data(), 535, e), 535u);
    EXPECT_TRUE(quiet(100ms));
    EXPECT_EQ(c->Read(buf.data(), 1, e), 1u);
    auto upd = next();
    ASSERT_TRUE(upd);
    EXPECT_EQ(upd->wnd(), 536);
    // The peer already knows of an open window, so more room brings no second update.
    EXPECT_EQ(c->Read(buf.data(), 1000, e), 1000u);
    EXPECT_TRUE(quiet(100ms));
}

TEST_F(StackTest, AFinWaitsForTheDataBeforeIt) {
    Out sa = open();
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    std::vector<uint8_t> big(kTcpRecvRoom + 10, 'y');
    // The data does not all fit: the FIN on it must not end the stream early.
    in(Seg().seq(1001).ack(sa.seq() + 1).flags(FIN | ACK).data(big).build());
    Out a = *next();
    // Only the bytes that fitted are acknowledged; one more would mean that the FIN had been taken
    // too.
    EXPECT_EQ(a.ack(), 1001 + kTcpRecvRoom);
    std::vector<uint8_t> buf(kTcpRecvRoom);
    tcpErr e;
    size_t got = 0;
    while (got < kTcpRecvRoom) got += c->Read(buf.data(), buf.size(), e);
    // Throws away the window updates that the reads caused.
    drain();
    // The peer sends the rest again with its FIN; then the end of the stream.
    in(Seg()
           .seq(static_cast<uint32_t>(1001 + kTcpRecvRoom))
           .ack(sa.seq() + 1)
           .flags(FIN | ACK)
           .data(std::vector<uint8_t>(10, 'y'))
           .build());
    // Ten bytes of data and one for the FIN.
    EXPECT_EQ(next()->ack(), 1001 + kTcpRecvRoom + 11);
    EXPECT_EQ(c->Read(buf.data(), buf.size(), e), 10u);
    EXPECT_EQ(c->Read(buf.data(), buf.size(), e), 0u);
    EXPECT_EQ(e, tcpErr::eof);
    // Both an orderly end and a reset give eof to a reader; failed() tells them apart.
    EXPECT_FALSE(c->failed());
}

TEST_F(StackTest, CloseSendsTheFinAfterTheLastQueuedByte) {
    // With a window of 8000 the 100000 bytes cannot go at once, so most are still queued when
    // Close is called.
    Out sa = open(kPeerPort, 8000);
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    tcpErr e;
    EXPECT_EQ(c->Write(data.data(), data.size(), e), data.size());
    c->Close();
    std::vector<uint8_t> got;
    uint32_t base = sa.seq() + 1, finSeq = 0;
    while (!finSeq) {
        auto o = next();
        ASSERT_TRUE(o) << "stalled after " << got.size();
        if (o->flags() & FIN) {
            EXPECT_EQ(o->len(), 0u);
            finSeq = o->seq();
            break;
        }
        ASSERT_LE(o->len(), 536u);
        if (o->seq() - base != got.size()) continue;  // a retransmission
        got.insert(got.end(), o->t() + o->hl(), o->t() + o->hl() + o->len());
        // PSH marks just the segment that empties the queue.
        EXPECT_EQ(bool(o->flags() & PSH), got.size() == data.size());
        in(Seg()
               .seq(1001)
               .ack(base + static_cast<uint32_t>(got.size()))
               .flags(ACK)
               .wnd(8000)
               .build());
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(finSeq, base + data.size());
    // After Close the sending side refuses new data with closed, while Read goes on.
    EXPECT_EQ(c->Write(data.data(), 1, e), 0u);
    EXPECT_EQ(e, tcpErr::closed);
    // Reading goes on after Close until the peer's FIN, which with ours acknowledged ends it.
    in(Seg().seq(1001).ack(finSeq + 1).flags(FIN | ACK).data({'b', 'y', 'e'}).build());
    std::vector<uint8_t> buf(10);
    EXPECT_EQ(c->Read(buf.data(), buf.size(), e), 3u);
    EXPECT_EQ(c->Read(buf.data(), buf.size(), e), 0u);
    EXPECT_EQ(e, tcpErr::eof);
    EXPECT_FALSE(c->failed());
    std::lock_guard<std::mutex> l(c->mu);
    // Both FINs are acknowledged by now, which is what lets the connection reach its final state.
    EXPECT_EQ(c->state, tcpConn::closedState);
}

TEST_F(StackTest, ALostFinIsSentAgainAfterTheDataBeforeIt) {
    Out sa = open();
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    tcpErr e;
    const uint8_t msg[] = "last words";
    EXPECT_EQ(c->Write(msg, 10, e), 10u);
    c->Close();
    // Data and FIN come as two datagrams, and neither is acknowledged.
    auto data = next();
    auto fin = next();
    ASSERT_TRUE(data && fin);
    EXPECT_EQ(data->len(), 10u);
    EXPECT_EQ(fin->flags(), FIN | ACK);
    // Nothing is acknowledged: the timer goes back to the data, and the FIN follows it again.
    auto again = next(5000ms);
    auto finAgain = next(5000ms);
    ASSERT_TRUE(again && finAgain);
    EXPECT_EQ(again->seq(), sa.seq() + 1);
    EXPECT_EQ(again->len(), 10u);
    EXPECT_EQ(finAgain->flags(), FIN | ACK);
    // One for the SYN and ten data bytes put the FIN at 11, the same place as the first time.
    EXPECT_EQ(finAgain->seq(), sa.seq() + 11);
}

TEST_F(StackTest, AClosedWindowGetsOneByteProbes) {
    Out sa = open(kPeerPort, 0);
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    tcpErr e;
    const uint8_t msg[] = "probe me";
    EXPECT_EQ(c->Write(msg, 8, e), 8u);
    // The probe byte stays unacknowledged, so the second probe repeats it at the same sequence
    // number.
    for (int i = 0; i < 2; i++) {
        auto p = next(5000ms);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->seq(), sa.seq() + 1);
        EXPECT_EQ(p->len(), 1u);
        EXPECT_EQ(p->t()[p->hl()], 'p');
    }
    // The window opens: everything goes.
    in(Seg().seq(1001).ack(sa.seq() + 1).flags(ACK).wnd(1000).build());
    // The acknowledgement did not cover the probe byte, so all eight go out from the first.
    auto all = next();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->len(), 8u);
    EXPECT_EQ(all->flags(), PSH | ACK);
}

TEST_F(StackTest, DeadlinesThatHavePassed) {
    Out sa = open(kPeerPort, 0);
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    const auto past = std::chrono::steady_clock::now() - 1s;
    c->SetDeadline(past);
    std::vector<uint8_t> buf(16);
    tcpErr e;
    // Nothing is buffered, so a passed deadline returns at once instead of blocking.
    EXPECT_EQ(c->Read(buf.data(), buf.size(), e), 0u);
    EXPECT_EQ(e, tcpErr::deadline);
    EXPECT_STREQ(tcpErrText(e), "i/o timeout");
    in(Seg().seq(1001).ack(sa.seq() + 1).flags(ACK).wnd(0).data({'h', 'i'}).build());
    EXPECT_EQ(c->Read(buf.data(), buf.size(), e), 2u);  // buffered data still comes
    EXPECT_EQ(e, tcpErr::none);
    // The peer's window is shut: the send buffer fills and a passed deadline stops Write.
    std::vector<uint8_t> lot(kTcpSendLimit + 100);
    // Write reports the part it could queue before the deadline stopped it, so a count above zero
    // can come together with an error.
    EXPECT_EQ(c->Write(lot.data(), lot.size(), e), kTcpSendLimit);
    EXPECT_EQ(e, tcpErr::deadline);
    // A deadline in the future wakes a blocked Read.
    c->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->Read(buf.data(), buf.size(), e), 0u);
    EXPECT_EQ(e, tcpErr::deadline);
    // The bound lies below the 200 ms deadline to leave some slack, yet shows that Read really
    // waited.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
}

TEST_F(StackTest, AResetOrTheStacksCloseEndsReadersAndWriters) {
    Out sa = open();
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    std::thread reader([&] {
        std::vector<uint8_t> buf(16);
        tcpErr e;
        EXPECT_EQ(c->Read(buf.data(), buf.size(), e), 0u);
        EXPECT_EQ(e, tcpErr::eof);
    });
    // The reset carries exactly the next number the stack expects from the peer.
    in(Seg().seq(1001).flags(RST).build());
    reader.join();
    EXPECT_TRUE(c->failed());
    // A second connection: close of the stack resets it.
    drain();
    // Another source port makes a separate connection, which is served second and so has index 1.
    Out sb = open(kPeerPort + 1);
    tcpConnP d = conn(1);
    ASSERT_TRUE(d);
    drain();
    st->close();
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags(), RST | ACK);
    EXPECT_EQ(r->seq(), sb.seq() + 1);
    EXPECT_EQ(r->ack(), 1001u);
    tcpErr e;
    uint8_t b;
    EXPECT_EQ(d->Read(&b, 1, e), 0u);
    EXPECT_EQ(d->Write(&b, 1, e), 0u);
    // Here the connection was ended from outside, so Write gives eof; closed is what follows the
    // caller's own Close.
    EXPECT_EQ(e, tcpErr::eof);
    // A closed stack takes nothing more.
    in(Seg().sport(50000).flags(SYN).build());
    EXPECT_TRUE(quiet());
}

// Under load a segment can be lost just before the interface goes: the peer then waits at
// the first unacknowledged byte and takes a reset only there.
TEST_F(StackTest, AResetAlsoReachesAPeerThatMissedTheLastSegment) {
    Out sa = open();
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    drain();
    tcpErr e;
    const std::vector<uint8_t> data(100, 'x');
    ASSERT_EQ(c->Write(data.data(), data.size(), e), data.size());
    // Taken from the queue but left unacknowledged, as if it had been lost on the way.
    auto lost = next();
    ASSERT_TRUE(lost);
    ASSERT_EQ(lost->len(), data.size());
    st->close();
    std::vector<uint32_t> resets;
    // Reads on until half a second passes in silence, so that every reset is collected.
    while (auto r = next(500ms)) {
        if (r->flags() & RST) resets.push_back(r->seq());
    }
    const uint32_t una = sa.seq() + 1;
    std::sort(resets.begin(), resets.end());
    // One reset at the first unacknowledged byte and one after the last byte sent: whether or not
    // the peer got the 100 bytes, one of them matches what it expects. They are sorted because
    // their order does not matter.
    EXPECT_EQ(resets, (std::vector<uint32_t>{una, una + 100}));
}

TEST_F(StackTest, ASynOnTheSameKeyWaitsUntilTheOldEntryIsGone) {
    Out sa = open();
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    in(Seg().seq(1001).flags(RST).build());
    drain();
    in(Seg().seq(9000).flags(SYN).build());  // ignored while the closed entry stays
    EXPECT_TRUE(quiet(300ms));
    // Waits up to 10 s for the table to empty. The sleep comes before the lock, so the stack can
    // take st->mu in the meantime.
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> l(st->mu);
        if (st->conns.empty()) break;
    }
    in(Seg().seq(9000).flags(SYN).build());
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags(), SYN | ACK);
    EXPECT_EQ(r->ack(), 9001u);
}

TEST_F(StackTest, HalfOpenConnectionsAreCapped) {
    // No SYN gets its final ACK, so these connections stay half-open and fill the table.
    for (size_t i = 0; i < kTcpMaxConns; i++)
        in(Seg().sport(static_cast<uint16_t>(10000 + i)).flags(SYN).build());
    size_t synAcks = 0;
    while (auto o = next(500ms)) {
        if (o->flags() == (SYN | ACK)) synAcks++;
        if (synAcks == kTcpMaxConns) break;
    }
    EXPECT_EQ(synAcks, kTcpMaxConns);
    drain();
    // Port 9999 lies just below the range used above, so this is a new connection and not a
    // repeated SYN.
    in(Seg().sport(9999).seq(5).flags(SYN).build());
    std::optional<Out> r;
    while ((r = next()) && r->flags() == (SYN | ACK)) {
    }  // retransmissions of the others may come first
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags(), RST | ACK);
    EXPECT_EQ(r->ack(), 6u);
}

TEST_F(StackTest, ThePumpCarriesBothDirectionsAndTheirHalfCloses) {
    Out sa = open();
    tcpConnP c = conn();
    ASSERT_TRUE(c);
    int sv[2];
    // One end goes to the pump, the other plays the local service.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tunnelPump(c, sv[0]);
    const int svc = sv[1];
    timeval limit{5, 0};  // a pump that fails shows as a failed read, not a hung test
    ::setsockopt(svc, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    in(Seg().seq(1001).ack(sa.seq() + 1).flags(PSH | ACK).data({'p', 'i', 'n', 'g'}).build());
    char buf[16];
    // The four bytes also move the peer's next sequence number from 1001 to 1005.
    ASSERT_EQ(::read(svc, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    drain();
    ASSERT_EQ(::write(svc, "pong", 4), 4);
    auto o = next();
    ASSERT_TRUE(o);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o->t() + o->hl()), o->len()), "pong");
    // The peer's FIN reaches the service as the end of its input; the service still writes.
    in(Seg().seq(1005).ack(sa.seq() + 5).flags(FIN | ACK).build());
    // A read of 0 is the half-close passed on; the other direction must stay open for the write
    // that follows.
    EXPECT_EQ(::read(svc, buf, sizeof buf), 0);
    drain();
    ASSERT_EQ(::write(svc, "late", 4), 4);
    o = next();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->len(), 4u);
    // The service's close is an orderly FIN, not a reset.
    ::close(svc);
    o = next();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->flags(), FIN | ACK);
    // One for the SYN and four each for pong and late: the FIN follows the last byte written.
    EXPECT_EQ(o->seq(), sa.seq() + 9);
}

}  // namespace
}  // namespace nelvar
