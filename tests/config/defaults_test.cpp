/*
 * Builds whole routers from a model key, with or without the default configuration, and compares
 * the resulting tables with literal values. Small helpers flatten a menu into one comma-joined
 * string, so a single comparison covers the number of rows, their order and their values. Most
 * tests build their own router and read it without a lock, but those that change its tables
 * directly hold its mutex while they do. The hook table is shared by the whole process, so the
 * test that replaces an entry in it puts the old state back.
 */
#include "config/defaults.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "config/factory_router.h"
#include "core/hooks.h"
#include "core/power.h"
#include "core/router.h"

namespace nelvar {
namespace {

// Items come in table order, which the index-based checks below rely on. The path must name an
// existing menu, because the result of menuAt is dereferenced directly.
std::vector<ItemP> rows(Router& r, const std::string& path) { return r.itemsOf(*menuAt(path)); }

// One value of every row of a menu, joined by ",".
std::string column(Router& r, const std::string& path, const std::string& key) {
    // The comma depends on the text so far, not on the row number: "a" then "" gives "a,", while
    // "" then "a" gives just "a".
    std::string out;
    for (const auto& it : rows(r, path)) out += (out.empty() ? "" : ",") + it->get(key);
    return out;
}

// "interface:bridge" of every bridge port, joined by ",".
std::string bridgePorts(Router& r) {
    std::string out;
    for (const auto& p : rows(r, "/interface/bridge/port"))
        out += (out.empty() ? "" : ",") + p->get("interface") + ":" + p->get("bridge");
    return out;
}

// Names of the simulated ports whose cable flag is set, in port order; the others are left out, so
// "" means nothing is plugged in.
std::string cabled(Router& r) {
    std::string out;
    for (const auto& p : rows(r, "/sim/port"))
        if (p->B("cable")) out += (out.empty() ? "" : ",") + p->get("interface");
    return out;
}

std::string connectedRoutes(Router& r) {
    std::string out;
    for (const auto& rt : rows(r, "/ip/route"))
        if (rt->B("connect"))
            out += (out.empty() ? "" : ",") + rt->get("dst-address") + "@" + rt->get("gateway");
    return out;
}

// What one model must look like in both builds. Only the bare build is spelled out where the full
// one can be derived from it.
struct ModelCase {
    const char* key;
    const char* interfaces;  // /interface in table order, without the default configuration
    int macSeq;              // without the default configuration; the bridges add two
    const char* cabled;
    const char* bridgePorts;  // with the default configuration; L = bridge-lan, H = hotspot
};

// Turns the short form of the table into what bridgePorts returns: "ether2:L,ether3:H" becomes
// "ether2:bridge-lan,ether3:bridge-hotspot". The search restarts from the beginning after each
// replacement and still ends, because neither replacement contains ":L" or ":H" with a capital
// letter.
std::string expandBridges(std::string s) {
    for (auto [from, to] : {std::pair{":L", ":bridge-lan"}, std::pair{":H", ":bridge-hotspot"}})
        for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, 2, to);
    return s;
}

// In each row macSeq equals the number of interfaces, since every port and radio takes one
// address: hap-ax2 has five ports and two radios, hence 7. A new model needs both values kept in
// step. ether1 is in none of the bridge lists.
const ModelCase kModels[] = {
    {"rb4011",
     "ether1,ether2,ether3,ether4,ether5,ether6,ether7,ether8,ether9,ether10,sfp-sfpplus1", 11,
     "ether1,ether2,ether6,ether7",
     "ether2:L,ether3:L,ether4:L,ether5:L,ether6:H,ether7:H,ether8:H,ether9:H,ether10:H,"
     "sfp-sfpplus1:H"},
    {"hap-ax2", "ether1,ether2,ether3,ether4,ether5,wifi1,wifi2", 7, "ether1,ether2,ether4,ether5",
     "ether2:L,ether3:L,ether4:H,ether5:H,wifi1:H,wifi2:H"},
    {"chr", "ether1,ether2,ether3,ether4", 4, "ether1,ether2,ether3,ether4",
     "ether2:L,ether3:H,ether4:H"},
    {"hap-ac2", "ether1,ether2,ether3,ether4,ether5,wlan1,wlan2", 7, "ether1,ether2,ether4,ether5",
     "ether2:L,ether3:L,ether4:H,ether5:H,wlan1:H,wlan2:H"},
    {"ccr1009", "ether1,ether2,ether3,ether4,ether5,ether6,ether7,combo1,sfp-sfpplus1", 9,
     "ether1,ether2,ether5,ether6",
     "ether2:L,ether3:L,ether4:L,ether5:H,ether6:H,ether7:H,combo1:H,sfp-sfpplus1:H"},
    {"wap-ac", "ether1,wlan1,wlan2", 3, "ether1", "wlan1:H,wlan2:H"},
};

TEST(FactoryConfig, InterfacesPortsAndMACSequencePerModel) {
    for (const auto& c : kModels) {
        // Adds the model key to any failure message, as the same checks run for every row of the
        // table.
        SCOPED_TRACE(c.key);
        auto plain = factoryRouter(c.key, false);
        EXPECT_EQ(column(*plain, "/interface", "name"), c.interfaces);
        EXPECT_EQ(plain->macSeq, c.macSeq);
        EXPECT_EQ(cabled(*plain), c.cabled);
        // Simulated ports mirror the ethernet menu, not /interface: the wifi1 and wifi2 of hap-ax2
        // have no port row.
        EXPECT_EQ(column(*plain, "/sim/port", "interface"),
                  column(*plain, "/interface/ethernet", "name"));
        EXPECT_EQ(bridgePorts(*plain), "");
        EXPECT_EQ(connectedRoutes(*plain), "");
        EXPECT_TRUE(plain->dirty);

        auto full = factoryRouter(c.key, true);
        // The bridges come after all ports and radios, so the default configuration does not shift
        // the numbering of the hardware interfaces.
        EXPECT_EQ(column(*full, "/interface", "name"),
                  std::string(c.interfaces) + ",bridge-lan,bridge-hotspot");
        EXPECT_EQ(full->macSeq, c.macSeq + 2);
        EXPECT_EQ(cabled(*full), c.cabled);
        EXPECT_EQ(bridgePorts(*full), expandBridges(c.bridgePorts));
        // Both subnets are there on every model, even on wap-ac, where bridge-lan has no member
        // port at all.
        EXPECT_EQ(connectedRoutes(*full), "192.168.88.0/24@bridge-lan,10.5.50.0/24@bridge-hotspot");
    }
}

// Addresses run on in the order interfaces are created, across all kinds: ether5 ends in C5, wifi1
// takes C6 and the first bridge C8. Adding a port to the model would therefore move every radio
// and bridge address.
TEST(FactoryConfig, MACNumberingFromTheBaseAddress) {
    auto r = factoryRouter("hap-ax2", true);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"ether1", "48:A9:8A:12:34:C1"},        {"ether2", "48:A9:8A:12:34:C2"},
        {"ether5", "48:A9:8A:12:34:C5"},        {"wifi1", "48:A9:8A:12:34:C6"},
        {"wifi2", "48:A9:8A:12:34:C7"},         {"bridge-lan", "48:A9:8A:12:34:C8"},
        {"bridge-hotspot", "48:A9:8A:12:34:C9"}};
    for (const auto& [name, mac] : want) {
        ItemP it = r->byName("/interface", name);
        ASSERT_TRUE(it) << name;
        EXPECT_EQ(it->get("mac-address"), mac) << name;
    }
    EXPECT_EQ(r->byName("/interface", "ether1")->get("orig-mac-address"), "48:A9:8A:12:34:C1");
    EXPECT_EQ(r->byName("/interface", "wifi1")->get("channel.band"), "5ghz-ax");
    EXPECT_EQ(r->byName("/interface", "wifi2")->get("channel.band"), "2ghz-ax");

    // The carry of the last byte goes into the fifth, which wraps on its own.
    Router c;
    const uint8_t base[6] = {0x48, 0xA9, 0x8A, 0x12, 0x34, 0xC0};
    std::copy(base, base + 6, c.baseMAC);
    std::string mac;
    // The counter is raised before it is used, so the 64th call adds 0x40 to 0xC0. That makes
    // 0x100: the last byte becomes 00 and the carry lifts 0x34 to 0x35.
    for (int i = 0; i < 64; i++) mac = c.nextMAC();
    EXPECT_EQ(mac, "48:A9:8A:12:35:00");
    c.baseMAC[4] = 0xFF;
    // The next call uses 0x41, and 0xC0 + 0x41 = 0x101 leaves 01 with a carry. The fifth byte goes
    // from FF to 00, and the fourth stays 12.
    c.macSeq = 0x40;
    EXPECT_EQ(c.nextMAC(), "48:A9:8A:12:00:01");
    EXPECT_EQ(c.macSeq, 0x41);
}

