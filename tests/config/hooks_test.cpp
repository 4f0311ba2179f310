/*
 * Exercises the side effects and refusals attached to adding, changing and removing menu rows.
 * Most tests call a router directly through small add, set and remove helpers, then compare the
 * error text, the row itself and the rows of related menus. Rows that others refer to by name,
 * such as groups and interfaces, are added before the rows that name them. Derived fixtures add a
 * simulator with open sessions or pin the host time zone. The last group repeats some cases
 * through commands, where the answer a user gets is checked instead of the raw result.
 */
#include "core/hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>

#include "config/hooks_menu.h"
#include "core/clock.h"
#include "core/router.h"
#include "core/router_fixture.h"
#include "sim/sim.h"
#include "wireguard/keys.h"

namespace nelvar {
namespace {

// A bare router: only what each test adds, so that every change seen comes from the hooks.
class Hooks : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so rows, logs and the clock offset
    // held here do not carry over from one test to the next.
    Router r;

    // The result is dereferenced without a check, so the path must name an existing menu.
    const Menu& menu(const std::string& path) { return *menuAt(path); }

    // A refusal is recorded as a non-fatal failure and the test runs on. The message is built only
    // when the check fails, so the error is not dereferenced on success. Pass internal as true to
    // add a row as the program itself would.
    ItemP add(const std::string& path, const Args& args, bool internal = false) {
        auto res = r.addItem(menu(path), args, internal);
        EXPECT_FALSE(res.err) << path << ": " << res.err->Msg;
        return res.item;
    }
    // An empty result means the row was accepted, and it then stays in the router for the rest of
    // the test.
    std::string addErr(const std::string& path, const Args& args) {
        auto res = r.addItem(menu(path), args, false);
        return res.err ? res.err->Msg : "";
    }
    // Changes go in as a user's, with internal false, and an empty string means success.
    std::string set(const std::string& path, const ItemP& it, const Args& args) {
        auto e = r.setItem(menu(path), it, args, false);
        return e ? e->Msg : "";
    }
    // A non-empty result is not always a refusal: removing an active session as a user gives
    // "__handled" although the session is gone.
    std::string remove(const std::string& path, const ItemP& it, bool internal = false) {
        auto e = r.removeItem(menu(path), it, internal);
        return e ? e->Msg : "";
    }
    size_t count(const std::string& path) { return r.itemsOf(menu(path)).size(); }
    // Finds rows through "/interface" even when they were added in a submenu such as
    // "/interface/ethernet". The result tests false when no interface has that name.
    ItemP iface(const std::string& name) { return r.byName("/interface", name); }
    ItemP ether(const std::string& name) {
        return add("/interface/ethernet", {{"name", name}, {"default-name", name}}, true);
    }
    // The messages of /log that carry these topics.
    std::vector<std::string> logged(const std::string& topics) {
        std::vector<std::string> out;
        // Topics are compared as one whole string, so "interface,info" does not match a row that
        // carries further topics. Messages keep the order of the log rows, which lets tests
        // compare complete lists.
        for (const auto& row : r.itemsOf(menu("/log")))
            if (row->get("topics") == topics) out.push_back(row->get("message"));
        return out;
    }
};

TEST_F(Hooks, LastFullUserCannotBeRemoved) {
    add("/user/group", {{"name", "full"}}, true);
    add("/user/group", {{"name", "read"}}, true);
    auto a = add("/user", {{"name", "a"}, {"group", "full"}});
    auto b = add("/user", {{"name", "b"}, {"group", "full"}});
    auto off = add("/user", {{"name", "off"}, {"group", "full"}, {"disabled", "yes"}});
    auto reader = add("/user", {{"name", "reader"}, {"group", "read"}});

    // The order of removals matters. User a can go because b is still a full user; once a and off
    // are gone, b is the last one and is refused.
    EXPECT_EQ(remove("/user", a), "");
    EXPECT_EQ(remove("/user", off), "") << "a disabled full user goes while b remains";
    EXPECT_EQ(remove("/user", b), "failure: can not remove last full user");
    // The two rows left are b and reader, so the refused removal took nothing away.
    EXPECT_EQ(count("/user"), 2u);
    EXPECT_EQ(remove("/user", reader), "");
    EXPECT_EQ(remove("/user", b, true), "") << "the program's own removal is never refused";
}

TEST_F(Hooks, UserWithoutGroupIsFull) {
    add("/user/group", {{"name", "full"}}, true);
    // The group is given but empty, and is treated like a missing one.
    EXPECT_EQ(add("/user", {{"name", "u"}, {"group", ""}})->get("group"), "full");
}

TEST_F(Hooks, AddressesFillNetworkAndRefuseDuplicates) {
    ether("ether1");
    ether("ether2");
    add("/interface/bridge", {{"name", "bridge"}});
    add("/ip/address", {{"address", "192.168.88.1/24"}, {"interface", "bridge"}});
    // The duplicate check takes address and interface together: the same address is refused on
    // bridge here but accepted on ether2 just below.
    EXPECT_EQ(addErr("/ip/address", {{"address", "192.168.88.1/24"}, {"interface", "bridge"}}),
              "failure: already have such address");
    add("/ip/address", {{"address", "192.168.88.1/24"}, {"interface", "ether2"}});

    auto a = add("/ip/address", {{"address", "10.0.0.1/30"}, {"interface", "ether1"}});
    EXPECT_EQ(a->get("network"), "10.0.0.0");
    EXPECT_EQ(a->get("actual-interface"), "ether1");
    EXPECT_EQ(set("/ip/address", a, {{"address", "10.0.1.5/24"}, {"network", "1.2.3.4"}}), "");
    EXPECT_EQ(a->get("network"), "10.0.1.0") << "a new address replaces a given network";
    // Moving the address to another interface leaves the network alone, but actual-interface has
    // to follow.
    EXPECT_EQ(set("/ip/address", a, {{"interface", "ether2"}}), "");
    EXPECT_EQ(a->get("network"), "10.0.1.0");
    EXPECT_EQ(a->get("actual-interface"), "ether2");

    auto p2p =
        add("/ip/address",
            {{"address", "10.10.10.1/32"}, {"network", "10.10.10.2"}, {"interface", "ether1"}});
    EXPECT_EQ(p2p->get("network"), "10.10.10.2");
    // IPv6 follows the same rule: a /64 clears the low 64 bits, so 2001:db8::1 gives 2001:db8::.
    auto v6 = add("/ip/address", {{"address", "2001:db8::1/64"}, {"interface", "ether1"}});
    EXPECT_EQ(v6->get("network"), "2001:db8::");
}

TEST_F(Hooks, AddressChangesRebuildConnectedRoutes) {
    ether("ether1");
    auto a = add("/ip/address", {{"address", "10.1.2.3/24"}, {"interface", "ether1"}});
    // Collects just the routes flagged as connected, so the static route added later does not
    // disturb the comparisons.
    auto connected = [&] {
        std::vector<std::string> dst;
        for (const auto& rt : r.itemsOf(menu("/ip/route")))
            if (rt->B("connect")) dst.push_back(rt->get("dst-address"));
        return dst;
    };
    EXPECT_EQ(connected(), std::vector<std::string>{"10.1.2.0/24"});
    set("/ip/address", a, {{"address", "10.9.0.1/16"}});
    EXPECT_EQ(connected(), std::vector<std::string>{"10.9.0.0/16"});
    auto route = add("/ip/route", {{"gateway", "10.9.3.3"}});
    EXPECT_EQ(route->get("immediate-gw"), "10.9.3.3%ether1");
    remove("/ip/address", a);
    EXPECT_TRUE(connected().empty());
}

TEST_F(Hooks, NewInterfacesGetMacAndLayerTwoMtu) {
    auto first = ether("ether1")->get("mac-address");
    EXPECT_FALSE(first.empty());
    // The row asks for an l2mtu of 9000 but ends up with 1576, so the given value is replaced even
    // for a row the program adds.
    auto vlan =
        add("/interface/vlan",
            {{"name", "v10"}, {"vlan-id", "10"}, {"interface", "ether1"}, {"l2mtu", "9000"}}, true);
    EXPECT_EQ(vlan->get("l2mtu"), "1576");
    // Generated MAC addresses differ between interfaces; a VLAN does not take over that of its
    // parent.
    EXPECT_NE(vlan->get("mac-address"), first);
    auto br = add("/interface/bridge", {{"name", "br"}});
    EXPECT_EQ(br->get("l2mtu"), "65535");
    EXPECT_EQ(br->get("max-l2mtu"), "65535");
    // A PPPoE client is an interface without a hardware address of its own, so neither MAC nor
    // default-name is filled in.
    auto pppoe = add("/interface/pppoe-client", {{"name", "out1"}, {"interface", "ether1"}});
    EXPECT_FALSE(pppoe->has("mac-address"));
    EXPECT_FALSE(pppoe->has("default-name"));
}

TEST_F(Hooks, WireGuardKeys) {
    auto made = add("/interface/wireguard", {{"name", "wg1"}});
    EXPECT_FALSE(made->has("mac-address"));
    const std::string priv = made->get("private-key");
    // A key is 32 bytes, and base64 turns these into 44 characters: ten full groups of three bytes
    // and one padded group make eleven blocks of four.
    ASSERT_EQ(priv.size(), 44u);
    auto [key, ok] = wgParseKey(priv);
    ASSERT_TRUE(ok);
    // A Curve25519 private key has fixed bits: the lowest three bits of the first byte are clear,
    // and in the last byte the top bit is clear and the next one set. Masking that byte with 0xC0
    // therefore leaves 0x40.
    EXPECT_EQ(key[0] & 7, 0);
    EXPECT_EQ(key[31] & 0xC0, 0x40);
    EXPECT_EQ(made->get("public-key"), wgKeyText(wgPublic(key)));

    EXPECT_EQ(addErr("/interface/wireguard", {{"name", "wg2"}, {"private-key", "not a key"}}),
              "invalid value for argument private-key");
    // The refused add must not leave a half-made interface behind.
    EXPECT_FALSE(iface("wg2"));

    WgKey other = wgNewPrivate();
    // A usable private key is kept as given, while the public key is always derived from it, so
    // the supplied "junk" is overwritten even on an internal add.
    auto given =
        add("/interface/wireguard",
            {{"name", "wg3"}, {"private-key", wgKeyText(other)}, {"public-key", "junk"}}, true);
    EXPECT_EQ(given->get("private-key"), wgKeyText(other));
    EXPECT_EQ(given->get("public-key"), wgKeyText(wgPublic(other)));

    // A new key brings its public key; a bad one is stored as typed and changes nothing else.
    EXPECT_EQ(set("/interface/wireguard", made, {{"private-key", wgKeyText(other)}}), "");
    EXPECT_EQ(made->get("public-key"), wgKeyText(wgPublic(other)));
    EXPECT_EQ(set("/interface/wireguard", made, {{"private-key", "bad"}}), "");
    EXPECT_EQ(made->get("private-key"), "bad");
    EXPECT_EQ(made->get("public-key"), wgKeyText(wgPublic(other)));
}

TEST_F(Hooks, BridgePorts) {
    ether("ether2");
    ether("ether3");
    auto br = add("/interface/bridge", {{"name", "bridge1"}});
    auto port = [](const std::string& i, const std::string& b) {
        return Args{{"interface", i}, {"bridge", b}};
    };
    // The interface ether3 exists but is not a bridge, so it is no valid value for this field.
    EXPECT_EQ(addErr("/interface/bridge/port", port("ether2", "ether3")),
              "input does not match any value of bridge");
    // The slave flag sits on the interface row, not on the port row, so a refused port must leave
    // it untouched.
    EXPECT_FALSE(iface("ether2")->B("slave"));
    // Here the bridge value is valid in itself; the refusal comes from interface and bridge being
    // the same.
    EXPECT_EQ(addErr("/interface/bridge/port", port("bridge1", "bridge1")),
              "failure: can not add bridge to itself");

    auto p = add("/interface/bridge/port", port("ether2", "bridge1"));
    EXPECT_EQ(p->get("status"), "in-bridge");
    EXPECT_EQ(p->get("role"), "designated-port");
    EXPECT_TRUE(iface("ether2")->B("slave"));
    EXPECT_EQ(addErr("/interface/bridge/port", port("ether2", "bridge1")),
              "failure: device already added as bridge port");
    // A second port makes the bridge removal below clean up more than one row.
    add("/interface/bridge/port", port("ether3", "bridge1"));

    // Removing a bridge takes its port rows along and clears the slave flag of the former members,
    // which frees them for use elsewhere.
    EXPECT_EQ(remove("/interface/bridge", br), "");
    EXPECT_EQ(count("/interface/bridge/port"), 0u);
    EXPECT_FALSE(iface("ether2")->B("slave"));
    EXPECT_FALSE(iface("ether3")->B("slave"));
}

TEST_F(Hooks, RenamedInterfaceKeepsItsPortsAndRows) {
    auto e = ether("ether2");
    auto br = add("/interface/bridge", {{"name", "bridge1"}});
    add("/interface/bridge/port", {{"interface", "ether2"}, {"bridge", "bridge1"}});
    // There is one simulator port row although two interfaces exist: it belongs to ether2, and the
    // bridge has none.
    ASSERT_EQ(count("/sim/port"), 1u);

    // Other rows refer to interfaces by name, so a rename has to be written into each row that
    // holds the old name. Otherwise the port would point at interfaces that no longer exist.
    EXPECT_EQ(set("/interface/ethernet", e, {{"name", "lan"}}), "");
    EXPECT_EQ(set("/interface/bridge", br, {{"name", "br-lan"}}), "");
    auto port = r.itemsOf(menu("/interface/bridge/port")).at(0);
    EXPECT_EQ(port->get("interface"), "lan");
    EXPECT_EQ(port->get("bridge"), "br-lan");
    EXPECT_EQ(r.itemsOf(menu("/sim/port")).at(0)->get("interface"), "lan");
    // Syncing again must recognise the port under its new name. If the row still said ether2, the
    // sync could not match it to lan.
    r.syncSimPorts();
    EXPECT_EQ(count("/sim/port"), 1u);

    // Removal finds the ports by the current bridge name, so it works here only if the rename
    // reached the port row.
    EXPECT_EQ(remove("/interface/bridge", br), "");
    EXPECT_EQ(count("/interface/bridge/port"), 0u);
    EXPECT_FALSE(iface("lan")->B("slave"));
}

TEST_F(Hooks, DisablingAnInterfaceLogsLinkDown) {
    r.sim = newSim(r);
    auto e = ether("ether3");
    EXPECT_EQ(set("/interface/ethernet", e, {{"disabled", "yes"}}), "");
    EXPECT_EQ(set("/interface/ethernet", e, {{"disabled", "no"}}), "");
    // The list holds one message for two changes: enabling the interface again logs nothing under
    // these topics.
    EXPECT_EQ(logged("interface,info"), std::vector<std::string>{"ether3 link down"});
}

TEST_F(Hooks, SimpleQueueTargetAndLimit) {
    // The target list is split at commas, blanks around an entry are trimmed and the empty entry
    // is dropped. A bare IPv4 address gets /32 and a bare IPv6 address /128, while a prefix or an
    // interface name stays as typed. The name ether3 passes although no such interface was added.
    auto q = add("/queue/simple", {{"name", "q"},
                                   {"target", " 192.168.88.10 ,,192.168.88.0/24,ether3,fd00::5"},
                                   {"max-limit", "5M"}});
    EXPECT_EQ(q->get("target"), "192.168.88.10/32,192.168.88.0/24,ether3,fd00::5/128");
    // A single limit is written to both sides of the slash, so 5M becomes 5M/5M; a pair such as
    // 2M/8M is kept.
    EXPECT_EQ(q->get("max-limit"), "5M/5M");
    auto q2 = add("/queue/simple", {{"name", "q2"}, {"target", "ether1"}, {"max-limit", "2M/8M"}});
    EXPECT_EQ(q2->get("max-limit"), "2M/8M");
}

TEST_F(Hooks, SimulatedClientGetsRandomMac) {
    ether("ether2");
    // Without a simulator no MAC is made up, so the client has to be added again after one is
    // installed.
    auto noSim = add("/sim/client", {{"name", "a"}, {"interface", "ether2"}});
    EXPECT_FALSE(noSim->has("mac-address"));
    r.sim = newSim(r);
    auto c = add("/sim/client", {{"name", "b"}, {"kind", "laptop"}, {"interface", "ether2"}});
    // Six pairs of hex digits and five colons make 17 characters; the value is random, so just its
    // length is checked.
    EXPECT_EQ(c->get("mac-address").size(), 17u);
    auto kept = add("/sim/client",
                    {{"name", "c"}, {"mac-address", "02:00:00:00:00:01"}, {"interface", "ether2"}});
    EXPECT_EQ(kept->get("mac-address"), "02:00:00:00:00:01");
}

// Sessions as the network would have opened them.
class Sessions : public Hooks {
  protected:
    void SetUp() override { r.sim = newSim(r); }
    // Sessions are added as the program's own rows, and no matching user row is needed. They all
    // share one MAC and server, so tests tell them apart by user and address.
    ItemP hotspotSession(const std::string& user, const std::string& addr) {
        return add("/ip/hotspot/active",
                   {{"user", user},
                    {"address", addr},
                    {"mac-address", "02:00:00:00:00:01"},
                    {"server", "hs1"}},
                   true);
    }
    // Gives one entry per session, so a user logged in twice appears twice.
    std::vector<std::string> sessionUsers() {
        std::vector<std::string> out;
        for (const auto& s : r.itemsOf(menu("/ip/hotspot/active"))) out.push_back(s->get("user"));
        return out;
    }
    std::vector<std::string> logouts() { return logged("hotspot,account,info,debug"); }
};

TEST_F(Sessions, RemovingHotspotUserLogsOutItsSessions) {
    auto u = add("/ip/hotspot/user", {{"name", "u"}});
    // The second user's session has to survive, which shows that sessions are picked by user name.
    add("/ip/hotspot/user", {{"name", "v"}});
    hotspotSession("u", "10.5.50.2");
    hotspotSession("u", "10.5.50.3");
    hotspotSession("v", "10.5.50.4");
    EXPECT_EQ(remove("/ip/hotspot/user", u), "");
    EXPECT_EQ(sessionUsers(), std::vector<std::string>{"v"});
    // Each ended session logs its own line with user, address and reason, in the order the
    // sessions were opened.
    EXPECT_EQ(logouts(), (std::vector<std::string>{"u (10.5.50.2): logged out: user removed",
                                                   "u (10.5.50.3): logged out: user removed"}));
    EXPECT_FALSE(r.byName("/ip/hotspot/user", "u"));
}

TEST_F(Sessions, DisablingAndRenamingHotspotUser) {
    auto u = add("/ip/hotspot/user", {{"name", "u"}});
    auto w = add("/ip/hotspot/user", {{"name", "w"}});
    hotspotSession("u", "10.5.50.2");
    hotspotSession("w", "10.5.50.3");
    // Sessions carry the user's name, so a rename must update them too; otherwise the disabling
    // that follows would find no session for u2.
    EXPECT_EQ(set("/ip/hotspot/user", u, {{"name", "u2"}}), "");
    EXPECT_EQ(sessionUsers(), (std::vector<std::string>{"u2", "w"}));
    EXPECT_EQ(set("/ip/hotspot/user", u, {{"disabled", "yes"}}), "");
    // Disabling a user who is already disabled is accepted and logs no second logout.
    EXPECT_EQ(set("/ip/hotspot/user", u, {{"disabled", "yes"}}), "");
    EXPECT_EQ(sessionUsers(), std::vector<std::string>{"w"});
    EXPECT_EQ(logouts(), std::vector<std::string>{"u2 (10.5.50.2): logged out: user disabled"});

    // Renamed and disabled in one change: the sessions still go.
    EXPECT_EQ(set("/ip/hotspot/user", w, {{"name", "w2"}, {"disabled", "yes"}}), "");
    EXPECT_TRUE(sessionUsers().empty());
}

TEST_F(Sessions, AdministratorRemovesHotspotSession) {
    auto s = hotspotSession("u", "10.5.50.2");
    // The marker says that the hook has ended the session itself, so the row is already gone and
    // the caller must not treat the text as a failure. Commands turn it into success.
    EXPECT_EQ(remove("/ip/hotspot/active", s), "__handled");
    EXPECT_TRUE(sessionUsers().empty());
    EXPECT_EQ(logouts(), std::vector<std::string>{"u (10.5.50.2): logged out: admin reset"});

    auto quiet = hotspotSession("u", "10.5.50.3");
    // An internal removal gets the ordinary empty result, and no logout is logged.
    EXPECT_EQ(remove("/ip/hotspot/active", quiet, true), "");
    EXPECT_TRUE(sessionUsers().empty());
    EXPECT_EQ(logouts().size(), 1u) << "the program's own removal is a plain removal";
}

TEST_F(Sessions, PppSessionsEndWithTheirSecret) {
    auto secret = add("/ppp/secret", {{"name", "alice"}, {"password", "x"}});
    add("/ppp/secret", {{"name", "bob"}, {"password", "x"}});
    auto session = [&](const std::string& name) {
        return add("/ppp/active", {{"name", name}, {"service", "pppoe"}, {"address", "10.0.0.9"}},
                   true);
    };
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& s : r.itemsOf(menu("/ppp/active"))) out.push_back(s->get("name"));
        return out;
    };

    // Ending a session by hand also writes the reason to the secret of the same name, which
    // outlives the session.
    EXPECT_EQ(remove("/ppp/active", session("alice")), "__handled");
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(secret->get("last-disconnect-reason"), "admin-reset");

    session("alice");
    session("bob");
    // Disabling a secret ends the sessions that carry its name and leaves bob's open. The reason
    // recorded differs from that of a manual removal.
    EXPECT_EQ(set("/ppp/secret", secret, {{"disabled", "yes"}}), "");
    EXPECT_EQ(names(), std::vector<std::string>{"bob"});
    EXPECT_EQ(secret->get("last-disconnect-reason"), "secret disabled");

    auto bob = r.byName("/ppp/secret", "bob");
    // Unlike removing a session, removing a secret gives the ordinary empty result; bob's session
    // goes with it.
    EXPECT_EQ(remove("/ppp/secret", bob), "");
    EXPECT_TRUE(names().empty());
    EXPECT_FALSE(r.byName("/ppp/secret", "bob"));
}

