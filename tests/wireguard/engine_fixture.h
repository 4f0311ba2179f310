// Two WireGuard interfaces that talk through captured datagrams on a clock the test moves, so
// that every message and timer step happens when the test says.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "wireguard/netstack.h"
#include "wireguard/wireguard.h"

namespace nelvar::testing {

// Keeps what the interface sends until the test delivers it.
struct capturedConn : wgConn {
    std::vector<std::vector<uint8_t>> sent;
    std::vector<wgAddr> to;  // where each went
    bool send(const wgAddr& dest, std::span<const uint8_t> data) override {
        sent.emplace_back(data.begin(), data.end());
        to.push_back(dest);
        return true;
    }
    long recv(std::span<uint8_t>, wgAddr&) override { return -1; }
    void close() override {}
    bool dualStack() const override { return true; }
};

// Keeps the packets that come through the tunnel.
struct capturedStack : ipStack {
    std::vector<std::vector<uint8_t>> got;
    void input(std::vector<uint8_t> packet) override { got.push_back(std::move(packet)); }
    void setAddrs(const std::vector<CIDR>&, int) override {}
    void close() override {}
};

// Milliseconds from a start well past zero. The wall clock moves with it in steps that are
// multiples of 333 ns, so the retry jitter is always zero while timestamps still rise.
struct fakeTime {
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1000000);
    wgClock clock() const {
        auto m = ms;
        wgClock c;
        c.mono = [m] { return wgInstant(std::chrono::milliseconds(m->load())); };
        c.wallNanos = [m] { return m->load() * 333000000; };
        return c;
    }
    void advance(int64_t millis) { ms->fetch_add(millis); }
};

struct side {
    wgIfaceP ifc;
    std::shared_ptr<capturedConn> conn;
    std::shared_ptr<capturedStack> stack;
    wgAddr addr;
    size_t delivered = 0;  // of conn->sent

    wgPeer& peer(size_t i = 0) { return *ifc->peers.at(i); }
    // Datagrams sent but not yet delivered.
    std::vector<std::vector<uint8_t>> fresh() const {
        return {conn->sent.begin() + static_cast<long>(delivered), conn->sent.end()};
    }
};

inline wgAddr addrOf(const std::string& ip, uint16_t port) {
    wgAddr a;
    parseIP(ip, a.ip);
    a.port = port;
    return a;
}

// An IPv4 packet of len bytes (at least 20) whose identification field carries tag.
inline std::vector<uint8_t> ipv4(const std::string& src, const std::string& dst, size_t len = 28,
                                 uint16_t tag = 0) {
    std::vector<uint8_t> p(len);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    p[4] = static_cast<uint8_t>(tag >> 8);
    p[5] = static_cast<uint8_t>(tag);
    uint32_t s = 0, d = 0;
    parseIPv4(src, s);
    parseIPv4(dst, d);
    for (int i = 0; i < 4; i++) {
        p[12 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(d >> (24 - 8 * i));
    }
    return p;
}

class WgEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        a = make("wga", "192.0.2.1", 13231);
        b = make("wgb", "192.0.2.2", 51820);
        peerWith(a, {entry(b, "10.99.0.2", true)});
        peerWith(b, {entry(a, "10.99.0.0/24", true)});
    }

    side make(const std::string& name, const std::string& ip, uint16_t port) {
        side s;
        s.ifc = wgIface::create(name, wgNewPrivate());
        s.conn = std::make_shared<capturedConn>();
        s.stack = std::make_shared<capturedStack>();
        s.ifc->conn = s.conn;
        s.ifc->stack = s.stack;
        s.ifc->clock = time.clock();
        s.addr = addrOf(ip, port);
        return s;
    }
    // A peer row for the other side, with its address as the endpoint when asked.
    wgPeerCfg entry(const side& other, const std::string& allowed, bool endpoint) {
        wgPeerCfg c;
        c.id = "*" + std::to_string(++rows);
        c.pub = wgKeyText(other.ifc->pub);
        c.allowed = wgAllowed(allowed);
        if (endpoint) {
            c.host = other.addr.host();
            c.port = other.addr.port;
        }
        return c;
    }
    void peerWith(side& s, std::vector<wgPeerCfg> peers) {
        wgIfaceCfg c;
        c.name = s.ifc->name;
        c.peers = std::move(peers);
        s.ifc->update(c);
    }
    // Hands what from sent since the last delivery to the other side; the count.
    size_t deliver(side& from, side& to) {
        auto msgs = from.fresh();
        from.delivered = from.conn->sent.size();
        for (auto& m : msgs) to.ifc->receive(m, from.addr);
        return msgs.size();
    }
    // Starts a handshake from s to its first peer, as the timer step would.
    void initiate(side& s, size_t peer = 0) {
        std::lock_guard<std::mutex> li(s.ifc->mu);
        std::lock_guard<std::mutex> lp(s.peer(peer).mu);
        s.ifc->initiate(s.peer(peer));
    }
    std::vector<uint8_t> initiation(side& s) {
        std::lock_guard<std::mutex> li(s.ifc->mu);
        std::lock_guard<std::mutex> lp(s.peer().mu);
        auto m = s.peer().buildInitiation();
        return {m.begin(), m.end()};
    }
    // a starts, b answers, a confirms with a keepalive that b takes.
    void handshake() {
        initiate(a);
        ASSERT_EQ(deliver(a, b), 1u);
        ASSERT_EQ(deliver(b, a), 1u);
        ASSERT_EQ(deliver(a, b), 1u);
        ASSERT_TRUE(a.peer().cur);
        ASSERT_TRUE(b.peer().cur);
    }
    // Ticks s once a second for the given seconds; the seconds at which it sent an initiation.
    std::vector<int> initiationsOver(side& s, int seconds) {
        std::vector<int> at;
        for (int i = 1; i <= seconds; i++) {
            time.advance(1000);
            size_t before = s.conn->sent.size();
            s.ifc->tick();
            for (size_t k = before; k < s.conn->sent.size(); k++)
                if (s.conn->sent[k][0] == 1) at.push_back(i);
        }
        return at;
    }
    // Counts the messages of a type among those not yet delivered.
    static size_t ofType(const side& s, uint8_t type) {
        size_t n = 0;
        for (const auto& m : s.fresh()) n += m[0] == type;
        return n;
    }

    fakeTime time;
    side a, b;
    int rows = 0;
};

}  // namespace nelvar::testing