// Each case checks one port of one model. The two rb2011 rows show that ports of the same router
// can differ in speed class, and the hap-ax3 row that a 2.5G port advertises no 1G half duplex.
TEST(FactoryConfig, WiredPortSpeedsAndCables) {
    struct Case {
        const char *key, *iface, *cls, *speed, *advertise;
    };
    const Case cases[] = {
        {"rb2011", "ether5", "1G", "1G-baseT-full",
         "10M-baseT-half,10M-baseT-full,100M-baseT-half,100M-baseT-full,1G-baseT-half,"
         "1G-baseT-full"},
        {"rb2011", "ether6", "100M", "100M-baseT-full",
         "10M-baseT-half,10M-baseT-full,100M-baseT-half,100M-baseT-full"},
        {"hap-ax3", "ether1", "2.5G", "2.5G-baseT",
         "10M-baseT-half,10M-baseT-full,100M-baseT-half,100M-baseT-full,1G-baseT-full,"
         "2.5G-baseT"},
        {"rb4011", "sfp-sfpplus1", "10G", "10G-baseSR-LR", "10G-baseSR-LR"},
        {"hex-s", "sfp1", "1G", "1G-baseX", "1G-baseX"},
        {"ccr1009", "combo1", "1G", "1G-baseT-full", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.iface);
        auto r = factoryRouter(c.key, false);
        ItemP it = r->byName("/interface", c.iface);
        ASSERT_TRUE(it);
        // The class is the short form, such as "1G", and speed is the full mode name, such as
        // "1G-baseT-full" or "1G-baseX" for the same class.
        EXPECT_EQ(it->get("_speed"), c.cls);
        EXPECT_EQ(it->get("speed"), c.speed);
        // Right after the build the second copy of the speed equals the first.
        EXPECT_EQ(it->get("_spd0"), c.speed);
        EXPECT_EQ(it->get("advertise"), c.advertise);
        // rfind from position 0 is a prefix test, so "sfp1" and "sfp-sfpplus1" must carry the mark
        // and "combo1" must not.
        EXPECT_EQ(it->B("_sfp"), std::string(c.iface).rfind("sfp", 0) == 0);
    }

    auto r = factoryRouter("rb4011", false);
    // Eight colors repeat along the copper ports, so ether9 is yellow again and ether10 green. The
    // SFP port stands outside that cycle: it is yellow, where the next color in turn would be red.
    EXPECT_EQ(column(*r, "/sim/port", "cable-color"),
              "yellow,green,red,grey,white,orange,purple,blue,yellow,green,yellow");
    EXPECT_EQ(column(*r, "/sim/port", "speed"), "1G,1G,1G,1G,1G,1G,1G,1G,1G,1G,10G");
    EXPECT_EQ(column(*r, "/sim/port", "_port"), column(*r, "/interface/ethernet", "default-name"));

    auto ccr = factoryRouter("ccr1009", false);
    // Index 7 is the eighth port, after ether1 to ether7. It takes the eighth color, blue, so a
    // combo port follows the copper cycle.
    ItemP combo = rows(*ccr, "/sim/port")[7];
    EXPECT_EQ(combo->get("interface"), "combo1");
    EXPECT_EQ(combo->get("cable-color"), "blue");
    EXPECT_EQ(combo->get("cable"), "false");
}