TEST_F(Hooks, HotspotUserDropsZeroLimits) {
    // A zero limit is dropped in both notations, "0s" for a time and "0" for a byte count, while
    // the 10 stays.
    auto u = add("/ip/hotspot/user", {{"name", "u"},
                                      {"limit-uptime", "0s"},
                                      {"limit-bytes-total", "0"},
                                      {"limit-bytes-in", "10"}});
    EXPECT_FALSE(u->has("limit-uptime"));
    EXPECT_FALSE(u->has("limit-bytes-total"));
    EXPECT_EQ(u->get("limit-bytes-in"), "10");
}

TEST_F(Hooks, FilesAddressListsAndCertificatesAreStamped) {
    auto f = add("/file", {{"name", "a.txt"}, {"contents", "hello"}});
    EXPECT_EQ(f->get("size"), "5");
    // A stamp is 19 characters long, as a date like 2024-03-09, one separator and a time like
    // 08:15:00 would be. The fixed length matters below, where two stamps are compared as text.
    EXPECT_EQ(f->get("creation-time").size(), 19u);
    EXPECT_EQ(f->get("creation-time"), f->get("last-modified"));
    // A directory holds no contents: the given "x" is dropped and the size is 0 instead of 1.
    auto dir = add("/file", {{"name", "d"}, {"type", "directory"}, {"contents", "x"}});
    EXPECT_FALSE(dir->has("contents"));
    EXPECT_EQ(dir->get("size"), "0");

    // Moving the router's clock 365 days ahead proves that the stamp comes from the router's time
    // and not from the host clock.
    r.clockOff = std::chrono::hours(24 * 365);
    auto entry = add("/ip/firewall/address-list", {{"list", "l"}, {"address", "1.2.3.4"}});
    EXPECT_EQ(entry->get("creation-time"), fmtStamp(r.now()));
    EXPECT_GT(entry->get("creation-time"), f->get("creation-time"));

    // A certificate without a common name takes its row name; a given one is kept.
    EXPECT_EQ(add("/certificate", {{"name", "ca"}})->get("common-name"), "ca");
    EXPECT_EQ(add("/certificate", {{"name", "c2"}, {"common-name", "x"}})->get("common-name"), "x");
}

