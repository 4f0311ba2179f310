// The IP, PPP, queue, tool and simulator menus: counts and the declarations that are easy to slip.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/schema.h"

namespace nelvar {
namespace {

using Names = std::vector<std::string>;

// The menus from the first path up to and including the last, in definition order.
std::vector<const Menu*> range(const std::string& first, const std::string& last) {
    // The search for the last path starts at the first one, so paths given in the wrong order
    // count as not found. Either failure returns an empty list, which the callers notice by its
    // size. The check must precede e + 1, which is invalid on end(); the + 1 makes the last menu
    // part of the result, so equal paths give one menu.
    auto b = std::find_if(menuList.begin(), menuList.end(),
                          [&](const Menu* m) { return m->Path == first; });
    auto e = std::find_if(b, menuList.end(), [&](const Menu* m) { return m->Path == last; });
    if (b == menuList.end() || e == menuList.end()) return {};
    return {b, e + 1};
}

// An unknown path records a failure and the test carries on with an empty menu. EXPECT is used
// because ASSERT returns without a value and so can't appear in a function that returns one. The
// fallback is static so that the returned reference stays valid after the call.
const Menu& menu(const std::string& path) {
    const Menu* m = menuAt(path);
    EXPECT_NE(m, nullptr) << path;
    static const Menu none;
    return m ? *m : none;
}

Names fieldNames(const Menu& m) {
    Names out;
    for (const auto& f : m.Fields) out.push_back(f.Name);
    return out;
}

std::string flagLetters(const Menu& m) {
    std::string s;
    for (const auto& f : m.Flags) s += f.Ch;
    return s;
}

// Adds up the declarations of a run of menus. Boolean members count as 0 or 1, and a counter
// starts at 0 the first time its key is used, so nothing needs setting up beforehand.
std::map<std::string, int> tally(const std::vector<const Menu*>& ms) {
    std::map<std::string, int> t;
    t["menus"] = static_cast<int>(ms.size());
    for (const Menu* m : ms) {
        t["fields"] += static_cast<int>(m->Fields.size());
        t["single"] += m->Single;
        t["std"] += m->std_;
        t["dyn"] += m->Dyn;
        // Dynamic menus that refuse add are counted under "dyn" alone. In the first group "noadd"
        // is 3, for the three service menus, while "/ip/dns/cache" also refuses add but is left
        // out as dynamic.
        t["noadd"] += m->NoAdd && !m->Dyn;
        t["norm"] += m->NoRemove;
        t["noset"] += m->NoSet;
        t["ordered"] += m->Ordered;
        t["detail"] += m->Detail;
        t["unique"] += !m->Unique.empty();
        t["cols"] += !m->Cols.empty();
        t["flags"] += !m->Flags.empty();
        t["cmds"] += !m->Cmds.empty();
        for (const auto& f : m->Fields) {
            // The prefix keeps kinds apart from the other counters. Each field has one kind, so
            // the "k:" counters add up to "fields": 373+135+43+26+9+8+3+2+1 = 600 in the first
            // group.
            t["k:" + f.Kind]++;
            t["ro"] += f.RO;
            t["req"] += f.Req;
            t["hide"] += f.Hide;
            t["extra"] += !f.Extra.empty();
            // A default is any non-empty text, so "false" and "0" count as well.
            t["def"] += !f.Def.empty();
        }
    }
    return t;
}

TEST(CatalogB, GroupTotalsAndPlace) {
    struct Group {
        std::string first, last;
        std::map<std::string, int> want;
    };
    // Changing a single field usually moves several totals. A new required string field with a
    // default raises "fields", "k:str", "req" and "def" by one each, and the table has to follow.
    const std::vector<Group> groups = {
        {"/ip/address",
         "/ip/hotspot/service-port",
         {{"menus", 43},   {"fields", 600}, {"single", 9}, {"std", 18},    {"dyn", 7},
          {"noadd", 3},    {"norm", 3},     {"noset", 0},  {"ordered", 4}, {"detail", 4},
          {"unique", 10},  {"cols", 34},    {"flags", 25}, {"cmds", 13},   {"k:str", 373},
          {"k:bool", 135}, {"k:int", 43},   {"k:dur", 26}, {"k:ref", 9},   {"k:enum", 8},
          {"k:prefix", 3}, {"k:text", 2},   {"k:ip", 1},   {"ro", 189},    {"req", 29},
          {"hide", 0},     {"extra", 1},    {"def", 253}}},
        {"/ppp/secret",
         "/sim/port",
         {{"menus", 27},  {"fields", 276}, {"single", 11}, {"std", 8},     {"dyn", 2},
          {"noadd", 1},   {"norm", 2},     {"noset", 1},   {"ordered", 1}, {"detail", 0},
          {"unique", 8},  {"cols", 16},    {"flags", 12},  {"cmds", 6},    {"k:str", 169},
          {"k:bool", 55}, {"k:int", 25},   {"k:enum", 10}, {"k:dur", 7},   {"k:text", 6},
          {"k:ref", 4},   {"k:prefix", 0}, {"k:ip", 0},    {"ro", 73},     {"req", 16},
          {"hide", 1},    {"extra", 0},    {"def", 155}}},
    };
    for (const auto& g : groups) {
        auto ms = range(g.first, g.last);
        auto got = tally(ms);
        // Indexing the map yields 0 for a key the tally never touched. That lets the second group
        // expect "k:prefix" to be 0, although no field there creates that counter.
        for (const auto& [key, n] : g.want) EXPECT_EQ(got[key], n) << g.first << " " << key;
    }
    // The two groups follow each other and close the catalogue.
    auto all = range("/ip/address", "/sim/port");
    // 43 menus and 27 menus make 70, so index 43 is the first menu of the second group. The
    // assertion protects that subscript.
    ASSERT_EQ(all.size(), 70u);
    EXPECT_EQ(all[43]->Path, "/ppp/secret");
    EXPECT_EQ(menuList.back()->Path, "/sim/port");
    for (const Menu* m : all) {
        // Comparing addresses shows that the lookup returns this very menu. If two menus shared a
        // path, at most one of them could match.
        EXPECT_EQ(menuAt(m->Path), m) << m->Path;
        EXPECT_TRUE(m->Unique.empty() || m->Unique == "name") << m->Path;
        // In these groups the two flags are equal in both directions: a dynamic menu is not saved,
        // and a menu that isn't dynamic is.
        EXPECT_EQ(m->NoSave, m->Dyn) << m->Path;
        // field() must return the element inside Fields rather than a copy. Two fields of the same
        // name in one menu would fail here too, since one name can't resolve to both addresses.
        for (const auto& f : m->Fields) EXPECT_EQ(m->field(f.Name), &f) << m->Path << " " << f.Name;
    }
}

TEST(CatalogB, FieldDeclarations) {
    // `marks` lists the read-only, required and hidden marks the field carries.
    struct Case {
        // The last two members default to empty lists, so most rows stop after the reference. The
        // loop still compares them, which means a row without them asserts that the field has no
        // extra words and no enumeration.
        std::string path, name, def, kind, marks, ref;
        Names extra = {}, enums = {};
    };
    const Names dnsTypes = {"A", "AAAA", "CNAME", "FWD", "MX", "NS", "NXDOMAIN", "SRV", "TXT"};
    const Names speeds = {"10M", "100M", "1G", "2.5G", "10G"};
    const std::vector<Case> cases = {
        {"/ip/address", "address", "", "prefix", "req", ""},
        {"/ip/address", "interface", "", "ref", "req", "/interface"},
        {"/ip/route", "dst-address", "0.0.0.0/0", "prefix", "", ""},
        {"/ip/route", "static", "true", "bool", "ro", ""},
        {"/ip/arp", "address", "", "ip", "req", ""},
        {"/ip/dns", "cache-size", "2048KiB", "str", "", ""},
        {"/ip/dns", "cache-max-ttl", "1w", "dur", "", ""},
        {"/ip/dns/static", "type", "A", "enum", "", "", {}, dnsTypes},
        {"/ip/dhcp-client", "use-peer-dns", "true", "bool", "", ""},
        {"/ip/dhcp-client", "add-default-route", "yes", "str", "", ""},
        {"/ip/dhcp-client", "dhcp-options", "hostname,clientid", "str", "", ""},
        {"/ip/cloud", "ddns-enabled", "false", "str", "", ""},
        {"/ip/service", "port", "", "int", "", ""},
        {"/ip/hotspot/user", "server", "all", "ref", "", "/ip/hotspot", {"all"}},
        {"/ip/hotspot/user", "profile", "default", "ref", "", "/ip/hotspot/user/profile"},
        {"/ip/hotspot/user", "password", "", "str", "", ""},
        {"/ip/hotspot/host", "dynamic", "true", "bool", "ro", ""},
        {"/ip/hotspot/active", "limit-bytes-total", "", "int", "ro", ""},
        {"/ppp/secret", "password", "", "str", "", ""},
        {"/ppp/secret", "profile", "default", "ref", "", "/ppp/profile"},
        {"/queue/simple", "max-limit", "0/0", "str", "", ""},
        {"/queue/simple", "total-bytes", "0", "int", "ro", ""},
        {"/queue/tree", "priority", "8", "int", "", ""},
        {"/radius", "timeout", "300ms", "str", "", ""},
        {"/tool/netwatch", "interval", "10s", "dur", "", ""},
        {"/tool/netwatch", "timeout", "1s", "str", "", ""},
        {"/tool/e-mail", "password", "", "str", "hide", ""},
        {"/file", "contents", "", "text", "", ""},
        {"/sim/client", "port", "", "ref", "", "/interface"},
        {"/sim/client", "interface", "", "ref", "req", "/interface"},
        {"/sim/port", "speed", "1G", "enum", "", "", {}, speeds},
        {"/sim/port", "interface", "", "str", "ro", ""},
    };
    for (const auto& c : cases) {
        // For an unknown path, menu() has already recorded its own failure and handed back an
        // empty menu. The assertion then stops the test before the null field is used.
        const Field* f = menu(c.path).field(c.name);
        ASSERT_NE(f, nullptr) << c.path << " " << c.name;
        SCOPED_TRACE(c.path + " " + c.name);
        std::string marks;
        // Marks are joined by commas in the fixed order ro, req, hide, so a field both read-only
        // and hidden would read "ro,hide". Only the first entry spells out std::pair, because the
        // list takes its element type from it and the other braces convert to that.
        for (auto [on, word] : {std::pair{f->RO, "ro"}, {f->Req, "req"}, {f->Hide, "hide"}})
            if (on) marks += marks.empty() ? word : std::string(",") + word;
        EXPECT_EQ(f->Def, c.def);
        EXPECT_EQ(f->Kind, c.kind);
        EXPECT_EQ(marks, c.marks);
        EXPECT_EQ(f->Ref, c.ref);
        EXPECT_EQ(f->Extra, c.extra);
        EXPECT_EQ(f->Enum, c.enums);
    }
}

TEST(CatalogB, FirewallTablesShareTheirMatchFields) {
    const Menu& filter = menu("/ip/firewall/filter");
    // The 38 fields are 36 shared ones plus comment and disabled. It must hold before the resize
    // below, which cuts off that pair but would pad a shorter list with empty names.
    ASSERT_EQ(filter.Fields.size(), 38u);
    Names shared = fieldNames(filter);
    shared.resize(36);
    EXPECT_EQ(shared.front(), "chain");
    EXPECT_EQ(shared.back(), "dynamic");
    EXPECT_EQ(filter.field("action")->Enum.size(), 22u);
    // Fields a table has beyond the shared 36. They belong between the shared part and the closing
    // pair, so nat comes to 36+2+2 = 40 fields and mangle to 36+5+2 = 43.
    const std::map<std::string, Names> own = {
        {"/ip/firewall/filter", {}},
        {"/ip/firewall/nat", {"to-addresses", "to-ports"}},
        {"/ip/firewall/mangle",
         {"new-connection-mark", "new-packet-mark", "new-routing-mark", "new-mss", "passthrough"}},
        {"/ip/firewall/raw", {}},
    };
    for (const auto& [path, extra] : own) {
        const Menu& m = menu(path);
        // The expected list is built afresh from the shared names for each table, so one table's
        // extras don't carry over to the next. A match field added to just one of the four tables
        // fails here.
        Names want = shared;
        want.insert(want.end(), extra.begin(), extra.end());
        want.push_back("comment");
        want.push_back("disabled");
        EXPECT_EQ(fieldNames(m), want) << path;
        EXPECT_TRUE(m.Detail && m.Ordered && m.hasCmd("move")) << path;
        EXPECT_EQ(flagLetters(m), "XID") << path;
    }
    EXPECT_EQ(menu("/ip/firewall/mangle").field("passthrough")->Def, "true");
}

TEST(CatalogB, FlagsKeepOrderAndCase) {
    // Case matters: in "XDAcsdvy" the letters D and d are two different flags. The order is that
    // of the declarations and is part of the check.
    const std::map<std::string, std::string> letters = {
        {"/ip/route", "XDAcsdvy"},     {"/ip/dhcp-server", "DXI"},
        {"/ip/arp", "XIHDPC"},         {"/ip/firewall/connection", "ESACDFsd"},
        {"/ip/hotspot", "XIS"},        {"/ip/hotspot/user", "*XD"},
        {"/ip/hotspot/host", "SHDAP"}, {"/certificate", "KLCAIRET"},
        {"/ipv6/address", "XIDGL"},
    };
    for (const auto& [path, want] : letters) EXPECT_EQ(flagLetters(menu(path)), want) << path;

    // The subscripts follow the string above: in "XDAcsdvy" index 3 is c and index 7, the last, is
    // y. Adding a flag before either one means changing these numbers too.
    const auto& route = menu("/ip/route").Flags;
    EXPECT_EQ(route[3].Field, "connect");
    EXPECT_EQ(route[3].Name, "CONNECT");
    EXPECT_EQ(route[3].Val, "true");
    // Some letters test properties the menu never declares; only the program stores them.
    EXPECT_EQ(route[7].Field, "copy");
    EXPECT_EQ(menu("/ip/route").field("copy"), nullptr);
    const auto& arp = menu("/ip/arp").Flags;
    // This flag tests a property spelled in capitals, unlike connect and copy above, so whatever
    // stores it must use the same spelling.
    EXPECT_EQ(arp[2].Field, "DHCP");
    EXPECT_EQ(arp[2].Name, "DHCP");
    const Menu& cert = menu("/certificate");
    for (const char* p : {"crl", "smart-card-key", "revoked"}) EXPECT_EQ(cert.field(p), nullptr);
}

TEST(CatalogB, VerbRefusalsAndOwnCommentOrDisabled) {
    struct Case {
        std::string path;
        bool noAdd, noRemove, noSet, dyn;
    };
    // The columns are noAdd, noRemove, noSet and dyn. "/sim/models" refuses all three verbs, the
    // port and service menus can only be changed in place, and the two dynamic menus after them
    // still allow removal. "/sim/client" stands for a menu that refuses nothing.
    const std::vector<Case> cases = {
        {"/sim/models", true, true, true, true},
        {"/sim/port", true, true, false, false},
        {"/ip/service", true, true, false, false},
        {"/ip/firewall/service-port", true, true, false, false},
        {"/ip/hotspot/service-port", true, true, false, false},
        {"/ip/dns/cache", true, false, false, true},
        {"/ppp/active", true, false, false, true},
        {"/sim/client", false, false, false, false},
    };
    for (const auto& c : cases) {
        const Menu& m = menu(c.path);
        EXPECT_EQ(m.NoAdd, c.noAdd) << c.path;
        EXPECT_EQ(m.NoRemove, c.noRemove) << c.path;
        EXPECT_EQ(m.NoSet, c.noSet) << c.path;
        EXPECT_EQ(m.Dyn, c.dyn) << c.path;
    }

    // Menus without the standard pair declare one of the two themselves, in their own place.
    struct Own {
        std::string path;
        bool comment, disabled;
    };
    // Each row states which of comment and disabled the menu declares. At most one is true, and
    // "/sim/port" has neither.
    for (const auto& o : std::vector<Own>{{"/ip/pool", true, false},
                                          {"/ip/dhcp-server/network", true, false},
                                          {"/ip/firewall/layer7-protocol", true, false},
                                          {"/ppp/profile", true, false},
                                          {"/ppp/active", true, false},
                                          {"/ip/hotspot/host", true, false},
                                          {"/snmp/community", false, true},
                                          {"/ip/service", false, true},
                                          {"/sim/port", false, false}}) {
        const Menu& m = menu(o.path);
        EXPECT_FALSE(m.std_) << o.path;
        EXPECT_EQ(m.field("comment") != nullptr, o.comment) << o.path;
        EXPECT_EQ(m.field("disabled") != nullptr, o.disabled) << o.path;
    }
    const Menu& sim = menu("/sim/client");
    // size() is unsigned, so with fewer than two fields the subtraction below would wrap round to
    // a huge index.
    ASSERT_GE(sim.Fields.size(), 2u);
    EXPECT_EQ(sim.Fields[sim.Fields.size() - 2].Name, "comment");
    EXPECT_EQ(sim.Fields.back().Name, "disabled");
    EXPECT_EQ(sim.Fields.back().Def, "false");
}

TEST(CatalogB, SimulatorSettingsDefaults) {
    const Menu& s = menu("/sim/settings");
    EXPECT_TRUE(s.Single);
    ASSERT_EQ(s.Fields.size(), 12u);
    // Eleven of the twelve settings carry a default. Collecting the names of those without one
    // makes a failure show which setting lost its default, and a new setting without one has to be
    // added here on purpose.
    Names withoutDefault;
    for (const auto& f : s.Fields)
        if (f.Def.empty()) withoutDefault.push_back(f.Name);
    EXPECT_EQ(withoutDefault, Names{"pc-wifi-password"});
    EXPECT_EQ(s.field("boot-time")->Def, "6s");
    EXPECT_EQ(s.field("boot-time")->Kind, "dur");
    EXPECT_EQ(s.field("traffic-level")->Enum, (Names{"low", "medium", "high", "extreme"}));
    EXPECT_EQ(s.field("lan-devices")->Def, "4");
}

}  // namespace
}  // namespace nelvar