TEST(FactoryConfig, SyncSimPortsAddsOnlyMissingRows) {
    auto r = factoryRouter("chr", false);
    // The mutex is not recursive, so nothing called below may lock it again, including rows() and
    // byName().
    std::lock_guard<std::mutex> l(r->mu);
    size_t before = rows(*r, "/sim/port").size();
    r->syncSimPorts();
    EXPECT_EQ(rows(*r, "/sim/port").size(), before);

    // A renamed port keeps its row (the row follows the name), so nothing is added.
    const Menu& eth = *menuAt("/interface/ethernet");
    ASSERT_FALSE(r->setItem(eth, r->byName("/interface", "ether3"), {{"name", "lan3"}}, false));
    r->syncSimPorts();
    // Had the row kept its old name, the sync would have found lan3 without a port and appended a
    // fifth row.
    EXPECT_EQ(column(*r, "/sim/port", "interface"), "ether1,ether2,lan3,ether4");

    r->removeWhere("/sim/port", [](const Item& p) { return p.get("interface") == "ether2"; });
    r->syncSimPorts();
    // A row that is missing is added at the end, not in its old place, so port order can differ
    // from interface order from here on.
    EXPECT_EQ(column(*r, "/sim/port", "interface"), "ether1,lan3,ether4,ether2");
}

