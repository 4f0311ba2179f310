// Transport messages, routing, the queue that waits for keys and the timer step.
#include "wireguard/engine_fixture.h"
#include "wireguard/wire.h"

namespace nelvar::testing {
namespace {

TEST(WgReplay, WindowOf2048Counters) {
    struct step {
        uint64_t counter;
        bool ok;
    };
    const step steps[] = {
        {5000, true},  // the first counter may be anything
        {5000, false},
        {4999, true},
        {5000 - 2047, true},
        {5000 - 2047, false},
        {5000 - 2048, false},
        {5001, true},
        {5001 - 2047, true},  // 2954: still inside after
                              // the top moved by one
        {9000, true},         // a jump of 2048 or more clears the window
        {5001, false},        // now far behind
        {9000 - 1, true},
        {9000 - 2047, true},
        {9000, false},
    };
    wgKeypair kp;
    for (const step& s : steps) EXPECT_EQ(kp.replayOK(s.counter), s.ok) << s.counter;

    // Moving the top forgets the counters a window back that share a bit with the new ones.
    const step reuse[] = {{10, true},   {20, true},   {2050, true}, {2070, true},
                          {2058, true}, {2068, true}, {2058, false}};
    wgKeypair again;
    for (const step& s : reuse) EXPECT_EQ(again.replayOK(s.counter), s.ok) << s.counter;
}

TEST_F(WgEngine, PacketsWaitForKeysAndGoOutInOrder) {
    for (uint16_t i = 0; i < 129; i++) a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2", 40, i));
    EXPECT_EQ(a.peer().queue.size(), 128u) << "the 129th is lost";
    ASSERT_EQ(a.fresh().size(), 1u) << "one initiation while it is outstanding";
    deliver(a, b);
    deliver(b, a);
    EXPECT_EQ(ofType(a, 4), 128u) << "no keepalive when packets were waiting";
    deliver(a, b);
    ASSERT_EQ(b.stack->got.size(), 128u);
    for (uint16_t i = 0; i < 128; i++) {
        EXPECT_EQ(b.stack->got[i].size(), 40u) << "cut to the packet's own length";
        EXPECT_EQ(b.stack->got[i][5], i);
    }
    EXPECT_NE(b.peer().lastData, wgInstant{});
}

TEST_F(WgEngine, ZeroFillToSixteenBytes) {
    handshake();
    std::lock_guard<std::mutex> li(a.ifc->mu);
    std::lock_guard<std::mutex> lp(a.peer().mu);
    const std::pair<size_t, size_t> sizes[] = {{1, 48}, {16, 48}, {17, 64}, {0, 32}};
    for (auto [in, out] : sizes) {
        ASSERT_TRUE(a.ifc->sendData(a.peer(), std::vector<uint8_t>(in, 0xab)));
        EXPECT_EQ(a.conn->sent.back().size(), out) << in;
    }
}

TEST_F(WgEngine, InnerPacketsAreCheckedBeforeTheStack) {
    handshake();
    a.ifc->sendIP(ipv4("10.50.0.1", "10.99.0.2"));  // source outside what b allows for a
    std::vector<uint8_t> v6(32);
    v6[0] = 0x60;
    {
        std::lock_guard<std::mutex> li(a.ifc->mu);
        std::lock_guard<std::mutex> lp(a.peer().mu);
        a.ifc->sendData(a.peer(), v6);
    }
    a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2"));
    uint64_t rx = b.peer().rx.load();
    ASSERT_EQ(deliver(a, b), 3u);
    EXPECT_EQ(b.stack->got.size(), 1u);
    EXPECT_EQ(b.peer().rx.load(), rx + 64 + 64 + 64) << "dropped packets still count";
    auto d = b.ifc->drops.take();
    EXPECT_EQ(d[size_t(wgDrop::unauthenticated)], 1u);
    EXPECT_EQ(d[size_t(wgDrop::malformed)], 1u);

    // Replayed, truncated and unknown messages change nothing.
    a.delivered--;
    deliver(a, b);
    std::vector<uint8_t> junk(60000, 0);
    junk[0] = 4;
    b.ifc->receive(junk, a.addr);
    b.ifc->receive({4, 0, 0}, a.addr);
    b.ifc->receive({9, 0, 0, 0, 0}, a.addr);
    EXPECT_EQ(b.stack->got.size(), 1u);
    EXPECT_EQ(b.peer().rx.load(), rx + 3 * 64);
    d = b.ifc->drops.take();
    EXPECT_EQ(d[size_t(wgDrop::replayed)], 1u);
    EXPECT_EQ(d[size_t(wgDrop::unauthenticated)], 1u);
    EXPECT_EQ(d[size_t(wgDrop::malformed)], 2u);
}

// A keypair carries at most 2^64 - 2^13 - 1 messages each way: a counter from there on is
// refused on receipt, and the sender stops short of it and renews its keys long before.
TEST_F(WgEngine, CountersPastTheProtocolsLimitAreNeitherTakenNorSent) {
    handshake();
    const wgKeypair& kp = *a.peer().cur;
    auto message = [&](uint64_t counter) {
        std::vector<uint8_t> inner = ipv4("10.99.0.1", "10.99.0.2", 32);
        std::vector<uint8_t> m(16 + inner.size() + kWgTag);
        m[0] = 4;
        putLE32(&m[4], kp.remoteIndex);
        putLE64(&m[8], counter);
        wgSealTo(&m[16], kp.sendKey, counter, inner, {});
        return m;
    };
    const std::pair<uint64_t, bool> received[] = {
        {kWgRejectAfterMessages - 1, true},
        {kWgRejectAfterMessages, false},
        {UINT64_MAX - 8191, false},  // 2^64 - 2^13
        {UINT64_MAX, false},
    };
    for (auto [counter, taken] : received) {
        const size_t before = b.stack->got.size();
        b.ifc->receive(message(counter), a.addr);
        EXPECT_EQ(b.stack->got.size() - before, taken ? 1u : 0u) << counter;
    }

    // Past 2^60 messages a packet still goes, and a new handshake starts beside it.
    a.peer().cur->sendCounter = kWgRekeyAfterMessages + 1;
    a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2"));
    EXPECT_EQ(ofType(a, 4), 1u);
    EXPECT_EQ(ofType(a, 1), 1u);
    a.delivered = a.conn->sent.size();

    // At the limit nothing more is sealed, and the count never moves on towards a wrap.
    a.peer().cur->sendCounter = kWgRejectAfterMessages - 1;
    {
        std::lock_guard<std::mutex> li(a.ifc->mu);
        std::lock_guard<std::mutex> lp(a.peer().mu);
        EXPECT_TRUE(a.ifc->sendData(a.peer(), {}));
        for (int i = 0; i < 10000; i++) ASSERT_FALSE(a.ifc->sendData(a.peer(), {}));
        EXPECT_EQ(a.peer().cur->sendCounter.load(), kWgRejectAfterMessages);
    }
    a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2"));
    EXPECT_EQ(ofType(a, 4), 1u) << "only the last counter below the limit";
    EXPECT_EQ(a.peer().queue.size(), 1u) << "the packet waits for the new keys";
}

TEST_F(WgEngine, LongestPrefixWinsEarlierPeerOnATieDisabledNever) {
    std::vector<side> others;
    for (int i = 0; i < 4; i++) others.push_back(make("o", "192.0.2.9", uint16_t(1000 + i)));
    std::vector<wgPeerCfg> cfg = {
        entry(others[0], "10.0.0.0/8", false),
        entry(others[1], "10.1.0.0/16", false),
        entry(others[2], "10.1.0.0/16", false),
        entry(others[3], "10.1.1.0/24", false),
    };
    cfg[3].disabled = true;
    peerWith(a, cfg);
    a.ifc->sendIP(ipv4("10.99.0.1", "10.1.1.5"));
    a.ifc->sendIP(ipv4("10.99.0.1", "10.2.0.1"));
    a.ifc->sendIP(ipv4("10.99.0.1", "192.168.0.1"));
    EXPECT_EQ(a.peer(0).queue.size(), 1u);
    EXPECT_EQ(a.peer(1).queue.size(), 1u);
    EXPECT_EQ(a.peer(2).queue.size(), 0u);
    EXPECT_EQ(a.peer(3).queue.size(), 0u);
}

TEST_F(WgEngine, KeysServeUpTo180SecondsExactly) {
    handshake();
    time.advance(180000);
    a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2"));
    ASSERT_EQ(ofType(a, 4), 1u) << "sent at exactly 180 s";
    a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2", 28, 1));
    deliver(a, b);
    EXPECT_EQ(b.stack->got.size(), 2u) << "taken at exactly 180 s";

    a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2", 28, 2));
    time.advance(1);
    deliver(a, b);
    EXPECT_EQ(b.stack->got.size(), 2u) << "too old on arrival";
    EXPECT_EQ(b.ifc->drops.take()[size_t(wgDrop::stale)], 1u);
    a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2", 28, 3));
    EXPECT_EQ(ofType(a, 4), 0u) << "too old to send";
    EXPECT_EQ(a.peer().queue.size(), 1u);
    EXPECT_EQ(ofType(a, 1), 0u) << "the renewal started at 180 s is still outstanding";
}

TEST_F(WgEngine, UnansweredInitiationsRepeatThenGiveUp) {
    a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2"));
    ASSERT_EQ(ofType(a, 1), 1u);
    // Repeated at the first step more than 5 s after the last, until 90 s from the first.
    const std::vector<int> want = {6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90};
    EXPECT_EQ(initiationsOver(a, 120), want);
    EXPECT_FALSE(a.peer().hs.sent);
    EXPECT_TRUE(a.peer().queue.empty()) << "giving up loses the queue";
}

TEST_F(WgEngine, PersistentKeepaliveKeepsTryingAndKeepsThePathOpen) {
    wgPeerCfg c = entry(b, "10.99.0.2", true);
    c.keepalive = std::chrono::seconds(25);
    peerWith(a, {c});
    auto tries = initiationsOver(a, 130);
    ASSERT_FALSE(tries.empty());
    EXPECT_EQ(tries.front(), 1) << "a keepalive peer without keys starts by itself";
    EXPECT_GT(tries.back(), 120) << "no giving up";

    a.delivered = a.conn->sent.size() - 1;  // only the last initiation reaches b
    deliver(a, b);
    deliver(b, a);
    deliver(a, b);
    time.advance(24000);
    a.ifc->tick();
    EXPECT_EQ(ofType(a, 4), 0u);
    time.advance(1000);
    a.ifc->tick();
    EXPECT_EQ(ofType(a, 4), 1u) << "25 s after the last send";
}

TEST_F(WgEngine, KeysAreRenewedAndForgotten) {
    handshake();
    // The initiator renews after 120 s, the responder after 165 s.
    time.advance(120000);
    a.ifc->tick();
    b.ifc->tick();
    EXPECT_EQ(ofType(a, 1), 0u);
    time.advance(1000);
    a.ifc->tick();
    EXPECT_EQ(ofType(a, 1), 1u);
    time.advance(44000);
    b.ifc->tick();
    EXPECT_EQ(ofType(b, 1), 0u);
    time.advance(1000);
    b.ifc->tick();
    EXPECT_EQ(ofType(b, 1), 1u);

    // Unanswered, the current keys are forgotten after 540 s.
    const wgInstant made = a.peer().cur->created;
    while (wgInstant(std::chrono::milliseconds(time.ms->load())) - made <
           std::chrono::seconds(540)) {
        a.ifc->tick();
        ASSERT_TRUE(a.peer().cur);
        time.advance(1000);
    }
    time.advance(1);
    a.ifc->tick();
    EXPECT_FALSE(a.peer().cur);
}

TEST_F(WgEngine, DisablingAPeerDropsItsKeys) {
    handshake();
    wgPeerCfg off = entry(b, "10.99.0.2", true);
    off.disabled = true;
    peerWith(a, {off});
    EXPECT_FALSE(a.peer().cur);
    EXPECT_TRUE(a.ifc->index.empty());
    a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2"));
    EXPECT_TRUE(a.fresh().empty());
    // Removing the peer forgets b's side of the sessions too.
    peerWith(b, {});
    EXPECT_TRUE(b.ifc->index.empty());
}

}  // namespace
}  // namespace nelvar::testing
