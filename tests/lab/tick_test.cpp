// The lab tick's reasoning on hand-made snapshots: who sees whom as a neighbour, who reaches
// the internet through whom, and which client routers' rates a serving router learns. No
// router runs here, so each case shows exactly the topology it is about.
#include "lab/tick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace nelvar {
namespace {

struct PortSpec {
    std::string id, bridge;  // bridge "" for a port of its own
};

class TickCase {
  public:
    // A running router; its ports' MACs and every interface's address are derived from the
    // router's number and the port, so expectations can name them.
    rSnap& router(const std::string& id, const std::string& identity,
                  std::initializer_list<PortSpec> ports) {
        devs_.push_back({id, "router"});
        rSnap& s = t.snaps[id];
        s.running = true;
        s.state = "running";
        s.identity = identity;
        s.board = "hAP ac^2";
        s.version = "7.16";
        s.uptime = "1m";
        s.wanOnline = true;
        for (const PortSpec& p : ports) {
            rPort rp;
            rp.id = rp.name = p.id;
            rp.l3 = p.bridge.empty() ? p.id : p.bridge;
            rp.running = true;
            rp.mac = mac(id, p.id);
            s.ifMAC[p.id] = rp.mac;
            s.l3of[p.id] = rp.l3;
            if (!p.bridge.empty()) {
                s.ifMAC[p.bridge] = mac(id, p.bridge);
                s.l3of[p.bridge] = p.bridge;
            }
            s.byName[p.id] = p.id;
            s.ports[p.id] = rp;
        }
        return s;
    }
    void other(const std::string& id, const std::string& kind) { devs_.push_back({id, kind}); }
    void cable(const std::string& a, const std::string& ap, const std::string& b,
               const std::string& bp) {
        t.links.push_back(
            LabLink{"l" + std::to_string(t.links.size() + 1), {a, ap}, {b, bp}, "cable", ""});
    }
    static std::string mac(const std::string& dev, const std::string& iface) {
        return "aa:00:" + dev + ":" + iface;
    }
    // Copies the devices into the tick and runs the steps up to the neighbour lists.
    void run() {
        for (const auto& [id, kind] : devs_) {
            TickDev d;
            d.id = id;
            d.kind = kind;
            if (auto s = t.snaps.find(id); s != t.snaps.end()) {
                d.name = s->second.identity;
                s->second.dev = d;
            }
            t.devs.push_back(d);
        }
        for (const TickDev& d : t.devs) t.byID[d.id] = &d;
        t.links4();
        t.segments();
        t.leases();
        t.endDevices();
        t.reachability();
        t.hotspotHold();
        t.neighbourLists();
    }
    // A router's neighbours as "port=identity mac addr", sorted.
    std::vector<std::string> seen(const std::string& id) {
        std::vector<std::string> out;
        for (const nb& n : t.neighbours[id])
            out.push_back(n.iface + "=" + n.identity + " " + n.mac + " " + n.addr);
        std::sort(out.begin(), out.end());
        return out;
    }

    TickData t;

