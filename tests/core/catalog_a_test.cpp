// Menus of the system, log, user and interface groups: order, view wiring and the
// fields whose defaults, kinds and flags other components depend on.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/schema.h"

namespace nelvar {
namespace {

// A path the catalogue does not hold throws here, so GoogleTest fails the one test with the path
// in the message and callers can use the result without a null check. The reference is to the
// catalogue's own menu, not a copy.
const Menu& menu(const std::string& path) {
    const Menu* m = menuAt(path);
    if (!m) throw std::runtime_error("no menu " + path);
    return *m;
}

// Names come out in declaration order, since the tests below compare positions as well as
// membership.
std::vector<std::string> fieldNames(const Menu& m) {
    std::vector<std::string> out;
    for (const auto& f : m.Fields) out.push_back(f.Name);
    return out;
}

// The table is the required start of menuList, 49 paths long. Two later tests walk the same 49
// positions by number, so a menu added to these groups changes this table and both of those loops.
TEST(CatalogSystemInterfaces, MenusComeFirstInThisOrder) {
    const std::vector<std::string> want = {"/system/identity",
                                           "/system/resource",
                                           "/system/resource/cpu",
                                           "/system/routerboard",
                                           "/system/routerboard/settings",
                                           "/system/clock",
                                           "/system/package",
                                           "/system/package/update",
                                           "/system/license",
                                           "/system/health",
                                           "/system/scheduler",
                                           "/system/script",
                                           "/system/script/job",
                                           "/system/ntp/client",
                                           "/system/ntp/server",
                                           "/system/logging",
                                           "/system/logging/action",
                                           "/system/note",
                                           "/system/history",
                                           "/log",
                                           "/user",
                                           "/user/group",
                                           "/user/active",
                                           "/user/settings",
                                           "/interface",
                                           "/interface/ethernet",
                                           "/interface/bridge",
                                           "/interface/bridge/port",
                                           "/interface/bridge/host",
                                           "/interface/bridge/vlan",
                                           "/interface/vlan",
                                           "/interface/wireless",
                                           "/interface/wireless/registration-table",
                                           "/interface/wireless/security-profiles",
                                           "/interface/wireless/access-list",
                                           "/interface/wifi",
                                           "/interface/wifi/registration-table",
                                           "/interface/list",
                                           "/interface/list/member",
                                           "/interface/pppoe-server/server",
                                           "/interface/pppoe-server",
                                           "/interface/pppoe-client",
                                           "/interface/l2tp-server/server",
                                           "/interface/ovpn-server/server",
                                           "/interface/sstp-server/server",
                                           "/interface/pptp-server/server",
                                           "/interface/eoip",
                                           "/interface/wireguard",
                                           "/interface/wireguard/peers"};
    // Greater or equal, because further groups may follow this one. It has to be an ASSERT: it
    // leaves the test before the loop could index past the end of a shorter menuList.
    ASSERT_GE(menuList.size(), want.size());
    // The message prints a position counted from one, so a wrong "/log" at index 19 is reported as
    // 20. One menu inserted early shifts the rest, so the first reported position is the one to
    // look at.
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(menuList[i]->Path, want[i]) << i + 1;
}

TEST(CatalogSystemInterfaces, InterfaceViewsShareOneStore) {
    const std::vector<std::pair<std::string, std::string>> views = {
        {"/interface/ethernet", "ether"},
        {"/interface/bridge", "bridge"},
        {"/interface/vlan", "vlan"},
        {"/interface/wireless", "wlan"},
        {"/interface/wifi", "wifi"},
        {"/interface/pppoe-server", "pppoe-in"},
        {"/interface/pppoe-client", "pppoe-out"},
        {"/interface/eoip", "eoip"},
        {"/interface/wireguard", "wg"}};
    // Each view keeps its rows in the table of "/interface" and is told apart by its type value.
    // That value can't be derived from the path: "/interface/wireless" uses "wlan",
    // "/interface/wireguard" uses "wg", and the two PPPoE views use "pppoe-in" and "pppoe-out".
    for (const auto& [path, type] : views) {
        const Menu& m = menu(path);
        EXPECT_EQ(m.Store(), "/interface") << path;
        EXPECT_EQ(m.TypeVal, type) << path;
    }
    // Counting the menus with a non-empty View catches the opposite mistake: a new view among the
    // first 49 that nobody added to the table above. Each comparison adds 0 or 1, and the sum must
    // equal the nine listed views.
    size_t viewCount = 0;
    for (size_t i = 0; i < 49; i++) viewCount += !menuList[i]->View.empty();
    EXPECT_EQ(viewCount, views.size());

    // Refusals belong to the menu and don't follow from the shared store. "/interface" lets a row
    // be removed while "/interface/ethernet", which keeps its rows in the same table, refuses it.
    EXPECT_TRUE(menu("/interface").NoAdd);
    EXPECT_FALSE(menu("/interface").NoRemove);
    EXPECT_TRUE(menu("/interface/ethernet").NoAdd);
    EXPECT_TRUE(menu("/interface/ethernet").NoRemove);
    // Sessions come and go on their own, so users may drop one but never make one.
    const Menu& pppoeIn = menu("/interface/pppoe-server");
    EXPECT_TRUE(pppoeIn.NoAdd);
    EXPECT_FALSE(pppoeIn.NoRemove);
    EXPECT_TRUE(pppoeIn.Unique.empty());
}

TEST(CatalogSystemInterfaces, RuntimeMenusAreNotSavedAndRefuseUsers) {
    struct Case {
        std::string path;
        bool noRemove, noSet;
    };
    // The two booleans are noRemove and noSet. The first three menus refuse both, so they can only
    // be read; the other six refuse only add, which the loop checks for every row.
    const std::vector<Case> cases = {
        {"/system/resource/cpu", true, true},
        {"/system/health", true, true},
        {"/log", true, true},
        {"/system/script/job", false, false},
        {"/system/history", false, false},
        {"/user/active", false, false},
        {"/interface/bridge/host", false, false},
        {"/interface/wireless/registration-table", false, false},
        {"/interface/wifi/registration-table", false, false},
    };
    for (const auto& c : cases) {
        const Menu& m = menu(c.path);
        // The three flags go together for a runtime menu: it is dynamic, takes no new rows from
        // users and is left out of what is saved. They share one expectation, so a failure names
        // the menu but not which of the three was unset.
        EXPECT_TRUE(m.Dyn && m.NoAdd && m.NoSave) << c.path;
        EXPECT_EQ(m.NoRemove, c.noRemove) << c.path;
        EXPECT_EQ(m.NoSet, c.noSet) << c.path;
    }
    // Nine of the first 49 menus are dynamic. A tenth fails here until it gets a row in the table
    // above, which forces a decision about its remove and set refusals.
    size_t dynCount = 0;
    for (size_t i = 0; i < 49; i++) dynCount += menuList[i]->Dyn;
    EXPECT_EQ(dynCount, cases.size());
    // A dynamic menu may still carry a comment of its own.
    EXPECT_NE(menu("/interface/wireless/registration-table").field("comment"), nullptr);
}

TEST(CatalogSystemInterfaces, StandardFieldsOnlyWhereDeclared) {
    auto user = fieldNames(menu("/user"));
    // This guards the iterator arithmetic below, as end() - 3 is undefined on a shorter vector.
    ASSERT_GE(user.size(), 3u);
    // Taking one field more than the standard pair shows where the pair sits: comment and then
    // disabled close the list, directly after the menu's last field of its own.
    EXPECT_EQ(std::vector<std::string>(user.end() - 3, user.end()),
              (std::vector<std::string>{"inactivity-policy", "comment", "disabled"}));

    // These declare their own comment and have no disabled switch.
    for (const char* p : {"/system/script", "/user/group", "/interface/list"}) {
        // With std_ unset nothing may follow the menu's own fields, so comment has to be the last
        // one. A menu carrying the standard pair would end in disabled instead.
        const Menu& m = menu(p);
        EXPECT_FALSE(m.std_) << p;
        EXPECT_EQ(m.Fields.back().Name, "comment") << p;
        EXPECT_EQ(m.field("disabled"), nullptr) << p;
    }
    // Views declare comment and disabled themselves rather than through the standard pair.
    EXPECT_FALSE(menu("/interface/wireguard").std_);
    // The default is the text "false", not a boolean. The field is dereferenced directly, so the
    // view must go on declaring disabled for this line to run.
    EXPECT_EQ(menu("/interface/wireguard").field("disabled")->Def, "false");
}

TEST(CatalogSystemInterfaces, FieldsThatOthersRelyOn) {
    // One row pins one field. The text members are path, field name, default and kind, followed by
    // the read-only, required and hidden flags, and last the menu a reference points to, which is
    // empty for other kinds.
    struct Case {
        std::string path, field, def, kind;
        bool ro, req, hide;
        std::string ref;
    };
    // As an example, the row for "group" in "/user" reads: default "full", kind "ref", neither
    // read-only nor required nor hidden, and pointing to "/user/group". Defaults are text whatever
    // the kind, so an int field is written as "9578" and a bool as "true".
    const std::vector<Case> cases = {
        {"/system/identity", "name", "MikroTik", "str", false, false, false, ""},
        {"/system/clock", "time", "", "str", false, false, false, ""},
        {"/system/clock", "date", "", "str", false, false, false, ""},
        {"/system/clock", "gmt-offset", "+00:00", "str", true, false, false, ""},
        {"/system/clock", "dst-active", "false", "bool", true, false, false, ""},
        {"/system/resource", "uptime", "", "dur", true, false, false, ""},
        {"/system/scheduler", "interval", "0s", "dur", false, false, false, ""},
        {"/system/scheduler", "policy",
         "ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon", "str", false, false,
         false, ""},
        {"/system/script", "source", "", "text", false, false, false, ""},
        {"/system/note", "note", "", "text", false, false, false, ""},
        {"/user", "group", "full", "ref", false, false, false, "/user/group"},
        {"/user", "password", "", "str", false, false, true, ""},
        {"/user", "inactivity-timeout", "10m", "dur", false, false, false, ""},
        {"/interface", "name", "", "str", false, true, false, ""},
        {"/interface", "max-l2mtu", "9578", "int", true, false, false, ""},
        {"/interface/bridge", "l2mtu", "65535", "int", true, false, false, ""},
        {"/interface/bridge/port", "bridge", "", "ref", false, true, false, "/interface"},
        {"/interface/bridge/host", "dynamic", "true", "bool", true, false, false, ""},
        {"/interface/vlan", "vlan-id", "", "int", false, true, false, ""},
        {"/interface/wireless", "band", "2ghz-b/g/n", "str", false, false, false, ""},
        {"/interface/wireless", "security-profile", "default", "ref", false, false, false,
         "/interface/wireless/security-profiles"},
        {"/interface/wireless/security-profiles", "wpa-pre-shared-key", "", "str", false, false,
         true, ""},
        {"/interface/wireless/security-profiles", "wpa2-pre-shared-key", "", "str", false, false,
         false, ""},
        {"/interface/wifi", "configuration.ssid", "MikroTik", "str", false, false, false, ""},
        {"/interface/wifi", "security.passphrase", "", "str", false, false, false, ""},
        {"/interface/list/member", "list", "", "ref", false, true, false, "/interface/list"},
        {"/interface/pppoe-server/server", "default-profile", "default", "ref", false, false, false,
         "/ppp/profile"},
        {"/interface/eoip", "keepalive", "10s,10", "str", false, false, false, ""},
        {"/interface/wireguard", "listen-port", "13231", "int", false, false, false, ""},
        {"/interface/wireguard/peers", "persistent-keepalive", "0s", "dur", false, false, false,
         ""},
    };
    for (const auto& c : cases) {
        const Field* f = menu(c.path).field(c.field);
        // A null field has to end the test here, because the lines below dereference it. The
        // remaining rows are then not checked, so a renamed field can mask later differences until
        // it is corrected.
        ASSERT_NE(f, nullptr) << c.path << " " << c.field;
        // The trace lasts until the end of this pass of the loop, so each of the six expectations
        // below reports the menu and field without repeating them. The assertion above comes
        // before it and therefore prints both itself.
        SCOPED_TRACE(c.path + " " + c.field);
        EXPECT_EQ(f->Def, c.def);
        EXPECT_EQ(f->Kind, c.kind);
        EXPECT_EQ(f->RO, c.ro);
        EXPECT_EQ(f->Req, c.req);
        EXPECT_EQ(f->Hide, c.hide);
        EXPECT_EQ(f->Ref, c.ref);
    }
}

TEST(CatalogSystemInterfaces, EnumerationsKeepTheirOrder) {
    using V = std::vector<std::string>;
    // Vectors compare element by element, so a reordered list fails just as a changed one does.
    // The parentheses around V{...} are needed: the preprocessor doesn't treat braces as grouping
    // and would split the macro's arguments at the commas.
    EXPECT_EQ(menu("/system/package/update").field("channel")->Enum,
              (V{"stable", "long-term", "testing", "development"}));
    EXPECT_EQ(menu("/interface/ethernet").field("arp")->Enum,
              (V{"enabled", "disabled", "proxy-arp", "reply-only", "local-proxy-arp"}));
    EXPECT_EQ(menu("/interface/wireless").field("mode")->Enum,
              (V{"ap-bridge", "bridge", "station", "station-bridge", "station-pseudobridge",
                 "alignment-only", "nstreme-dual-slave", "wds-slave", "monitor"}));
    // The dot is part of the field's name. "channel.band" is looked up as one string, not as a
    // field inside another.
    EXPECT_EQ(menu("/interface/wifi").field("channel.band")->Enum,
              (V{"2ghz-ax", "2ghz-n", "2ghz-g", "5ghz-ax", "5ghz-ac", "5ghz-n", "5ghz-a"}));
    // Only the ethernet view restricts arp; the other views keep it free text.
    EXPECT_EQ(menu("/interface/bridge").field("arp")->Kind, "str");
}

TEST(CatalogSystemInterfaces, TrafficCountersSitBetweenLinkDownsAndRunning) {
    auto names = fieldNames(menu("/interface"));
    // The lambda gives a field's index. An absent name gives names.size(), one past the last
    // index, so the subscripts below rely on both names being declared.
    auto at = [&](const std::string& n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    // A distance of 14 leaves 13 fields in between. The next two lines fix the first and last of
    // them, so a counter inserted, dropped or moved out of the block shows up without listing all
    // 13.
    EXPECT_EQ(at("running") - at("link-downs"), 14);
    EXPECT_EQ(names[at("link-downs") + 1], "rx-byte");
    EXPECT_EQ(names[at("running") - 1], "fp-tx-packet");
}

TEST(CatalogSystemInterfaces, StatusLetters) {
    // Each flag becomes letter=field/name with a space after it, for example "D=dynamic/DYNAMIC ".
    // The expected strings therefore end in a space, and one comparison covers letters, tested
    // properties, display names and order.
    auto letters = [](const Menu& m) {
        std::string s;
        for (const auto& f : m.Flags) s += f.Ch + "=" + f.Field + "/" + f.Name + " ";
        return s;
    };
    EXPECT_EQ(letters(menu("/interface")),
              "D=dynamic/DYNAMIC X=disabled/DISABLED R=running/RUNNING S=slave/SLAVE ");
    EXPECT_EQ(letters(menu("/system/logging")),
              "X=disabled/DISABLED I=invalid/INVALID *=default/DEFAULT ");
    // A letter has no fixed meaning across menus: "*" tests builtin here but default in
    // "/system/logging" and in the security profiles.
    EXPECT_EQ(letters(menu("/interface/list")), "D=dynamic/DYNAMIC *=builtin/BUILTIN ");
    EXPECT_EQ(letters(menu("/interface/wireless/security-profiles")), "*=default/DEFAULT ");
    // Letters may test properties the menu never declares; they show only on items carrying them.
    const Menu& host = menu("/interface/bridge/host");
    EXPECT_EQ(letters(host),
              "X=disabled/DISABLED I=invalid/INVALID D=dynamic/DYNAMIC L=local/LOCAL "
              "E=external/EXTERNAL ");
    // dynamic is left out of this list because the menu does declare it, as the table in
    // FieldsThatOthersRelyOn checks.
    for (const char* undeclared : {"disabled", "invalid", "external"})
        EXPECT_EQ(host.field(undeclared), nullptr) << undeclared;
}

TEST(CatalogSystemInterfaces, IdentityReachesTheBrowserInItsMinimalForm) {
    // The text is compared exactly, so key order counts. A plain nlohmann::json sorts its keys and
    // would put "fields" first, so menuJSON has to return a type that keeps insertion order.
    // Attributes that are off, such as read-only or required, must not appear as keys at all.
    auto j = menuJSON(menu("/system/identity"));
    EXPECT_EQ(j.dump(), R"({"path":"/system/identity","title":"Identity","single":true,)"
                        R"("fields":[{"n":"name","d":"MikroTik","k":"str"}]})");
}

}  // namespace
}  // namespace nelvar
