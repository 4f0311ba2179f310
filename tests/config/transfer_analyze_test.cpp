// The analysis of a script before import, and the natural order of port names.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/factory_router.h"
#include "config/transfer.h"
#include "core/jsonout.h"
#include "core/router.h"
#include "core/schema.h"

namespace nelvar {
namespace {

using Names = std::vector<std::string>;

// Trailing numbers are compared by value when the text before them is the same, so ether2 comes
// before ether10.
TEST(NaturalOrder, NumbersCountByValueWithinOnePrefix) {
    EXPECT_EQ(
        sortedKeysNatural({"ether10", "ether2", "sfp1", "ether1", "bridge", "wlan10", "wlan9"}),
        (Names{"bridge", "ether1", "ether2", "ether10", "sfp1", "wlan9", "wlan10"}));
    EXPECT_TRUE(naturalLess("ether2", "ether10"));
    // Both directions are false, so ether02 and ether2 count as equal: leading zeros do not change
    // the value.
    EXPECT_FALSE(naturalLess("ether02", "ether2"));
    EXPECT_FALSE(naturalLess("ether2", "ether02"));
    // The prefixes differ here, so the names are compared as plain text, and '-' sorts before '1'.
    EXPECT_TRUE(naturalLess("sfp-sfpplus1", "sfp1"));
    // These numbers do not fit in 64 bits, so converting them to an integer type would lose their
    // order.
    EXPECT_TRUE(naturalLess("ether99999999999999999999", "ether100000000000000000000"));
    // Names whose order is not natural on every pair still sort without harm.
    EXPECT_EQ(sortedKeysNatural({"a2", "a10", "a1b"}).size(), 3u);
}

class AnalyzeTest : public ::testing::Test {
  protected:
    AnalyzeTest() : r(factoryRouter("hex", true)) {}
    ScriptInfo analyze(const std::string& text) {
        // The analysis reads the live router and runs with its mutex held. The mutex is not
        // recursive, so a test must release its own lock before calling this helper.
        std::lock_guard<std::mutex> l(r->mu);
        return analyzeScript(*r, text);
    }
    std::unique_ptr<Router> r;
};

TEST_F(AnalyzeTest, DescribesAnExportOfAnotherRouter) {
    const std::string script =
        "# 2026-03-01 09:05:00 by RouterOS 7.16.1\n"
        "# software id = ABCD-1234\n"
        "#\n"
        "# model = RB4011iGS+\n"
        "/interface bridge\n"
        "add name=br\n"
        "/interface/bridge/port\n"
        "add bridge=br interface=ether10\n"
        "add bridge=br interface=ether2\n"
        "/ip firewall filter add chain=forward in-interface=sfp-sfpplus1 \\\n"
        "    out-interface=ether2\n"
        "/routing ospf instance\n"
        "add name=o1\n"
        "/export\n"
        "/ppp secret add name=a\n";
    ScriptInfo info = analyze(script);
    EXPECT_EQ(info.Version, "7.16.1");
    EXPECT_EQ(info.ModelLine, "RB4011iGS+");
    EXPECT_EQ(info.MatchKey, "rb4011");
    EXPECT_EQ(info.MatchBoard, "RB4011iGS+");
    // Fifteen line breaks make sixteen lines, because the empty text after the last break counts
    // as one.
    EXPECT_EQ(info.Lines, 16);
    // One bridge, two bridge ports, one filter rule, one instance and one secret. The rule spread
    // over two lines by a backslash counts once, and a command in an unsupported menu counts as
    // well.
    EXPECT_EQ(info.Commands, 6);  // the bare /export is a path
    // Port names are gathered from interface, in-interface and out-interface, without repeats and
    // in natural order. The bridge name br is not among them.
    EXPECT_EQ(info.Interfaces, (Names{"ether2", "ether10", "sfp-sfpplus1"}));
    // Missing compares with the present hEX, which has ether1 to ether5. MissingIfSw compares with
    // the model matched from the header; an rb4011 has both ports, so that list is empty.
    EXPECT_EQ(info.Missing, (Names{"ether10", "sfp-sfpplus1"}));
    EXPECT_TRUE(info.MissingIfSw.empty());
    // Paths written with blanks and paths written with slashes end in the same slash form.
    EXPECT_EQ(info.Menus, (Names{"/interface/bridge", "/interface/bridge/port",
                                 "/ip/firewall/filter", "/ppp/secret"}));
    EXPECT_EQ(info.Unsupported, (Names{"/routing/ospf/instance"}));
    EXPECT_TRUE(info.FullConfig);
    // The secret was added without a password, which marks the script as one with its sensitive
    // values left out; a secret that has its password does not set this.
    EXPECT_TRUE(info.Sensitive);
    EXPECT_FALSE(info.Binary);
    EXPECT_EQ(info.Current, "hex");
    EXPECT_EQ(info.CurrentBoard, "hEX");
    EXPECT_EQ(info.Available, (Names{"bridge-hotspot", "bridge-lan", "ether1", "ether2", "ether3",
                                     "ether4", "ether5"}));
}

// The users a script adds without a password that the router lacks: they come without one.
TEST_F(AnalyzeTest, UsersThatComeWithoutAPassword) {
    {
        // The inner block releases the lock before analyze takes it again.
        std::lock_guard<std::mutex> l(r->mu);
        ASSERT_TRUE(r->addItem(*menuAt("/user"), {{"name", "bob"}, {"group", "read"}}, true).item);
    }
    ScriptInfo info = analyze(
        "/user\n"
        "add group=read name=zed\n"
        "add group=read name=bob\n"
        "add group=read name=admin\n"
        "add name=\"a b\" group=read\n"
        "add name=pw group=read password=x\n"
        "/user group add name=g policy=read\n"
        "/user add name=inline group=read\n"
        "/ip pool add name=notauser ranges=10.0.0.2-10.0.0.9\n");
    // bob and admin already exist on the router, pw brings a password, and g and notauser are not
    // users. The three that remain come out sorted, and the quoted name loses its quotes.
    EXPECT_EQ(info.NoPassword, (Names{"a b", "inline", "zed"}));
    EXPECT_EQ(nlohmann::ordered_json(info)["noPassword"], nlohmann::json({"a b", "inline", "zed"}));
    EXPECT_EQ(nlohmann::ordered_json(analyze("/ip pool add name=p"))["noPassword"], nullptr);
}

TEST_F(AnalyzeTest, TextWithoutAPathOrCommandHasNoCommands) {
    // The second line reads like an add, but no menu path was given before it, so it is not
    // counted. A line starting with a colon needs no path.
    EXPECT_EQ(analyze("Dear admin,\nplease add name=x to the router\n").Commands, 0);
    EXPECT_EQ(analyze("# only a comment\n").Commands, 0);
    EXPECT_EQ(analyze(":put hello\n").Commands, 1);
    EXPECT_EQ(analyze("/ip address\nadd address=10.0.0.1/24 interface=ether2\n").Commands, 1);
}

TEST_F(AnalyzeTest, EdgesOfTheRules) {
    std::string text(700, 'x');
    // Only the beginning of the text is searched for a zero byte: one at position 600 goes
    // unnoticed, one at position 100 marks the text as binary.
    text[600] = '\0';
    EXPECT_FALSE(analyze(text).Binary);
    text[100] = '\0';
    EXPECT_TRUE(analyze(text).Binary);

    ScriptInfo info = analyze("/ip address\nadd address=1.2.3.4/24 interface=ether9\n");
    EXPECT_TRUE(info.FullConfig);
    EXPECT_FALSE(info.Sensitive);
    EXPECT_EQ(info.Missing, (Names{"ether9"}));
    EXPECT_TRUE(analyze("/ppp secret\nadd name=a password=b\n").Menus.size() == 1);
    EXPECT_FALSE(analyze("/ppp secret\nadd name=a password=b\n").Sensitive);

    info = analyze("# model = RBD52G-5HacD2HnD\n/ip pool add name=p\nadd interface=wlan3\n");
    EXPECT_EQ(info.MatchKey, "hap-ac2");
    EXPECT_TRUE(info.FullConfig);
    // wlan3 is on neither the present hEX nor the matched hap-ac2, so it appears in both lists.
    EXPECT_EQ(info.MissingIfSw, (Names{"wlan3"}));
    EXPECT_EQ(info.Missing, (Names{"wlan3"}));

    info = analyze("");
    EXPECT_EQ(info.Lines, 1);
    EXPECT_EQ(info.Commands, 0);
    const auto j = nlohmann::ordered_json(info);
    // Empty lists are written as null, not as []. The list of available ports is filled from the
    // router, so it is there even for an empty script.
    EXPECT_TRUE(j["interfaces"].is_null());
    EXPECT_TRUE(j["menus"].is_null());
    EXPECT_FALSE(j["available"].is_null());
    EXPECT_EQ(j.begin().key(), "lines");
    // These members have longer names in JSON than their fields MissingIfSw and Sensitive.
    EXPECT_TRUE(j.contains("missingIfSwitched") && j.contains("sensitiveHidden"));
}

}  // namespace
}  // namespace nelvar