// The clock in a fixed host zone, restored afterwards.
class ClockHooks : public Hooks {
  protected:
    // Holds a copy of the text, since the pointer from getenv may no longer be valid once the
    // variable is changed.
    std::string saved;
    // Tells an unset TZ from one set to an empty string, so that the teardown can restore either
    // state.
    bool had = false;
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) had = true, saved = tz;
    }
    // TZ belongs to the whole process, so without this step the zone of one test would leak into
    // those that run after it. GoogleTest also calls this after a failed assertion in the test
    // body.
    void TearDown() override {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Changing the variable is not enough by itself; tzset makes the C library read it again.
        tzset();
    }
    void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // The get hook has to run before the row is copied, because it fills in the current date, time
    // and offset. The copy is a snapshot that later changes do not touch.
    Item read() {
        auto it = r.single("/system/clock");
        getHooks.at("/system/clock")(r, *it);
        return *it;
    }
    std::string setClock(const Args& args) {
        return set("/system/clock", r.single("/system/clock"), args);
    }
};

TEST_F(ClockHooks, SetTimeKeepsDate) {
    zone("UTC0");
    std::string date = read().get("date");
    ASSERT_EQ(setClock({{"time", "12:30:00"}}), "");
    Item now = read();
    // The clock keeps running after it is set, so the test allows a window of five seconds.
    // Comparing as text works because each part has two digits.
    EXPECT_GE(now.get("time"), "12:30:00");
    EXPECT_LE(now.get("time"), "12:30:05");
    EXPECT_EQ(now.get("date"), date);

    // Hours past the day carry into the next one.
    ASSERT_EQ(setClock({{"date", "2024-02-28"}}), "");
    // The leading blank is accepted. 49 hours are two days and one hour, and 2024 is a leap year,
    // so counting from 28 February passes the 29th and ends on 1 March at 01:00.
    ASSERT_EQ(setClock({{"time", " 49:00:00"}}), "");
    EXPECT_EQ(read().get("time").substr(0, 5), "01:00");
    EXPECT_EQ(read().get("date"), "2024-03-01");
}

