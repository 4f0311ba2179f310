// The handshake between two engines: who answers what, and which sessions come of it.
#include <sodium.h>

#include "wireguard/engine_fixture.h"
#include "wireguard/wire.h"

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

// A peer's initiations under load: the cookie reply to each goes back to the address it came
// from, and what it answers is the one message this side sends.
struct underLoad {
    size_t cookies = 0, responses = 0;
};

class WgLoad : public WgEngine {
  protected:
    // c, a peer of a whose endpoint a does not know, and x, who knows a's public key and is
    // no peer of a.
    void SetUp() override {
        WgEngine::SetUp();
        c = make("wgc", "198.51.100.7", 51820);
        x = make("wgx", "203.0.113.9", 51820);
        peerWith(a, {entry(b, "10.99.0.2", true), entry(c, "10.99.0.3", false)});
        peerWith(c, {entry(a, "10.99.0.0/24", true)});
        peerWith(x, {entry(a, "10.99.0.0/24", true)});
    }
    static wgAddr stranger(int i) {
        return addrOf("127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                      40000);
    }
    // One initiation of x, sent again from n addresses: a valid mac1 each, as a flood
    // would bring.
    void flood(int n) {
        const std::vector<uint8_t> m = initiation(x);
        for (int i = 0; i < n; i++) a.ifc->receive(m, stranger(i));
        a.delivered = a.conn->sent.size();
    }
    underLoad feed(const std::vector<uint8_t>& m, const wgAddr& from) {
        underLoad got;
        a.ifc->receive(m, from);
        for (size_t k = a.delivered; k < a.conn->sent.size(); k++) {
            EXPECT_EQ(a.conn->to[k], from) << "answered where it came from";
            got.cookies += a.conn->sent[k][0] == 3 && a.conn->sent[k].size() == 64;
            got.responses += a.conn->sent[k][0] == 2;
        }
        return got;
    }
    // c's next initiation, as its timer would build it (with mac2 while it holds a cookie).
    std::vector<uint8_t> fromC() {
        time.advance(1);
        return initiation(c);
    }
    side c, x;
};

TEST_F(WgLoad, AFloodFromManyAddressesGetsCookieRepliesAndOnlyAMac2OpensTheKeyWork) {
    flood(1000);
    // The first initiations went on to the key work; past the rate of real peers, each of the
    // others got a cookie reply to its own address and no key work.
    auto d = a.ifc->drops.take();
    EXPECT_EQ(d[size_t(wgDrop::underLoad)], 1000u - size_t(wgLoad::kBurst));
    EXPECT_EQ(d[size_t(wgDrop::unauthenticated)], size_t(wgLoad::kBurst));

    // A real peer from an address nobody knows: a cookie first, then its answer.
    std::vector<uint8_t> m = fromC();
    underLoad got = feed(m, c.addr);
    ASSERT_EQ(got.cookies, 1u);
    EXPECT_EQ(got.responses, 0u);
    std::vector<uint8_t> reply = a.conn->sent.back();
    a.delivered = a.conn->sent.size();
    c.ifc->receive(reply, a.addr);
    ASSERT_NE(c.peer().cookieAt, wgInstant{});

    m = fromC();
    got = feed(m, addrOf("198.51.100.8", 51820));
    EXPECT_EQ(got.cookies, 1u) << "a mac2 proves one address only";
    a.delivered = a.conn->sent.size();
    m = fromC();
    got = feed(m, c.addr);
    EXPECT_EQ(got.responses, 1u) << "mac2 of the cookie of its address";
    a.delivered = a.conn->sent.size();

    // A second after the flood the interface takes initiations without cookies again.
    time.advance(1000);
    EXPECT_EQ(feed(initiation(b), stranger(7)).responses, 1u);
}

TEST_F(WgLoad, AKnownEndpointNeedsNoCookieWithinABudgetOfItsOwn) {
    a.ifc->tick();  // b's configured endpoint is known
    flood(100);
    // b at its own address: answered without a cookie, five times in a burst; then, as a
    // copy of its address could be, it is asked for the cookie.
    std::vector<size_t> responses;
    for (int i = 0; i < 6; i++) {
        time.advance(1);
        underLoad got = feed(initiation(b), b.addr);
        a.delivered = a.conn->sent.size();
        responses.push_back(got.responses);
        if (got.cookies == 1) b.ifc->receive(a.conn->sent.back(), a.addr);
    }
    EXPECT_EQ(responses, (std::vector<size_t>{1, 1, 1, 1, 1, 0}));
    // That budget is not the one its cookie-carrying initiations draw on.
    time.advance(1);
    EXPECT_EQ(feed(initiation(b), b.addr).responses, 1u);
}

TEST(WgCookies, AMac2HoldsForItsAddressWhileTheSecretLives) {
    const WgKey pub = wgPublic(wgNewPrivate());
    const WgKey key = wgHash({wgBytes("cookie--"), wgBytes(pub)});
    wgCookies cookies;
    cookies.setKey(key);
    std::vector<uint8_t> m(148);
    randombytes_buf(m.data(), 132);
    const wgAddr from = addrOf("192.0.2.2", 51820);
    const wgInstant t0(std::chrono::hours(1));

    WgMac mac1;
    std::copy(&m[116], &m[132], mac1.begin());
    std::vector<uint8_t> reply = cookies.reply(getLE32(&m[4]), mac1, cookies.cookie(from, t0));
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(reply[0], 3);
    EXPECT_TRUE(std::equal(&reply[4], &reply[8], &m[4])) << "to the initiation's sender index";
    std::vector<uint8_t> cookie;
    ASSERT_TRUE(wgXOpen(key, {&reply[8], 24}, {&reply[32], 32}, {&m[116], 16}, cookie))
        << "sealed to the initiation's mac1";
    const std::vector<uint8_t> again = cookies.reply(0, mac1, WgMac{});
    EXPECT_NE(std::vector<uint8_t>(&reply[8], &reply[32]),
              std::vector<uint8_t>(&again[8], &again[32]))
        << "a nonce of its own for each reply";

    using std::chrono::seconds;
    EXPECT_FALSE(cookies.mac2OK(m, 116, from, t0)) << "no mac2";
    WgMac mac2 = wgMAC(cookie, {m.data(), 132});
    std::copy(mac2.begin(), mac2.end(), &m[132]);
    EXPECT_TRUE(cookies.mac2OK(m, 116, from, t0 + seconds(119)));
    EXPECT_FALSE(cookies.mac2OK(m, 116, addrOf("192.0.2.2", 51821), t0)) << "another port";
    EXPECT_FALSE(cookies.mac2OK(m, 116, from, t0 + seconds(120)))
        << "a new secret after two minutes";
}

// While the receive task is behind, an address that has just come is answered before those
// that keep asking, and what waits is bounded.
TEST(WgCookieQueue, NewcomersFirstAndBounded) {
    wgCookieQueue q;
    const wgInstant t0(std::chrono::hours(1));
    auto ask = [](const std::string& ip) { return wgCookieQueue::ask{addrOf(ip, 4000), 1, {}}; };
    for (int i = 0; i < 3; i++) EXPECT_TRUE(q.push(ask("127.1.0.1"), t0));
    EXPECT_TRUE(q.push(ask("192.0.2.2"), t0));
    EXPECT_EQ(q.pop()->from, addrOf("127.1.0.1", 4000));
    EXPECT_EQ(q.pop()->from, addrOf("192.0.2.2", 4000)) << "ahead of the repeats";
    EXPECT_EQ(q.pop()->from, addrOf("127.1.0.1", 4000));
    EXPECT_EQ(q.pop()->from, addrOf("127.1.0.1", 4000));
    EXPECT_FALSE(q.pop());
    EXPECT_TRUE(q.push(ask("127.1.0.1"), t0 + std::chrono::seconds(1))) << "a second on: new";
    ASSERT_TRUE(q.pop());

    size_t kept = 0;
    for (size_t i = 0; i < 3 * wgCookieQueue::kBound; i++)
        kept += q.push(ask("127.1.0.1"), t0 + std::chrono::seconds(1));
    EXPECT_EQ(kept, wgCookieQueue::kBound);
}

TEST(WgDrops, LineOnlyWhenSomethingWasDropped) {
    EXPECT_FALSE(wgDrops::line("wg1", {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(*wgDrops::line("wg1", {1, 2, 3, 4, 5, 6}),
              "  - wireguard wg1: dropped 21 messages in 10s (1 malformed, 2 unauthenticated, 3 "
              "replayed, 4 stale, 5 rate-limited, 6 under load)\n");
}

}  // namespace
}  // namespace nelvar::testing