// A hardware model and the virtual one are built side by side, since some items differ between
// them in value and others exist only on the hardware.
TEST(FactoryConfig, SystemItemsOfARouterBoardAndOfTheVirtualModel) {
    auto rb = factoryRouter("rb4011", false);
    ItemP board = rb->single("/system/routerboard");
    EXPECT_EQ(board->get("routerboard"), "true");
    EXPECT_EQ(board->get("board-name"), "RB4011iGS+");
    EXPECT_EQ(board->get("serial-number"), "HE10ABCDEF1");
    EXPECT_EQ(board->get("firmware-type"), "ipq4000L");
    EXPECT_EQ(board->get("current-firmware"), "7.18.2");
    EXPECT_EQ(rb->single("/system/identity")->get("name"), "MikroTik");
    EXPECT_EQ(rb->single("/system/package/update")->get("installed-version"), "7.18.2");
    // Only the form is checked, two groups of four hexadecimal digits, not a particular value.
    EXPECT_TRUE(std::regex_match(rb->single("/system/license")->get("software-id"),
                                 std::regex("[0-9A-F]{4}-[0-9A-F]{4}")));
    EXPECT_EQ(column(*rb, "/system/package", "name"), "routeros");
    EXPECT_EQ(column(*rb, "/ip/service", "name"), "telnet,ftp,www,ssh,www-ssl,api,winbox,api-ssl");
    // Read against the names above: the fifth and eighth entries belong to www-ssl and api-ssl,
    // the only two services with a certificate. Reordering the services means changing both
    // strings.
    EXPECT_EQ(column(*rb, "/ip/service", "certificate"),
              "none,none,none,none,nelvar-ssl,none,none,nelvar-ssl");
    EXPECT_EQ(column(*rb, "/queue/type", "kind"),
              "pfifo,pfifo,sfq,sfq,pfifo,pcq,pcq,none,mq-pfifo,pfifo");
    ItemP admin = rb->byName("/user", "admin");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->get("password"), "secret");
    // The admin user does not carry the factory mark, and the baseline test below finds no
    // baseline on it either.
    EXPECT_FALSE(admin->has("_default"));

    auto chr = factoryRouter("chr", false);
    board = chr->single("/system/routerboard");
    EXPECT_EQ(board->get("routerboard"), "false");
    EXPECT_EQ(board->get("firmware-type"), "none");
    // The key is absent on the virtual model, not set to an empty text.
    EXPECT_FALSE(board->has("current-firmware"));
    EXPECT_EQ(chr->single("/system/license")->get("level"), "free");
    EXPECT_EQ(column(*chr, "/system/package", "name"), "routeros");
    EXPECT_EQ(rows(*chr, "/interface/wireless").size() + rows(*chr, "/interface/wifi").size(), 0u);
}