TEST_F(ClockHooks, DateForms) {
    zone("UTC0");
    // Month names are accepted in any of these letter cases, and the form with numbers and slashes
    // puts the month first, so 03/09 is 9 March.
    for (const char* text :
         {"2024-03-09", "Mar/09/2024", "mar/09/2024", "MAR/09/2024", "03/09/2024"}) {
        ASSERT_EQ(setClock({{"time", "08:15:00"}, {"date", text}}), "") << text;
        Item now = read();
        EXPECT_EQ(now.get("date"), "2024-03-09") << text;
        EXPECT_EQ(now.get("time").substr(0, 5), "08:15") << text;
    }
    // The calendar is checked too: 30 February is refused although 2024 has a 29th. Day and month
    // need two digits, trailing text is not ignored, and the year 3000 is out of range.
    for (const char* text : {"2024-02-30", "2024-3-9", "Mar/9/2024", "9.3.2024", "2024-13-01", "",
                             "2024-03-09x", "3000-01-01"})
        EXPECT_EQ(setClock({{"date", text}}), "invalid value for argument date") << text;
    // A time needs three numeric parts separated by colons, and an hour count too large to handle
    // is refused rather than wrapped.
    for (const char* text : {"12:30", "a:b:c", "12-30-00", "99999999999:00:00"})
        EXPECT_EQ(setClock({{"time", text}}), "invalid value for argument time") << text;
    // None of the refused values moved the clock from the last accepted date.
    EXPECT_EQ(read().get("date"), "2024-03-09");
}

