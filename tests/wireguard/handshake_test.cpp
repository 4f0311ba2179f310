// The handshake between two engines: who answers what, and which sessions come of it.
#include <sodium.h>

#include "wireguard/engine_fixture.h"

namespace nelvar::testing {
namespace {

TEST_F(WgEngine, HandshakeMakesSessionsOnBothSidesAndParksTheResponders) {
    initiate(a);
    ASSERT_EQ(deliver(a, b), 1u);
    // b answers with 92 bytes and holds its keys back until a speaks with them.
    ASSERT_EQ(b.fresh().size(), 1u);
    EXPECT_EQ(b.fresh()[0].size(), 92u);
    EXPECT_TRUE(b.peer().next);
    EXPECT_FALSE(b.peer().cur);
    EXPECT_EQ(b.peer().lastHS, wgInstant{});

    ASSERT_EQ(deliver(b, a), 1u);
    EXPECT_TRUE(a.peer().cur && a.peer().cur->initiator);
    EXPECT_FALSE(a.peer().hs.sent);
    // Nothing was queued, so a confirms with exactly one keepalive.
    ASSERT_EQ(a.fresh().size(), 1u);
    EXPECT_EQ(a.fresh()[0].size(), 32u);

    ASSERT_EQ(deliver(a, b), 1u);
    EXPECT_TRUE(b.peer().cur);
    EXPECT_FALSE(b.peer().next);
    EXPECT_NE(b.peer().lastHS, wgInstant{});
    EXPECT_NE(b.peer().lastRecv, wgInstant{});
    EXPECT_EQ(b.peer().lastData, wgInstant{});
    EXPECT_EQ(b.peer().rx.load(), 32u);
    EXPECT_EQ(a.peer().tx.load(), 148u + 32u);
    EXPECT_EQ(b.peer().endpoint, a.addr);
}

TEST_F(WgEngine, InitiationsThatGetNoAnswer) {
    auto answered = [&](std::vector<uint8_t> m) {
        size_t before = a.conn->sent.size();
        a.ifc->receive(std::move(m), b.addr);
        return a.conn->sent.size() > before;
    };
    auto fresh = [&] {
        time.advance(1);
        return initiation(b);
    };
    std::vector<uint8_t> first = fresh();
    EXPECT_TRUE(answered(first));
    EXPECT_FALSE(answered(first)) << "the same initiation again";

    std::vector<uint8_t> m = fresh();
    EXPECT_FALSE(answered({m.begin(), m.end() - 1})) << "147 bytes";
    m.push_back(0);
    EXPECT_FALSE(answered(m)) << "149 bytes";
    m = fresh();
    m[116] ^= 1;
    EXPECT_FALSE(answered(m)) << "wrong mac1";
    m = fresh();
    m[140] = 0x5a;
    EXPECT_TRUE(answered(m)) << "mac2 is not looked at";

    side stranger = make("wgc", "192.0.2.3", 51820);
    peerWith(stranger, {entry(a, "10.99.0.1", true)});
    EXPECT_FALSE(answered(initiation(stranger))) << "unknown static key";

    wgPeerCfg off = entry(b, "10.99.0.2", true);
    off.disabled = true;
    peerWith(a, {off});
    EXPECT_FALSE(answered(fresh())) << "disabled peer";

    auto d = a.ifc->drops.take();
    EXPECT_EQ(d[size_t(wgDrop::malformed)], 2u);
    EXPECT_EQ(d[size_t(wgDrop::replayed)], 1u);
    EXPECT_EQ(d[size_t(wgDrop::unauthenticated)], 3u);
}

TEST_F(WgEngine, TheLaterOfTwoPeersWithOneKeyAnswers) {
    peerWith(a, {entry(b, "10.99.0.2", true), entry(b, "10.99.0.3", true)});
    ASSERT_EQ(a.ifc->peers.size(), 2u);
    a.ifc->receive(initiation(b), b.addr);
    EXPECT_FALSE(a.peer(0).next);
    EXPECT_TRUE(a.peer(1).next);
}

TEST_F(WgEngine, ResponsesThatNoLongerFitAreDropped) {
    initiate(a);
    auto first = a.fresh();
    time.advance(1);
    initiate(a);  // replaces the first initiation and its index
    deliver(a, b);
    auto responses = b.fresh();
    ASSERT_EQ(responses.size(), 2u);
    a.ifc->receive(responses[0], b.addr);
    EXPECT_FALSE(a.peer().cur) << "answer to the replaced initiation";
    a.ifc->receive(responses[1], b.addr);
    ASSERT_TRUE(a.peer().cur);
    wgKeypairP made = a.peer().cur;
    a.ifc->receive(responses[1], b.addr);
    EXPECT_EQ(a.peer().cur, made) << "the same response again";
    EXPECT_FALSE(a.peer().prev);
}

TEST_F(WgEngine, ANewInitiationReplacesTheParkedKeysWhoseMessagesThenFail) {
    initiate(a);
    deliver(a, b);
    deliver(b, a);  // a holds keys, its keepalive not yet delivered
    wgKeypairP parked = b.peer().next;
    ASSERT_TRUE(parked);
    time.advance(1);
    initiate(a);
    auto pending = a.fresh();
    ASSERT_EQ(pending.size(), 2u);
    b.ifc->receive(pending[1], a.addr);  // the second initiation overtakes the keepalive
    EXPECT_NE(b.peer().next, parked);
    EXPECT_EQ(b.ifc->index.count(parked->localIndex), 0u);
    b.ifc->receive(pending[0], a.addr);
    EXPECT_FALSE(b.peer().cur);
    EXPECT_EQ(b.peer().rx.load(), 0u);
}

TEST_F(WgEngine, CookieReplyPutsMac2OnInitiationsFor120Seconds) {
    initiate(a);
    auto init = a.fresh().at(0);
    EXPECT_EQ(std::vector<uint8_t>(init.begin() + 132, init.end()), std::vector<uint8_t>(16, 0));

    // The reply b's side would send under load: the cookie sealed to a's last mac1.
    const uint8_t cookie[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> reply(64);
    reply[0] = 3;
    std::copy(init.begin() + 4, init.begin() + 8, reply.begin() + 4);
    randombytes_buf(&reply[8], 24);
    WgKey key = wgHash({wgBytes("cookie--"), wgBytes(b.ifc->pub)});
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(&reply[32], &len, cookie, 16, &init[116], 16,
                                               nullptr, &reply[8], key.data());
    std::vector<uint8_t> wrongAD = reply;
    wrongAD[40] ^= 1;
    a.ifc->receive(wrongAD, b.addr);
    EXPECT_EQ(a.peer().cookieAt, wgInstant{});
    a.ifc->receive(reply, b.addr);
    ASSERT_NE(a.peer().cookieAt, wgInstant{});

    time.advance(119000);
    std::vector<uint8_t> next = initiation(a);
    WgMac mac2 = wgMAC({cookie, 16}, {next.data(), 132});
    EXPECT_EQ(std::vector<uint8_t>(next.begin() + 132, next.end()),
              std::vector<uint8_t>(mac2.begin(), mac2.end()));
    time.advance(1000);
    next = initiation(a);
    EXPECT_EQ(std::vector<uint8_t>(next.begin() + 132, next.end()), std::vector<uint8_t>(16, 0));
}

TEST_F(WgEngine, InitiationsPerSourceAddressAreLimited) {
    auto answers = [&](const wgAddr& from, int n) {
        int got = 0;
        for (int i = 0; i < n; i++) {
            time.advance(1);
            size_t before = a.conn->sent.size();
            a.ifc->receive(initiation(b), from);
            got += a.conn->sent.size() > before;
        }
        return got;
    };
    EXPECT_EQ(answers(b.addr, 8), 5);
    EXPECT_EQ(answers(addrOf("fd00::2", 51820), 1), 1);
    time.advance(1000);
    EXPECT_EQ(answers(b.addr, 1), 1);
    EXPECT_EQ(a.ifc->drops.take()[size_t(wgDrop::rateLimited)], 3u);
}

TEST(WgDrops, LineOnlyWhenSomethingWasDropped) {
    EXPECT_FALSE(wgDrops::line("wg1", {0, 0, 0, 0, 0}));
    EXPECT_EQ(*wgDrops::line("wg1", {1, 2, 3, 4, 5}),
              "  - wireguard wg1: dropped 15 messages in 10s (1 malformed, 2 unauthenticated, 3 "
              "replayed, 4 stale, 5 rate-limited)\n");
}

}  // namespace
}  // namespace nelvar::testing