// Covers the three kinds of radio setup: two older radios, a single one, and the Wi-Fi 6 models.
// The menu that holds the radios goes together with the extra package, "wireless" or "wifi-qcom".
TEST(FactoryConfig, Radios) {
    auto ac2 = factoryRouter("hap-ac2", false);
    ItemP w1 = ac2->byName("/interface", "wlan1"), w2 = ac2->byName("/interface", "wlan2");
    ASSERT_TRUE(w1 && w2);
    EXPECT_EQ(w1->get("band"), "2ghz-b/g/n");
    EXPECT_EQ(w1->get("frequency"), "2437");
    EXPECT_EQ(w2->get("band"), "5ghz-a/n/ac");
    EXPECT_EQ(w2->get("frequency"), "5180");
    EXPECT_EQ(w1->get("interface-type"), "IPQ4019");
    // This is the interface's MAC address without its colons. wlan1 comes sixth, after five
    // ethernet ports, hence the C6 at the end.
    EXPECT_EQ(w1->get("radio-name"), "48A98A1234C6");
    EXPECT_EQ(column(*ac2, "/system/package", "name"), "routeros,wireless");

    auto rb951 = factoryRouter("rb951", false);
    EXPECT_EQ(column(*rb951, "/interface/wireless", "name"), "wlan1");
    EXPECT_EQ(rb951->byName("/interface", "wlan1")->get("frequency"), "2437");
    EXPECT_EQ(rb951->byName("/interface", "wlan1")->get("interface-type"), "AR9300");

    // Every Wi-Fi 6 router of the process gets the program's passphrase, never a fixed text.
    auto ax2 = factoryRouter("hap-ax2", false), ax3 = factoryRouter("hap-ax3", true);
    const std::string pass = ax2->byName("/interface", "wifi1")->get("security.passphrase");
    EXPECT_TRUE(std::regex_match(pass, std::regex("[a-z0-9]{10}"))) << pass;
    // Two models, one bare and one with the default configuration, and both radio names give the
    // same passphrase, so it does not depend on how the router was built.
    EXPECT_EQ(pass, factoryWifiPassphrase());
    EXPECT_EQ(ax3->byName("/interface", "wifi2")->get("security.passphrase"), pass);
    EXPECT_EQ(column(*ax2, "/system/package", "name"), "routeros,wifi-qcom");
}

// The baseline is the set of values an item left the factory with, stored in the item itself.
TEST(FactoryConfig, DefaultItemsCarryTheirBaseline) {
    auto r = factoryRouter("hap-lite", false);
    ItemP e4 = r->byName("/interface", "ether4");
    ASSERT_TRUE(e4);
    EXPECT_EQ(e4->get("poe-out"), "auto-on");
    auto base = baseline(*e4);
    ASSERT_TRUE(base);
    // The item does have a poe-out value, as checked above, but its baseline leaves it out.
    EXPECT_EQ(base->count("poe-out"), 0u);
    EXPECT_EQ(base->at("speed"), "100M-baseT-full");
    EXPECT_EQ(base->at("mtu"), "1500");  // menu defaults are part of it
    // The id and the internal keys that start with an underscore stay out of it. A sum of zero
    // means neither is present.
    EXPECT_EQ(base->count(".id") + base->count("_speed"), 0u);
    EXPECT_FALSE(baseline(*r->byName("/user", "admin")));

    // A factory item is protected from users, not from the program.
    const Menu& types = *menuAt("/queue/type");
    std::lock_guard<std::mutex> l(r->mu);
    ItemP pfifo = r->byName("/queue/type", "default");
    // The last argument tells who asks: false is a user, who is refused. The refusal must leave
    // the item in place, because the next call removes the same one.
    EXPECT_EQ(r->removeItem(types, pfifo, false),
              Err(trap("failure: default item can not be removed")));
    EXPECT_FALSE(r->removeItem(types, pfifo, true));
}