TEST_F(ClockHooks, RefusedChangeStoresNothing) {
    zone("UTC0");
    // The zone is valid but the date is not. The change is refused as a whole, so the zone keeps
    // the value it had on the bare router.
    EXPECT_EQ(setClock({{"time-zone-name", "Europe/Riga"}, {"date", "bad"}}),
              "invalid value for argument date");
    EXPECT_EQ(r.single("/system/clock")->get("time-zone-name"), "Africa/Banjul");
    EXPECT_EQ(setClock({{"time-zone-name", "Europe/Riga"}}), "");
    EXPECT_EQ(r.single("/system/clock")->get("time-zone-name"), "Europe/Riga");
    EXPECT_EQ(r.clockOff.load(), Clock::duration{0}) << "only time and date move the clock";
}

TEST_F(ClockHooks, GmtOffsetOfTheHostZone) {
    // POSIX zone strings count hours west of Greenwich, so the sign is reversed: XST-1 is one hour
    // ahead of UTC and reads as +01:00, while YST+5:30 reads as -05:30.
    zone("XST-1");
    EXPECT_EQ(read().get("gmt-offset"), "+01:00");
    zone("YST+5:30");
    EXPECT_EQ(read().get("gmt-offset"), "-05:30");
    zone("UTC0");
    EXPECT_EQ(read().get("gmt-offset"), "+00:00");
}

