// The manager: what it reads of the configuration, when it starts, restarts and stops
// interfaces, and what it writes back.
#include <gtest/gtest.h>

#include "core/running_router.h"
#include "wireguard/engine_fixture.h"
#include "wireguard/wireguard.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

// Checks how allowed addresses and keepalive times are read, then drives a manager against
// configuration rows. The fixture's tests change rows under the router's lock, call sync by hand
// and look at the interface table and at the values written back. Whether an interface was
// restarted is told by comparing pointers kept from before the sync. The last test instead runs
// the periodic job on a thread and ends it by its stop signal.
std::vector<std::string> texts(const std::vector<IPNet>& nets) {
    std::vector<std::string> out;
    for (const IPNet& n : nets)
        out.push_back(fmtIP(n.net) + "/" + std::to_string(n.v4 ? n.bits - 96 : n.bits));
    return out;
}

TEST(WgConfig, AllowedAddress) {
    struct tc {
        std::string text;
        std::vector<std::string> want;
    };
    const tc cases[] = {
        {"10.0.0.5, 192.168.1.7/24, , no-prefix", {"10.0.0.5/32", "192.168.1.0/24"}},
        {"0.0.0.0/0,::/0", {"0.0.0.0/0", "::/0"}},
        {"fd00::2", {"fd00::2/128"}},
        {"", {}},
        {"10.1.2.3/33", {}},
    };
    for (const tc& c : cases) EXPECT_EQ(texts(wgAllowed(c.text)), c.want) << c.text;
}

// A bare number counts as seconds; negative times and text that does not parse give 0.
TEST(WgConfig, PersistentKeepalive) {
    const std::pair<std::string, int> cases[] = {
        {"25", 25}, {"25s", 25}, {"00:00:25", 25}, {"1m", 60},
        {"0s", 0},  {"", 0},     {"soon", 0},      {"-5s", 0},
    };
    for (const auto& [text, secs] : cases)
        EXPECT_EQ(wgKeepalive(text), wgDuration(std::chrono::seconds(secs))) << text;
}

// A free UDP port, held while the holder lives.
int freePort(std::shared_ptr<wgConn>& holder) {
    std::string err;
    int port = 0;
    holder = openUDP(0, port, err);
    return port;
}
// The holder ends on return, which frees the number for the interface under test.
int freePort() {
    std::shared_ptr<wgConn> h;
    return freePort(h);
}

// The helpers lock r.mu or mgr.mu themselves, and a std::mutex is not recursive: a test must
// release its own lock before calling them.
class WgManagerRun : public RunningRouter {
  protected:
    void SetUp() override {
        RunningRouter::SetUp();
        // Set here because time is declared after mgr and does not exist yet when mgr is built.
        mgr.clock = time.clock();
    }
    void TearDown() override {
        for (auto& [name, ifc] : mgr.ifaces) ifc->close();
        RunningRouter::TearDown();
    }
    ItemP add(const std::string& path, const Args& args) {
        std::lock_guard<std::mutex> l(r.mu);
        auto res = r.addItem(*menuAt(path), args, false);
        // The message is evaluated only when the check fails, so an empty err is not dereferenced.
        EXPECT_FALSE(res.err) << path << ": " << res.err->Msg;
        return res.item;
    }
    void set(const ItemP& it, const std::string& path, const Args& args) {
        std::lock_guard<std::mutex> l(r.mu);
        auto e = r.setItem(*menuAt(path), it, args, false);
        EXPECT_FALSE(e) << e->Msg;
    }
    std::string get(const ItemP& it, const std::string& key) {
        std::lock_guard<std::mutex> l(r.mu);
        return it->get(key);
    }
    // Null when no such interface runs. The pointer keeps a replaced interface alive, so a test
    // can still read its closed flag.
    wgIfaceP running(const std::string& name) {
        std::lock_guard<std::mutex> l(mgr.mu);
        auto it = mgr.ifaces.find(name);
        return it == mgr.ifaces.end() ? nullptr : it->second;
    }