  private:
    std::vector<std::pair<std::string, std::string>> devs_;
};

using Lines = std::vector<std::string>;

TEST(LabTickNeighbours, ChainsSwitchesAndDoubleCables) {
    {
        // r2 between r1 and r3, both cables on ports of r2's bridge: the ends see through
        // r2's bridge, r2 sees each on its own port.
        TickCase c;
        c.router("r1", "R1", {{"ether1", ""}}).addrs["ether1"] = {"10.0.0.1/24"};
        c.router("r2", "R2", {{"ether2", "bridge"}, {"ether3", "bridge"}}).addrs["bridge"] = {
            "10.0.0.2/24", "10.9.9.9/24"};
        c.router("r3", "R3", {{"ether1", ""}});
        c.cable("r1", "ether1", "r2", "ether2");
        c.cable("r2", "ether3", "r3", "ether1");
        c.run();
        std::string m2 = TickCase::mac("r2", "bridge");
        EXPECT_EQ(c.seen("r1"), (Lines{"ether1=R2 " + m2 + " 10.0.0.2",
                                       "ether1=R3 " + TickCase::mac("r3", "ether1") + " "}));
        EXPECT_EQ(c.seen("r2"),
                  (Lines{"ether2,bridge=R1 " + TickCase::mac("r1", "ether1") + " 10.0.0.1",
                         "ether3,bridge=R3 " + TickCase::mac("r3", "ether1") + " "}));
        EXPECT_EQ(c.seen("r3"), (Lines{"ether1=R1 " + TickCase::mac("r1", "ether1") + " 10.0.0.1",
                                       "ether1=R2 " + m2 + " 10.0.0.2"}));
    }
    {
        // The same chain with r2's ports unbridged: r2 carries nothing from one to the other.
        TickCase c;
        c.router("r1", "R1", {{"ether1", ""}});
        c.router("r2", "R2", {{"ether2", ""}, {"ether3", ""}});
        c.router("r3", "R3", {{"ether1", ""}});
        c.cable("r1", "ether1", "r2", "ether2");
        c.cable("r2", "ether3", "r3", "ether1");
        c.run();
        EXPECT_EQ(c.seen("r1"), (Lines{"ether1=R2 " + TickCase::mac("r2", "ether2") + " "}));
        EXPECT_EQ(c.seen("r2"), (Lines{"ether2=R1 " + TickCase::mac("r1", "ether1") + " ",
                                       "ether3=R3 " + TickCase::mac("r3", "ether1") + " "}));
        EXPECT_EQ(c.seen("r3"), (Lines{"ether1=R2 " + TickCase::mac("r2", "ether3") + " "}));
    }
    {
        // Two cables between the same two routers: each lists the other once per own port,
        // unbridged and bridged alike.
        TickCase c;
        c.router("r1", "R1", {{"ether1", ""}, {"ether2", ""}});
        c.router("r2", "R2", {{"ether1", "bridge"}, {"ether2", "bridge"}});
        c.cable("r1", "ether1", "r2", "ether1");
        c.cable("r2", "ether2", "r1", "ether2");
        c.run();
        std::string m2 = TickCase::mac("r2", "bridge");
        EXPECT_EQ(c.seen("r1"), (Lines{"ether1=R2 " + m2 + " ", "ether2=R2 " + m2 + " "}));
        EXPECT_EQ(c.seen("r2"), (Lines{"ether1,bridge=R1 " + TickCase::mac("r1", "ether1") + " ",
                                       "ether2,bridge=R1 " + TickCase::mac("r1", "ether2") + " "}));
    }
    {
        // Three routers on a switch, one of them off: the others list each other on the
        // switch port and nothing of the one that is off, which lists nobody.
        TickCase c;
        c.other("sw1", "switch");
        c.router("r1", "R1", {{"ether2", "bridge"}, {"ether3", "bridge"}});
        c.router("r2", "R2", {{"ether1", ""}});
        c.router("r3", "R3", {{"ether1", ""}});
        c.router("r4", "R4", {{"ether1", ""}}).running = false;
        c.cable("r1", "ether2", "sw1", "p1");
        c.cable("r2", "ether1", "sw1", "p2");
        c.cable("r3", "ether1", "sw1", "p3");
        c.cable("r4", "ether1", "sw1", "p4");
        c.run();
        std::string m2 = TickCase::mac("r2", "ether1"), m3 = TickCase::mac("r3", "ether1");
        EXPECT_EQ(c.seen("r1"),
                  (Lines{"ether2,bridge=R2 " + m2 + " ", "ether2,bridge=R3 " + m3 + " "}));
        EXPECT_EQ(c.seen("r2"), (Lines{"ether1=R1 " + TickCase::mac("r1", "bridge") + " ",
                                       "ether1=R3 " + m3 + " "}));
        EXPECT_TRUE(c.seen("r4").empty());
        EXPECT_FALSE(c.t.linkUp["l4"]);
    }
}

// inet - r1 - r9 - r4 in a chain (ids not in chain order, so the fixed point needs more than
// one pass), and r5 behind r1's hotspot with r6 behind r5.
class LabTickReach : public ::testing::Test {
  protected:
    void build(bool authorised, bool wanOnline) {
        c.other("inet", "internet");
        rSnap& r1 =
            c.router("r1", "R1",
                     {{"ether1", ""}, {"ether2", "bridge"}, {"ether3", "bridge"}, {"ether4", ""}});
        r1.addrs = {{"ether1", {"192.168.1.5/24"}},
                    {"bridge", {"192.168.88.1/24"}},
                    {"ether4", {"10.5.50.1/24"}}};
        r1.routes = {"192.168.1.1"};
        r1.wanOnline = wanOnline;
        r1.hotspot = {"ether4"};
        r1.dhcpSrv = {{"bridge", "dhcp1"}, {"ether4", "hs"}};
        r1.dhcpNet = {Item{{"address", "192.168.88.0/24"}, {"gateway", "192.168.88.1"}}};
        r1.labCl["router:r9:ether1"] = Item{{"address", "192.168.88.10"}, {"status", "connected"}};
        if (authorised) r1.authMACs = {"AA:00:R5:ETHER1"};
        rSnap& r9 = c.router("r9", "R9", {{"ether1", ""}, {"ether2", ""}});
        r9.addrs = {{"ether1", {"192.168.88.10/24"}}, {"ether2", {"10.0.0.1/24"}}};
        r9.routes = {"192.168.88.1"};
        r9.clients = {"ether1"};
        r9.dhcpSrv = {{"ether2", "dhcp2"}};
        r9.ports["ether1"].rx = 5000000;
        r9.ports["ether1"].tx = 1000000;
        // r4's client sits on its bridge: its rates are the bridge ports' sum, under the
        // bridge's MAC.
        rSnap& r4 = c.router("r4", "R4", {{"ether1", "bridge"}, {"ether2", "bridge"}});
        r4.addrs = {{"bridge", {"10.0.0.2/24"}}};
        r4.routes = {"10.0.0.1%bridge"};
        r4.clients = {"bridge"};
        r4.ports["ether1"].rx = 300;
        r4.ports["ether1"].tx = 100;
        r4.ports["ether2"].rx = 0.5;
        rSnap& r5 = c.router("r5", "R5", {{"ether1", ""}, {"ether2", ""}});
        r5.addrs = {{"ether1", {"10.5.50.9/24"}}, {"ether2", {"172.16.0.1/24"}}};
        r5.routes = {"10.5.50.1"};
        r5.clients = {"ether1"};
        rSnap& r6 = c.router("r6", "R6", {{"ether1", ""}});
        r6.addrs = {{"ether1", {"172.16.0.2/24"}}};
        r6.routes = {"172.16.0.1"};
        c.cable("r1", "ether1", "inet", "net");
        c.cable("r9", "ether1", "r1", "ether2");
        c.cable("r4", "ether1", "r9", "ether2");
        c.cable("r5", "ether1", "r1", "ether4");
        c.cable("r5", "ether2", "r6", "ether1");
        c.run();
    }
    std::string via(const std::string& id) {
        return (c.t.onlineOf[id] ? "online " : "offline ") + c.t.viaOf[id];
    }
    TickCase c;
};

TEST_F(LabTickReach, ChainsAndTheHotspotThatHoldsARouter) {
    build(false, true);
    EXPECT_EQ(via("r1"), "online internet");
    EXPECT_EQ(via("r9"), "online via R1");
    EXPECT_EQ(via("r4"), "online via R9");
    EXPECT_EQ(via("r5"), "offline held by the hotspot of R1");
    EXPECT_EQ(via("r6"), "offline ");
    // r9's lease is the address r1's client row holds, in r1's network.
    const labLease& l = c.t.views["r9"]->dhcp.at("ether1");
    EXPECT_EQ(l.Mode, "router");
    EXPECT_EQ(l.From, "r1");
    EXPECT_EQ(l.Addr, "192.168.88.10/24");
    EXPECT_EQ(l.GW, "192.168.88.1");
    EXPECT_EQ(c.t.views["r5"]->dhcp.at("ether1").From, "r1");
    EXPECT_EQ(c.t.wanted["r1"].count("router:r5:ether1"), 1u);
}

TEST_F(LabTickReach, AnAuthorisedRouterPassesTheHotspot) {
    build(true, true);
    EXPECT_EQ(via("r5"), "online via R1");
    EXPECT_EQ(via("r6"), "online via R5");
}

TEST_F(LabTickReach, InternetSwitchedOffReachesNobody) {
    build(true, false);
    EXPECT_EQ(via("r1"), "offline internet switched off in the simulator");
    for (const char* id : {"r9", "r4", "r5", "r6"}) EXPECT_EQ(via(id), "offline ") << id;
}

// A default route may name its gateway by interface, as a route over a cable to the provider
// often does; a name that is no interface of the router leads nowhere.
TEST(LabTickGateway, ARouteThroughAnInterfaceReachesTheInternet) {
    const std::pair<const char*, const char*> cases[] = {
        {"ether1", "online internet"},
        {"192.168.1.1%ether1", "online internet"},
        {"ether9", "offline "},
    };
    for (const auto& [gateway, want] : cases) {
        TickCase c;
        c.other("inet", "internet");
        rSnap& r1 = c.router("r1", "R1", {{"ether1", ""}});
        r1.addrs = {{"ether1", {"192.168.1.5/24"}}};
        r1.routes = {gateway};
        c.cable("r1", "ether1", "inet", "net");
        c.run();
        EXPECT_EQ((c.t.onlineOf["r1"] ? "online " : "offline ") + c.t.viaOf["r1"], want)
            << gateway;
    }
}

TEST_F(LabTickReach, ServingRoutersLearnTheirClientRoutersRates) {
    build(false, true);
    using Rates = std::map<std::string, std::pair<double, double>>;
    EXPECT_EQ(c.t.clientRates("r1"),
              (Rates{{"AA:00:R9:ETHER1", {5000000, 1000000}}, {"AA:00:R5:ETHER1", {0, 0}}}));
    EXPECT_EQ(c.t.clientRates("r9"), (Rates{{"AA:00:R4:BRIDGE", {300.5, 100}}}));
    EXPECT_TRUE(c.t.clientRates("r4").empty());
    EXPECT_TRUE(c.t.clientRates("r6").empty());
}

}  // namespace
}  // namespace nelvar
