/*
 * Pins down the menu catalogue and the small text formats it is written in. The catalogue tests
 * walk menuList and compare tallies, field names, view types and unsaved stores with literal
 * values, so a change to the catalogue has to be matched here. The format tests pass short strings
 * to parseField and flags and check the parsed parts, while the last test checks the JSON made
 * from a menu. No test changes the catalogue, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "core/schema.h"

namespace nelvar {
namespace {

TEST(Schema, TotalsOfTheCatalogue) {
    // A key comes into being at zero on its first use, and adding a bool adds 0 or 1. A property
    // that no menu has therefore still appears in the map, with a count of 0.
    std::map<std::string, int> n;
    std::map<std::string, int> kinds;
    for (const Menu* m : menuList) {
        n["menus"]++;
        n["fields"] += static_cast<int>(m->Fields.size());
        n["single"] += m->Single;
        n["views"] += !m->View.empty();
        n["std"] += m->std_;
        n["dyn"] += m->Dyn;
        n["noadd"] += m->NoAdd;
        n["noremove"] += m->NoRemove;
        n["noset"] += m->NoSet;
        n["ordered"] += m->Ordered;
        n["detail"] += m->Detail;
        n["unique"] += !m->Unique.empty();
        // Equal totals for "unique" and "uniqueName", 34 each, mean that every menu with a Unique
        // field names "name" there.
        n["uniqueName"] += m->Unique == "name";
        n["cols"] += !m->Cols.empty();
        n["flags"] += !m->Flags.empty();
        n["cmds"] += !m->Cmds.empty();
        n["nosave"] += m->NoSave;
        for (const Field& f : m->Fields) {
            kinds[f.Kind]++;
            n["ro"] += f.RO;
            n["req"] += f.Req;
            n["hide"] += f.Hide;
            n["extra"] += !f.Extra.empty();
            n["def"] += !f.Def.empty();
        }
    }
    std::map<std::string, int> want = {
        {"menus", 119},  {"fields", 1359}, {"single", 35},  {"views", 9},    {"std", 35},
        {"dyn", 18},     {"noadd", 26},    {"noremove", 10}, {"noset", 8},   {"ordered", 5},
        {"detail", 4},   {"unique", 34},   {"uniqueName", 34}, {"cols", 84}, {"flags", 58},
        {"cmds", 29},    {"nosave", 18},   {"ro", 472},     {"req", 70},     {"hide", 3},
        {"extra", 1},    {"def", 677},
    };
    // The maps are compared whole, so a new tally above needs its entry in want as well.
    EXPECT_EQ(n, want);
    // The kinds add up to the field total: 841 + 287 + 127 + 38 + 26 + 26 + 10 + 3 + 1 = 1359.
    std::map<std::string, int> wantKinds = {{"str", 841}, {"bool", 287}, {"int", 127},
                                            {"dur", 38},  {"enum", 26},  {"ref", 26},
                                            {"text", 10}, {"prefix", 3}, {"ip", 1}};
    EXPECT_EQ(kinds, wantKinds);
    EXPECT_EQ(menus.size(), 119u);
}

// Every interface shows a field once, at its place in the menu: a second declaration would
// leave two places to choose from.
TEST(Schema, NoMenuDeclaresAFieldTwice) {
    for (const Menu* m : menuList) {
        std::set<std::string> seen;
        for (const auto& f : m->Fields)
            EXPECT_TRUE(seen.insert(f.Name).second) << m->Path << " " << f.Name;
    }
}

TEST(Schema, ViewsAreInterfaceTypes) {
    // The set folds repeats together. Nine types here and nine views in the totals test mean that
    // no two views share a type.
    std::set<std::string> types;
    for (const Menu* m : menuList)
        if (!m->View.empty()) {
            EXPECT_EQ(m->View, "/interface") << m->Path;
            types.insert(m->TypeVal);
        }
    EXPECT_EQ(types, (std::set<std::string>{"ether", "bridge", "vlan", "wlan", "wifi", "pppoe-in",
                                            "pppoe-out", "eoip", "wg"}));
}

TEST(Schema, StoresThatAreNotSaved) {
    std::set<std::string> got;
    for (const Menu* m : menuList)
        if (m->NoSave) got.insert(m->Path);
    // These 18 paths are the ones counted as "nosave" in the totals test, so the two change
    // together.
    std::set<std::string> want = {
        "/system/resource/cpu", "/system/health", "/system/script/job",
        "/system/history", "/log", "/user/active", "/interface/bridge/host",
        "/interface/wireless/registration-table", "/interface/wifi/registration-table",
        "/ip/dns/cache", "/ip/pool/used", "/ip/firewall/connection", "/ip/neighbor",
        "/ip/hotspot/active", "/ip/hotspot/host", "/ip/hotspot/cookie", "/ppp/active",
        "/sim/models"};
    EXPECT_EQ(got, want);
}

TEST(Schema, FieldSpecs) {
    // One spec with the parts it must parse into. For extra and enums only the number of entries
    // is held, not their text.
    struct Case {
        const char* spec;
        const char* name;
        const char* def;
        const char* kind;
        bool ro, req, hide;
        const char* ref;
        size_t extra, enums;
    };
    // A spec reads name|default|options, with commas between the options. Option words are
    // case-sensitive, and empty or unknown ones are ignored, so "RO,,nosuch" sets nothing. The
    // last word that sets a kind wins: "int,bool" gives bool, and "ref=/a,int" gives int but keeps
    // the reference. "enum=" and "extra=" with nothing after them still yield one entry.
    const Case cases[] = {
        {"comment", "comment", "", "str", false, false, false, "", 0, 0},
        {"name||ro", "name", "", "str", true, false, false, "", 0, 0},
        {"time||", "time", "", "str", false, false, false, "", 0, 0},
        {"uptime||ro,dur", "uptime", "", "dur", true, false, false, "", 0, 0},
        {"group|full|ref=/user/group", "group", "full", "ref", false, false, false, "/user/group", 0, 0},
        {"server|all|ref=/ip/hotspot,extra=all", "server", "all", "ref", false, false, false,
         "/ip/hotspot", 1, 0},
        {"channel|stable|enum=stable/long-term/testing/development", "channel", "stable", "enum",
         false, false, false, "", 0, 4},
        {"password||hide", "password", "", "str", false, false, true, "", 0, 0},
        {"x||RO,,nosuch", "x", "", "str", false, false, false, "", 0, 0},
        {"x||int,bool", "x", "", "bool", false, false, false, "", 0, 0},
        {"x||ref=/a,int", "x", "", "int", false, false, false, "/a", 0, 0},
        {"x||enum=", "x", "", "enum", false, false, false, "", 0, 1},
        {"x||extra=", "x", "", "str", false, false, false, "", 1, 0},
        {"x|a|b|req", "x", "a", "str", false, false, false, "", 0, 0},
        {"x||req,ro", "x", "", "str", true, true, false, "", 0, 0},
    };
    for (const auto& c : cases) {
        Field f = parseField(c.spec);
        EXPECT_EQ(f.Name, c.name) << c.spec;
        EXPECT_EQ(f.Def, c.def) << c.spec;
        EXPECT_EQ(f.Kind, c.kind) << c.spec;
        EXPECT_EQ(f.RO, c.ro) << c.spec;
        EXPECT_EQ(f.Req, c.req) << c.spec;
        EXPECT_EQ(f.Hide, c.hide) << c.spec;
        EXPECT_EQ(f.Ref, c.ref) << c.spec;
        EXPECT_EQ(f.Extra.size(), c.extra) << c.spec;
        EXPECT_EQ(f.Enum.size(), c.enums) << c.spec;
    }
    // The third part keeps its further bars, so "b|req" is one unknown word.
    EXPECT_FALSE(parseField("x|a|b|req").Req);
}

TEST(Schema, FlagSpecs) {
    EXPECT_TRUE(flags("").empty());
    // Without "=", the flag's name is the field in capitals and the value to match is "true".
    auto f = flags("X:disabled,R:running");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].Ch, "X");
    EXPECT_EQ(f[0].Name, "DISABLED");
    EXPECT_EQ(f[0].Field, "disabled");
    EXPECT_EQ(f[0].Val, "true");
    auto c = flags("c:connect");
    EXPECT_EQ(c[0].Ch, "c");
    EXPECT_EQ(c[0].Name, "CONNECT");
    // With "=", the name comes from the value instead: "status=static" gives STATIC, not STATUS.
    auto v = flags("S:status=static");
    EXPECT_EQ(v[0].Field, "status");
    EXPECT_EQ(v[0].Val, "static");
    EXPECT_EQ(v[0].Name, "STATIC");
}

TEST(Schema, StandardFieldsComeLast) {
    for (const Menu* m : menuList) {
        if (!m->std_) continue;
        // The size is unsigned, so with fewer than two fields the "- 2" below would wrap round to
        // a huge index. The assertion leaves the test before that.
        ASSERT_GE(m->Fields.size(), 2u);
        EXPECT_EQ(m->Fields[m->Fields.size() - 2].Name, "comment") << m->Path;
        EXPECT_EQ(m->Fields.back().Name, "disabled") << m->Path;
        EXPECT_EQ(m->Fields.back().Def, "false");
        EXPECT_EQ(m->Fields.back().Kind, "bool");
    }
}

TEST(Schema, CommandDirectories) {
    // Directories count as prefixes at every depth, from "/ip" through "/ip/firewall" to
    // "/ip/firewall/filter".
    for (const char* p : {"", "/routing", "/ip", "/ip/firewall", "/ip/firewall/filter",
                          "/interface/wireguard", "/interface/wireguard/peers", "/log", "/sim"})
        EXPECT_TRUE(cmdPrefixes.count(p)) << p;
    EXPECT_FALSE(cmdPrefixes.count("/nosuch"));
    // Only the sizes of these tables are checked, so swapping one entry for another passes while
    // adding or dropping one fails.
    EXPECT_EQ(specialCommandHelp.size(), 20u);
    EXPECT_EQ(defaultListCommands.size(), 13u);
    EXPECT_EQ(defaultSingleCommands.size(), 6u);
}

TEST(Schema, JSONForm) {
    const Menu* id = menuAt("/system/identity");
    // Stops here on a null pointer, as the next statement dereferences it.
    ASSERT_TRUE(id);
    // The exact text is compared, so key order matters too. A plain nlohmann::json sorts its keys
    // and would put "fields" first.
    EXPECT_EQ(menuJSON(*id).dump(),
              R"({"path":"/system/identity","title":"Identity","single":true,)"
              R"("fields":[{"n":"name","d":"MikroTik","k":"str"}]})");
    // False flags and empty strings are left out of the JSON rather than written. The loop looks
    // at a menu's own keys only, not inside the entries of "fields".
    for (const Menu* m : menuList) {
        auto j = menuJSON(*m);
        EXPECT_TRUE(j.contains("fields"));
        EXPECT_FALSE(j.contains("NoSave"));
        for (auto& [k, v] : j.items()) {
            // The type test has to come first, because get throws when the value is of another
            // type.
            EXPECT_FALSE(v.is_boolean() && !v.get<bool>()) << m->Path << " " << k;
            EXPECT_FALSE(v.is_string() && v.get<std::string>().empty()) << m->Path << " " << k;
        }
    }
}

}  // namespace
}  // namespace nelvar