    WGManager mgr{r};
    testing::fakeTime time;
    const WgKey key = wgNewPrivate();
};

TEST_F(WgManagerRun, StartsRestartsAndStopsWithTheConfiguration) {
    int port = freePort();
    ItemP row = add(
        "/interface/wireguard",
        {{"name", "wg1"}, {"listen-port", std::to_string(port)}, {"private-key", wgKeyText(key)}});
    {
        std::lock_guard<std::mutex> l(r.mu);
        // A wrong value on purpose: sync must replace it with the key derived from private-key.
        row->put("public-key", "stale");
        r.dirty = false;
    }
    mgr.sync();
    wgIfaceP first = running("wg1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, port);
    EXPECT_EQ(get(row, "running"), "true");
    EXPECT_EQ(get(row, "public-key"), wgKeyText(wgPublic(key)));
    EXPECT_FALSE(r.dirty) << "the manager's writes are not configuration changes";

    set(row, "/interface/wireguard", {{"listen-port", "0"}, {"mtu", "1000"}});
    mgr.sync();
    EXPECT_EQ(running("wg1"), first) << "port 0 does not restart";
    EXPECT_EQ(first->mtu, 1420) << "below 1280 is ignored";
    set(row, "/interface/wireguard", {{"mtu", "9000"}});
    mgr.sync();
    // Still the first object, so a new MTU is applied without a restart.
    EXPECT_EQ(first->mtu, 9000);

    // The running interface still holds its own port, so the system picks a different one here.
    int other = freePort();
    set(row, "/interface/wireguard", {{"listen-port", std::to_string(other)}});
    mgr.sync();
    wgIfaceP second = running("wg1");
    ASSERT_TRUE(second);
    // The test still holds first, so its address cannot be reused and unequal pointers prove a new
    // interface.
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(second->port, other);

    set(row, "/interface/wireguard", {{"private-key", wgKeyText(wgNewPrivate())}});
    mgr.sync();
    EXPECT_NE(running("wg1"), second);
    EXPECT_TRUE(second->closed);

    set(row, "/interface/wireguard", {{"disabled", "true"}});
    mgr.sync();
    EXPECT_FALSE(running("wg1"));
    EXPECT_EQ(get(row, "running"), "false");

    set(row, "/interface/wireguard", {{"disabled", "false"}});
    mgr.sync();
    wgIfaceP again = running("wg1");
    ASSERT_TRUE(again);
    {
        std::lock_guard<std::mutex> l(r.mu);
        // The row stays enabled, so the router's state alone has to stop the interface.
        r.state = "booting";
    }
    mgr.sync();
    EXPECT_FALSE(running("wg1")) << "nothing runs while the router boots";
    EXPECT_TRUE(again->closed);
}

// The holder occupies the configured port, so the interface must come up on another one and say so
// in err, while the row stays untouched.
TEST_F(WgManagerRun, BusyListenPortFallsBackAndStaysThere) {
    std::shared_ptr<wgConn> holder;
    int busy = freePort(holder);
    ItemP row = add(
        "/interface/wireguard",
        {{"name", "wg1"}, {"listen-port", std::to_string(busy)}, {"private-key", wgKeyText(key)}});
    mgr.sync();
    wgIfaceP ifc = running("wg1");
    ASSERT_TRUE(ifc);
    EXPECT_NE(ifc->port, busy);
    EXPECT_EQ(ifc->err, "listen-port " + std::to_string(busy) + " is in use on this PC, using " +
                            std::to_string(ifc->port));
    EXPECT_EQ(get(row, "running"), "true");
    EXPECT_EQ(get(row, "listen-port"), std::to_string(busy)) << "the row keeps what was configured";

    // Neither the freed port nor a new listen-port moves an interface that runs on its fallback.
    holder.reset();
    set(row, "/interface/wireguard", {{"listen-port", std::to_string(freePort())}});
    mgr.sync();
    EXPECT_EQ(running("wg1"), ifc) << "no restart while on the fallback port";
}

TEST_F(WgManagerRun, StatisticsOfPeersGoBackIntoTheRows) {
    add("/interface/wireguard",
        {{"name", "wg1"}, {"listen-port", "0"}, {"private-key", wgKeyText(key)}});
    const WgKey peerKey = wgPublic(wgNewPrivate());
    ItemP peer = add("/interface/wireguard/peers", {{"interface", "wg1"},
                                                    {"public-key", wgKeyText(peerKey)},
                                                    {"endpoint-address", "fd00::2"},
                                                    {"endpoint-port", "51820"},
                                                    {"allowed-address", "10.99.0.2"}});
    // The key does not parse, so this row yields no peer: the interface has one peer, and rx here
    // stays empty.
    ItemP broken =
        add("/interface/wireguard/peers",
            {{"interface", "wg1"}, {"public-key", "not-a-key"}, {"allowed-address", "10.99.0.3"}});
    mgr.sync();
    wgIfaceP ifc = running("wg1");
    ASSERT_TRUE(ifc);
    ASSERT_EQ(ifc->peers.size(), 1u);
    {
        wgPeer& p = *ifc->peers[0];
        std::lock_guard<std::mutex> lp(p.mu);
        // 65.4 s ago on the fake clock; the fraction is dropped, giving 1m5s.
        p.lastHS = time.clock().mono() - 65s - 400ms;
        p.rx = 32;
        p.tx = 180;
    }
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.dirty = false;
    }
    mgr.sync();
    EXPECT_EQ(get(peer, "last-handshake"), "1m5s");
    EXPECT_EQ(get(peer, "rx"), "32");
    EXPECT_EQ(get(peer, "tx"), "180");
    EXPECT_EQ(get(peer, "current-endpoint-address"), "fd00::2");
    EXPECT_EQ(get(peer, "current-endpoint-port"), "51820");
    EXPECT_EQ(get(broken, "rx"), "");
    EXPECT_FALSE(r.dirty);

    // Disabling keeps the peer and its statistics but drops its keys.
    auto kp = std::make_shared<wgKeypair>();
    {
        std::lock_guard<std::mutex> lp(ifc->peers[0]->mu);
        // An empty keypair is enough to see that disabling clears cur.
        ifc->peers[0]->cur = kp;
    }
    set(peer, "/interface/wireguard/peers", {{"disabled", "true"}});
    mgr.sync();
    ASSERT_EQ(ifc->peers.size(), 1u);
    EXPECT_FALSE(ifc->peers[0]->cur);
    EXPECT_EQ(get(peer, "rx"), "32");
}