TEST_F(Hooks, ServicePortChecksAndReapply) {
    auto svc = add("/ip/service", {{"name", "api"}, {"port", "8728"}}, true);
    // A promise can be fulfilled once; a second callback would make set_value throw. The test
    // therefore also relies on the earlier changes not triggering the callback.
    std::promise<std::string> applied;
    auto done = applied.get_future();
    r.onSvc = [&](const std::string& name) { applied.set_value(name); };

    EXPECT_EQ(set("/ip/service", svc, {{"address", "10.0.0.0/8"}}), "");
    // Changing the address alone must not re-apply the service, so the wait has to run out. A
    // timed-out wait leaves the future usable for the second wait below.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // These values lie outside the port range of 1 to 65535, and the stored port stays as it was.
    for (const char* bad : {"0", "70000", "-1"})
        EXPECT_EQ(set("/ip/service", svc, {{"port", bad}}), "invalid value for argument port")
            << bad;
    EXPECT_EQ(svc->get("port"), "8728");

    EXPECT_EQ(set("/ip/service", svc, {{"port", "8080"}}), "");
    // The callback need not have run by the time the change returns, hence the generous limit
    // instead of an immediate check.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done.get(), "api");
}

// The same hooks as a user meets them through commands.
class HooksThroughExec : public RouterTest {
  protected:
    // Gives the router a simulator and a single full user, admin, whom the tests below rely on
    // being the last one.
    void SetUp() override {
        r.sim = newSim(r);
        put("/user/group", {{"name", "full"}});
        put("/user", {{"name", "admin"}, {"group", "full"}});
    }
    std::string err(const Out& o) { return o.err ? o.err->Msg : ""; }
};