// Writes a baseline, checks its exact stored text, and reads it back.
TEST(FactoryConfig, BaselineText) {
    Item it{{".id", "*1"}, {"b", "2"}, {"a", "1"}, {"_speed", "1G"}};
    markBaseline(it);
    // Keys are sorted, each followed by 1F, its value and 1E; .id and _speed are skipped. The
    // literals are split because a hex escape takes in every hex digit after it: "\x1F1" in one
    // piece would not be 1F followed by "1".
    EXPECT_EQ(it.get("_base"),
              "a\x1F"
              "1\x1E"
              "b\x1F"
              "2\x1E");
    EXPECT_EQ(*baseline(it), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

    // An item without a stored baseline gives no map at all, which differs from an empty map.
    EXPECT_FALSE(baseline(Item{}));
    // A record without the 1F separator is dropped, and the records around it are still read.
    EXPECT_EQ(*baseline(Item{{"_base",
                              "a\x1F"
                              "1\x1E"
                              "junk\x1E"}}),
              (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(FactoryConfig, WithoutTheDefaultConfiguration) {
    auto r = factoryRouter("rb4011", false);
    for (const char* path : {"/interface/bridge", "/interface/bridge/port", "/ip/pool",
                             "/ip/address", "/ip/dhcp-client", "/ip/dhcp-server", "/ip/hotspot",
                             "/interface/pppoe-server/server", "/ppp/secret", "/queue/simple",
                             "/tool/netwatch", "/system/script", "/ip/firewall/filter"})
        EXPECT_TRUE(rows(*r, path).empty()) << path;
    // The four built-in lists exist even in a bare router; WAN and LAN come only with the default
    // configuration.
    EXPECT_EQ(column(*r, "/interface/list", "name"), "all,none,dynamic,static");
    EXPECT_FALSE(r->single("/ip/dns")->has("servers"));
}

TEST(FactoryConfig, TheDefaultConfiguration) {
    auto r = factoryRouter("rb4011", true);
    EXPECT_EQ(column(*r, "/interface/list", "name"), "all,none,dynamic,static,WAN,LAN");
    // Members are listed in the order they were added, with both bridges before the uplink port.
    EXPECT_EQ(column(*r, "/interface/list/member", "interface"),
              "bridge-lan,bridge-hotspot,ether1");
    auto ports = rows(*r, "/interface/bridge/port");
    // ether1 is not in a bridge, so index 0 is ether2 and index 4 is ether6.
    EXPECT_EQ(ports[4]->get("comment"), "defconf");  // ether6, on the hotspot side
    EXPECT_FALSE(ports.back()->has("comment"));      // the SFP cage
    EXPECT_FALSE(r->byName("/interface", "bridge-lan")->has("admin-mac"));
    EXPECT_EQ(column(*r, "/ip/address", "address"), "192.168.88.1/24,10.5.50.1/24");
    EXPECT_EQ(column(*r, "/ip/dhcp-server", "lease-time"), "30m,1h");
    EXPECT_EQ(rows(*r, "/ip/firewall/filter").size(), 9u);
    // The last of the nine rules. The count above has to hold before this index is valid.
    EXPECT_EQ(rows(*r, "/ip/firewall/filter")[8]->get("connection-nat-state"), "!dstnat");
    EXPECT_EQ(r->single("/ip/dns")->get("servers"), "8.8.8.8,1.1.1.1");
    EXPECT_EQ(column(*r, "/ip/hotspot/user/profile", "name"), "default,1-hour,1-day,1-week");
    EXPECT_EQ(column(*r, "/ppp/secret", "name"), "client1,client2,client3");
    // Read by position against the names above: only client3 starts out disabled.
    EXPECT_EQ(column(*r, "/ppp/secret", "disabled"), "false,false,true");
    EXPECT_EQ(r->byName("/queue/simple", "LAN-total")->get("max-limit"), "50M/50M");
    EXPECT_EQ(r->byName("/system/script", "hello")->get("source"),
              ":log info \"Hello from Nelvar script\"\n:put \"hello world\"");

    // Sample logins are drawn per router rather than built in.
    auto users = rows(*r, "/ip/hotspot/user");
    // Asserted, not just expected, because the next lines index the second user.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_TRUE(std::regex_match(users[1]->get("name"), std::regex("[a-z]{4}")));
    // The sample user signs in with its name as password, so the two drawn values must be the same
    // text.
    EXPECT_EQ(users[1]->get("password"), users[1]->get("name"));
    EXPECT_TRUE(
        std::regex_match(rows(*r, "/ppp/secret")[0]->get("password"), std::regex("[0-9]{4}")));
}

TEST(FactoryConfig, HotspotPagesAreCopiedIntoTheFileStore) {
    auto r = factoryRouter("chr", false);
    auto files = rows(*r, "/file");
    // Three entries without an extension and the ten hotspot files. The hotspot directory is
    // listed before what it holds.
    ASSERT_EQ(files.size(), 13u);
    EXPECT_EQ(column(*r, "/file", "name"),
              "skins,pub,hotspot,hotspot/alogin.html,hotspot/error.html,hotspot/errors.txt,"
              "hotspot/login.html,hotspot/logout.html,hotspot/md5.js,hotspot/redirect.html,"
              "hotspot/rlogin.html,hotspot/status.html,hotspot/style.css");
    ItemP login = r->byName("/file", "hotspot/login.html");
    ASSERT_TRUE(login);
    // The type is the extension with its dot followed by " file", whatever the extension is; a
    // directory has a fixed type instead.
    EXPECT_EQ(login->get("type"), ".html file");
    // Shows that the page's text was really loaded, without tying the test to its wording.
    EXPECT_NE(login->get("contents").find("<"), std::string::npos);
    EXPECT_EQ(r->byName("/file", "hotspot/md5.js")->get("type"), ".js file");
    EXPECT_EQ(r->byName("/file", "hotspot/errors.txt")->get("type"), ".txt file");
    EXPECT_EQ(r->byName("/file", "hotspot")->get("type"), "directory");
}

TEST(FactoryConfig, ARefusedAddPrintsAProblemLineAndTheRestGoesOn) {
    // A hook that refuses one store stands in for any refusal during the build.
    auto saved = addHooks.find("/snmp/community") == addHooks.end()
                     ? std::optional<AddHook>()
                     : std::optional<AddHook>(addHooks["/snmp/community"]);
    // Must be set before the router is built, because the additions happen during the build. The
    // lookup above uses find first, as operator[] would create an entry that was not there.
    addHooks["/snmp/community"] = [](Router&, const Menu&, Item&) -> Err {
        return trap("failure: refused for the test");
    };
    testing::internal::CaptureStdout();
    auto r = factoryRouter("chr", true);
    std::string out = testing::internal::GetCapturedStdout();
    // Puts back exactly what was there. An entry that did not exist is erased, not left empty, so
    // later tests in the same process see the table unchanged.
    if (saved)
        addHooks["/snmp/community"] = *saved;
    else
        addHooks.erase("/snmp/community");

    // The whole output is compared, so the refusal must print one line and nothing else in the
    // build may print a problem.
    EXPECT_EQ(out, "  ! default config: /snmp/community failure: refused for the test\n");
    EXPECT_TRUE(rows(*r, "/snmp/community").empty());
    EXPECT_EQ(rows(*r, "/tool/netwatch").size(), 1u);  // added after the refused item
    EXPECT_EQ(rows(*r, "/file").size(), 13u);

    testing::internal::CaptureStdout();
    std::lock_guard<std::mutex> l(r->mu);
    // add takes keys and values in turn in one flat list. This pool lacks its required ranges, so
    // the call returns no item and reports the reason on standard output, just as during a build.
    EXPECT_FALSE(r->add("/ip/pool", {"name", "p"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  ! default config: /ip/pool missing value(s) of argument(s) ranges\n");
}

// Changes two stores, rebuilds the same router in place with both on the keep list, and checks
// what survives. The mutex is held throughout, including across the rebuild.
TEST(FactoryConfig, KeepingStoresAcrossARebuild) {
    auto r = factoryRouter("chr", true);
    std::lock_guard<std::mutex> l(r->mu);
    ItemP www = r->byName("/ip/service", "www");
    ASSERT_FALSE(r->setItem(*menuAt("/ip/service"), www, {{"port", "8080"}}, false));
    r->add("/ip/firewall/address-list", {"list", "seen", "address", "10.0.0.9", "dynamic", "true"});
    r->add("/ip/firewall/address-list", {"list", "keep", "address", "10.0.0.8"});
    // Taken after both additions, so that it can be compared after the rebuild.
    int64_t next = r->T["/ip/firewall/address-list"].Next;

    factoryKeeping(*r, "", false, {"/ip/service", "/ip/firewall/address-list"}, true);
    EXPECT_EQ(r->byName("/ip/service", "www")->get("port"), "8080");
    // Being on the keep list saves only lasting rows: "seen" was added as dynamic and is gone,
    // "keep" stays.
    EXPECT_EQ(column(*r, "/ip/firewall/address-list", "list"), "keep");
    // The counter goes on from its old value even though a row was dropped, so numbers already
    // given out are not used again.
    EXPECT_EQ(r->T["/ip/firewall/address-list"].Next, next);
    // This store is not on the list and the rebuild leaves out the default configuration, so the
    // two addresses it had are gone.
    EXPECT_TRUE(rows(*r, "/ip/address").empty());
    EXPECT_EQ(r->byName("/user", "admin")->get("password"), "");
    // One row for each of chr's four ports: the rebuild neither loses port rows nor doubles them.
    EXPECT_EQ(rows(*r, "/sim/port").size(), 4u);
}

}  // namespace
}  // namespace nelvar