TEST_F(WgManagerRun, TheJobEndsOnTheStopSignalAndClosesEverything) {
    add("/interface/wireguard",
        {{"name", "wg1"}, {"listen-port", "0"}, {"private-key", wgKeyText(key)}});
    DoneP stop = std::make_shared<Done>();
    Tasks runs;
    std::thread loop([&] {
        runPeriodic(*stop, {wireguardJob(r)},
                    [&](std::function<void()> fn) { return runs.spawn(std::move(fn)); });
    });
    std::shared_ptr<WGManager> m;
    // The job makes its own manager and publishes it in r.wg; the fixture's mgr takes no part.
    // Both loops poll for up to 30 s (3000 times 10 ms).
    for (int i = 0; i < 3000 && !m; i++) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard<std::mutex> l(r.mu);
        m = r.wg;
    }
    ASSERT_TRUE(m);
    wgIfaceP ifc;
    for (int i = 0; i < 3000 && !ifc; i++) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard<std::mutex> l(m->mu);
        if (!m->ifaces.empty()) ifc = m->ifaces.begin()->second;
    }
    ASSERT_TRUE(ifc);
    // Closing the signal makes runPeriodic return. Once the thread is joined, the interface must
    // already be closed.
    stop->close();
    loop.join();
    EXPECT_TRUE(ifc->closed);
}

}  // namespace
}  // namespace nelvar