TEST_F(HooksThroughExec, RemovingSessionsAnswersSuccess) {
    for (const char* addr : {"10.5.50.2", "10.5.50.3"})
        put("/ip/hotspot/active",
            {{"user", "u"}, {"address", addr}, {"mac-address", "02:00:00:00:00:01"}});
    // Both rows are named in one command, so the first handled session must not stop the second
    // from being removed.
    Out o = run("/ip/hotspot/active/remove", {{"numbers", "*1,*2"}});
    EXPECT_TRUE(o.ok()) << err(o);
    EXPECT_TRUE(column("/ip/hotspot/active", "user").empty());

    put("/ppp/secret", {{"name", "alice"}});
    put("/ppp/active", {{"name", "alice"}, {"service", "pppoe"}});
    o = run("/ppp/active/remove", {{"numbers", "*1"}});
    EXPECT_TRUE(o.ok()) << err(o);
    // The reason reaches the secret by this route as well, as with a direct removal.
    EXPECT_EQ(column("/ppp/secret", "last-disconnect-reason"),
              std::vector<std::string>{"admin-reset"});
}

TEST_F(HooksThroughExec, LastFullUserAndDefaultGroup) {
    EXPECT_EQ(err(run("/user/remove", {{"numbers", "admin"}})),
              "failure: can not remove last full user");
    // No group is given here at all, and the user still becomes a full one. That is why second can
    // be removed afterwards: admin remains.
    EXPECT_TRUE(run("/user/add", {{"name", "second"}, {"password", "x"}}).ok());
    EXPECT_EQ(column("/user", "group"), (std::vector<std::string>{"full", "full"}));
    EXPECT_TRUE(run("/user/remove", {{"numbers", "second"}}).ok());
    EXPECT_EQ(column("/user", "name"), std::vector<std::string>{"admin"});
}

TEST_F(HooksThroughExec, ClockAndServices) {
    EXPECT_TRUE(run("/system/clock/set", {{"date", "2031-07-04"}}).ok());
    ASSERT_TRUE(run("/system/clock/print").ok());
    // Printing leaves its result in rows; this is asserted first because the next line reads the
    // first entry.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("date"), "2031-07-04");
    EXPECT_EQ(err(run("/system/clock/set", {{"time", "12:30"}})),
              "invalid value for argument time");

    put("/ip/service", {{"name", "www"}, {"port", "80"}});
    EXPECT_EQ(err(run("/ip/service/set", {{"numbers", "www"}, {"port", "70000"}})),
              "invalid value for argument port");
    // The refused command must leave the stored port at 80.
    EXPECT_EQ(column("/ip/service", "port"), std::vector<std::string>{"80"});
}

}  // namespace
}  // namespace nelvar
