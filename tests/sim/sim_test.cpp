/*
 * Checks the simulation by calling its methods directly on a router built with a default
 * configuration, instead of running commands through the API. A test adds the rows of a session to
 * the menus, calls one method, and reads the effect back from the rows, the log and the
 * simulation's own maps. Rows of a session are tied to it by hidden keys such as _hs and _ppp that
 * hold its .id, so the session has to be added before its dependents. Router and simulation are
 * new for every fixture test.
 */
#include "sim/sim.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "config/factory_router.h"
#include "core/router.h"

namespace nelvar {
namespace {

class SimStandIn : public testing::Test {
  protected:
    // Runs after the members are built, so the simulation gets a complete router. The router has
    // no clearDynamic call here, unlike in SimRouter.
    void SetUp() override { r.sim = newSim(r); }

    // An internal add, which lets the tests set hidden and dynamic fields. The message reads
    // res.err only when the expectation has failed, when it is set.
    ItemP put(const std::string& path, const Args& a) {
        auto res = r.addItem(*menuAt(path), a, true);
        EXPECT_FALSE(res.err) << path << ": " << res.err->Msg;
        return res.item;
    }
    // Rows of the default configuration count too, so tests mostly compare with a number taken
    // beforehand.
    size_t count(const std::string& path) { return r.itemsOf(*menuAt(path)).size(); }
    std::string lastLog() {
        auto& items = r.T["/log"].Items;
        return items.empty() ? ""
                             : items.back()->get("topics") + " " + items.back()->get("message");
    }

    // Has to stay above r: members are initialised in the order of declaration, and r is bound to
    // what owner points to.
    std::unique_ptr<Router> owner = factoryRouter("chr", true);
    Router& r = *owner;
};

TEST_F(SimStandIn, RandomMACsCarryTheVendorPrefixOfTheirKind) {
    const std::regex form("([0-9A-F]{2}:){5}[0-9A-F]{2}");
    std::set<std::string> cpe = {"48:A9:8A", "DC:2C:6E", "64:D1:54", "CC:2D:E0"};
    std::set<std::string> phone = {"F4:F5:24", "A4:50:46", "DC:2C:6E",
                                   "70:3A:51", "C8:94:02", "B4:CB:57"};
    std::set<std::string> seen;
    // The final check wants all four prefixes drawn. With even odds, 200 draws miss a given one
    // with a chance of 0.75^200, about 1 in 10^25, so chance failures are no concern.
    for (int i = 0; i < 200; i++) {
        std::string mac = r.sim->randMAC("cpe");
        // ASSERT rather than EXPECT, because the lines below cut the first 8 characters, the three
        // prefix bytes with their colons, out of this text.
        ASSERT_TRUE(std::regex_match(mac, form)) << mac;
        EXPECT_TRUE(cpe.count(mac.substr(0, 8))) << mac;
        seen.insert(mac.substr(0, 8));
        std::string other = r.sim->randMAC("router");  // no list of its own: the phone list
        EXPECT_TRUE(phone.count(other.substr(0, 8))) << other;
    }
    EXPECT_EQ(seen, cpe);
}

TEST_F(SimStandIn, BridgePortsFollowTheirMembers) {
    auto ports = r.itemsOf(*menuAt("/interface/bridge/port"));
    ASSERT_EQ(ports.size(), 3u);  // ether2, ether3, ether4
    // One port is left healthy and the others each get a single fault: the second is disabled
    // although its interface runs, the third names an interface that does not exist. Both must end
    // in the same inactive state.
    r.byName("/interface", "ether2")->put("running", "true");
    r.byName("/interface", "ether3")->put("running", "true");
    ports[1]->put("disabled", "true");
    ports[2]->put("interface", "gone");
    r.sim->updateLinks();
    const char* want[3][3] = {{"false", "in-bridge", "designated-port"},
                              {"true", "inactive", "disabled-port"},
                              {"true", "inactive", "disabled-port"}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(ports[i]->get("inactive"), want[i][0]) << i;
        EXPECT_EQ(ports[i]->get("status"), want[i][1]) << i;
        EXPECT_EQ(ports[i]->get("role"), want[i][2]) << i;
    }
}

TEST_F(SimStandIn, HotspotLogoutUndoesTheSession) {
    put("/ip/hotspot/user/profile", {{"name", "p"}, {"on-logout", ":log info bye"}});
    put("/ip/hotspot/user", {{"name", "alice"}, {"password", "x"}, {"profile", "p"}});
    ItemP client = put("/sim/client", {{"name", "ph"},
                                       {"interface", "bridge-hotspot"},
                                       {"mac-address", "AA:BB:CC:00:00:01"},
                                       {"hotspot-user", "alice"},
                                       {"dynamic", "true"}});
    // The address is in lower case here and in capitals in the session, so the host is found only
    // if case is ignored.
    ItemP host =
        put("/ip/hotspot/host",
            {{"mac-address", "aa:bb:cc:00:00:01"}, {"authorized", "true"}, {"dynamic", "true"}});
    // A bypassed host owes its authorization to the bypass and not to the login, so a logout with
    // the same MAC must leave it alone.
    ItemP bypassed =
        put("/ip/hotspot/host",
            {{"mac-address", "AA:BB:CC:00:00:01"}, {"authorized", "true"}, {"bypassed", "true"}});
    ItemP s = put("/ip/hotspot/active", {{"user", "alice"},
                                         {"address", "10.5.50.10"},
                                         {"mac-address", "AA:BB:CC:00:00:01"},
                                         {"_client", client->get(".id")},
                                         {"dynamic", "true"}});
    // Copied before the logout, because the rows added next need it as their link to the session.
    const std::string sid = s->get(".id");
    put("/queue/simple", {{"name", "<hotspot-alice>"},
                          {"target", "10.5.50.10/32"},
                          {"_hs", sid},
                          {"dynamic", "true"}});
    put("/ip/firewall/address-list",
        {{"list", "paid"}, {"address", "10.5.50.10"}, {"_hs", sid}, {"dynamic", "true"}});
    size_t queues = count("/queue/simple");

    r.sim->hotspotLogout(*s, "admin reset");
    EXPECT_EQ(count("/ip/hotspot/active"), 0u);
    EXPECT_EQ(host->get("authorized"), "false");
    EXPECT_EQ(bypassed->get("authorized"), "true");
    // Without its user the client no longer has a login to repeat.
    EXPECT_FALSE(client->has("hotspot-user"));
    // Marks the login as already tried, which keeps the client from logging straight back in after
    // an administrator removed it.
    EXPECT_TRUE(r.sim->rt[client->get(".id")].triedAuth);
    EXPECT_EQ(count("/queue/simple"), queues - 1);
    EXPECT_EQ(count("/ip/firewall/address-list"), 0u);
    EXPECT_EQ(lastLog(), "hotspot,account,info,debug alice (10.5.50.10): logged out: admin reset");
    // The script from the profile is queued, not run inside the logout. The entry carries the
    // source, the user it runs as and a name.
    ASSERT_EQ(r.sim->pending.size(), 1u);
    EXPECT_EQ(r.sim->pending[0].src, ":log info bye");
    EXPECT_EQ(r.sim->pending[0].who.User, "admin");
    EXPECT_EQ(r.sim->pending[0].name, "hotspot on-logout");

    // Another cause leaves the automatic re-login alone.
    ItemP s2 = put("/ip/hotspot/active", {{"user", "nobody"},
                                          {"address", "10.5.50.11"},
                                          {"_client", client->get(".id")},
                                          {"dynamic", "true"}});
    // Clears the mark left by the first logout, so the false below is the result of this one.
    // Reading through [] creates a fresh entry if there is none.
    r.sim->rt.clear();
    r.sim->hotspotLogout(*s2, "keepalive timeout");
    EXPECT_FALSE(r.sim->rt[client->get(".id")].triedAuth);
    EXPECT_EQ(r.sim->pending.size(), 1u);  // nobody has no profile
}

TEST_F(SimStandIn, PPPDisconnectUndoesTheSession) {
    ItemP client = put("/sim/client", {{"name", "cpe"},
                                       {"kind", "cpe"},
                                       {"interface", "bridge-lan"},
                                       {"status", "connected"},
                                       {"address", "10.10.10.2"},
                                       {"dynamic", "true"}});
    ItemP s = put("/ppp/active", {{"name", "client1"},
                                  {"address", "10.10.10.2"},
                                  {"uptime", "1h2m3s"},
                                  {"_local", "10.10.10.1"},
                                  {"_client", client->get(".id")},
                                  {"dynamic", "true"}});
    // The interface, address and queue below carry this id in _ppp, and the disconnect finds them
    // by it.
    const std::string sid = s->get(".id");
    put("/interface",
        {{"type", "pppoe-in"}, {"name", "<pppoe-client1>"}, {"_ppp", sid}, {"dynamic", "true"}});
    put("/ip/address", {{"address", "10.10.10.1/32"},
                        {"network", "10.10.10.2"},
                        {"interface", "<pppoe-client1>"},
                        {"_ppp", sid},
                        {"dynamic", "true"}});
    put("/queue/simple", {{"name", "<pppoe-client1>"},
                          {"target", "<pppoe-client1>"},
                          {"_ppp", sid},
                          {"dynamic", "true"}});
    put("/ip/pool/used", {{"pool", "pppoe-pool"}, {"address", "10.10.10.2"}, {"owner", "ppp"}});
    put("/ip/pool/used", {{"pool", "x"}, {"address", "10.10.10.99"}, {"owner", "ppp"}});
    // Taken after the session's rows were added, so each count has to drop by exactly one.
    size_t ifaces = count("/interface"), addrs = count("/ip/address");
    size_t logs = r.T["/log"].Items.size();

    r.sim->pppDisconnect(*s, "admin-reset");
    EXPECT_EQ(count("/ppp/active"), 0u);
    EXPECT_EQ(count("/interface"), ifaces - 1);
    EXPECT_EQ(count("/ip/address"), addrs - 1);
    EXPECT_FALSE(r.byName("/queue/simple", "<pppoe-client1>"));
    EXPECT_EQ(count("/ip/pool/used"), 1u);

    ItemP secret = r.byName("/ppp/secret", "client1");
    EXPECT_EQ(secret->get("last-disconnect-reason"), "admin-reset");
    // The time comes from the clock, so only its form is checked.
    EXPECT_TRUE(std::regex_match(secret->get("last-logged-out"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

    auto& log = r.T["/log"].Items;
    // Exactly three lines, in this order; logs is the index of the first. The uptime in the second
    // is copied from the session row, so it must be read before that row goes.
    ASSERT_EQ(log.size(), logs + 3);
    EXPECT_EQ(log[logs]->get("message"), "<pppoe-client1>: terminating... - admin-reset");
    EXPECT_EQ(log[logs + 1]->get("message"), "client1 logged out, 1h2m3s");
    EXPECT_EQ(log[logs + 1]->get("topics"), "pppoe,ppp,info,account");
    EXPECT_EQ(log[logs + 2]->get("message"), "<pppoe-client1>: disconnected");

    EXPECT_EQ(client->get("status"), "connecting");
    EXPECT_FALSE(client->has("address"));
    // The delay before the next attempt varies, so the test accepts the range from 5 to 14.
    int wait = r.sim->rt[client->get(".id")].wait;
    EXPECT_GE(wait, 5);
    EXPECT_LE(wait, 14);
}

TEST_F(SimStandIn, StepHelpersAndWhatABootKeeps) {
    // A single number counts for both directions, and a half that cannot be read becomes 0 without
    // spoiling the other. The suffixes are decimal: 64k is 64000, not 65536.
    const std::vector<std::tuple<std::string, int64_t, int64_t>> pairs = {
        {"", 0, 0}, {"5M", 5000000, 5000000}, {"3M/5M", 3000000, 5000000}, {"x/64k", 0, 64000}};
    for (const auto& [text, up, down] : pairs)
        EXPECT_EQ(parsePair(text), std::make_pair(up, down)) << text;

    ItemP settings = r.single("/sim/settings");
    // "Medium" and the empty text give 1.0 like "medium", so an odd setting leaves the traffic at
    // its normal level.
    for (auto [word, factor] : {std::pair{"low", 0.4},
                                {"high", 1.6},
                                {"extreme", 3.0},
                                {"medium", 1.0},
                                {"Medium", 1.0},
                                {"", 1.0}}) {
        settings->put("traffic-level", word);
        EXPECT_EQ(r.sim->level(), factor) << word;
    }

    EXPECT_TRUE(r.sim->isWAN("ether1"));
    EXPECT_FALSE(r.sim->isWAN("ether2"));
    // Membership in a list named "wan" in small letters does not make ether3 a WAN port.
    put("/interface/list/member", {{"list", "wan"}, {"interface", "ether3"}});
    EXPECT_FALSE(r.sim->isWAN("ether3"));

    r.sim->tick = 41;
    // The session counter is the one value here that must outlast clearDynamic, so that sessions
    // after a reboot do not repeat earlier ids. A new simulation starts again from 0x81000000.
    r.sim->sessSeq = 0x81000005;
    r.sim->rt["*1"].wait = 3;
    r.sim->rates["ether1"].RxBps = 1;
    r.clearDynamic();
    EXPECT_EQ(r.sim->tick, 0);
    EXPECT_TRUE(r.sim->rt.empty());
    EXPECT_TRUE(r.sim->rates.empty());
    EXPECT_EQ(r.sim->sessSeq, 0x81000005);
    EXPECT_EQ(newSim(r)->sessSeq, 0x81000000);
}

TEST(HostNet, TextForm) {
    hostAddr h;
    h.ip = 0xC0A80125;  // 192.168.1.37
    // Without a known network the last number is replaced by 100 and a /24 assumed, so .37 turns
    // into .100. With one, the address itself is shown.
    EXPECT_EQ(h.String(), "192.168.1.100/24");
    h.hasNet = true;
    h.mask = 0xFFFF0000;
    EXPECT_EQ(h.String(), "192.168.1.37/16");
    h.mask = 0xFF00FF00;
    // The bits of this mask are not contiguous, so it has no prefix length and is shown as /0.
    EXPECT_EQ(h.String(), "192.168.1.37/0");

    // Whatever the PC has, a second look within the cache time gives the same answer.
    auto a = hostNet(), b = hostNet();
    EXPECT_EQ(a.has_value(), b.has_value());
    // A computer without a network gives two empty results, and there is no text to compare.
    if (a && b) {
        EXPECT_EQ(a->String(), b->String());
    }
}

}  // namespace
}  // namespace nelvar
