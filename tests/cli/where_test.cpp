// Item numbers of the last print, and where clauses evaluated over the shown items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli_fixture.h"

namespace nelvar {
namespace {

std::vector<tok> toks(const std::string& text) {
    std::vector<tok> ws;
    EXPECT_FALSE(tokenize(text, ws)) << text;
    return ws;
}

TEST(Where, Parse) {
    auto g = parseWhere(toks("name=ether1 or not disabled and !name!=\"x\" mtu>=1400 || running"));
    ASSERT_EQ(g.size(), 3u);
    ASSERT_EQ(g[0].size(), 1u);
    EXPECT_EQ(g[0][0].field, "name");
    EXPECT_EQ(g[0][0].op, "=");
    ASSERT_EQ(g[1].size(), 3u);
    EXPECT_TRUE(g[1][0].neg);
    EXPECT_EQ(g[1][0].op, "bool");
    EXPECT_TRUE(g[1][1].neg);
    EXPECT_EQ(g[1][1].op, "!=");
    EXPECT_EQ(g[1][1].val, "x");
    EXPECT_FALSE(g[1][2].neg);
    EXPECT_EQ(g[1][2].op, ">=");
    EXPECT_EQ(g[2][0].field, "running");
    // "not" sets the mark rather than toggling it; "!" on a word toggles it.
    auto n = parseWhere(toks("not not a ! !b"));
    EXPECT_TRUE(n[0][0].neg);
    EXPECT_FALSE(n[0][1].neg);
    // An operator in first place does not count: "=x" is a bare property name.
    auto e = parseWhere(toks("\"=x\""));
    EXPECT_EQ(e[0][0].op, "bool");
    EXPECT_EQ(e[0][0].field, "=x");
}

TEST(Where, Match) {
    std::vector<Item> items = {
        {{"name", "ether1"},
         {"mtu", "1500"},
         {"running", "true"},
         {"disabled", "false"},
         {"comment", "Alpha"},
         {"uptime", "2h"}},
        {{"name", "ether2"},
         {"mtu", "1400"},
         {"running", "false"},
         {"disabled", "true"},
         {"uptime", "30m"}},
        {{"name", "x"}, {"running", "yes"}},
    };
    struct Case {
        const char* where;
        const char* want;
    } cases[] = {
        {"", "ether1,ether2,x"},
        {"name=ether1 or name=ether2", "ether1,ether2"},
        {"not disabled", "ether1,x"},
        {"!disabled", "ether1,x"},
        {"disabled=no", "ether1"},
        {"disabled=yes", "ether2"},
        {"disabled!=no", "ether2,x"},
        {"!name!=x", "x"},
        {"running", "ether1,x"},
        {"comment~^A", "ether1"},
        {"comment~(", ""},
        {"name~ether", "ether1,ether2"},
        {"mtu>1400", "ether1"},
        {"mtu<=1400", "ether2"},
        {"mtu<99999", "ether1,ether2"},  // x has no mtu
        {"uptime>1h", "ether1"},
        {"uptime<1h", "ether2"},
        {"name>m", "x"},
        {"name=ether1 and running", "ether1"},
        {"name=ether2 && running", ""},
        {"or name=x", "ether1,ether2,x"},
        {"name=x or", "ether1,ether2,x"},
        {"name=\"x\"", "x"},
        // parentheses group conditions and a "!" before them negates the group
        {"(name=ether1)", "ether1"},
        {"( name=ether1 )", "ether1"},
        {"(name=\"ether1\" and running)", "ether1"},
        {"!(name~^ether)", "x"},
        {"!(name~\"^ether\") and running", "x"},
        {"not (name=ether1 or name=x)", "ether2"},
        {"(name~ether) or name=x", "ether1,ether2,x"},
        {"((name=ether1) or !(!(name=x)))", "ether1,x"},
        {"(!disabled)", "ether1,x"},
        {"()", "ether1,ether2,x"},
        {"(name=x", "x"},
        // parentheses of a value stay the value's
        {"name~(1|2)", "ether1,ether2"},
        {"(name~(1|2))", "ether1,ether2"},
        {"(comment~\"^(A)\")", "ether1"},
        {"(name=\"x)\")", ""},
        {"name=x)", ""},
    };
    for (const auto& c : cases) {
        auto clause = parseWhere(toks(c.where));
        std::string got;
        for (const auto& it : items)
            if (matchWhere(clause, it)) got += (got.empty() ? "" : ",") + it.get("name");
        EXPECT_EQ(got, c.want) << c.where;
    }
    EXPECT_TRUE(matchWhere({}, items[0]));
    // Parentheses deeper than a clause needs still read, without a group for each.
    const std::string deep = std::string(5000, '(') + "name=x" + std::string(5000, ')');
    auto clause = parseWhere(toks(deep));
    EXPECT_FALSE(matchWhere(clause, items[0]));
    EXPECT_TRUE(matchWhere(clause, items[2]));
}

TEST_F(CLITest, RemoveByANegatedGroupKeepsWhatItNames) {
    for (const char* n : {"a1", "a2", "g_one", "g_two"}) put("/system/script", {{"name", n}});
    EXPECT_EQ(value("/system script find where (name=a1 or name=g_two)"), "*1,*4");
    // A line of an imported configuration script, which the plain grammar runs.
    EXPECT_EQ(run("/system script remove [find where !(name~\"^g_\") and name!=a2]"), "");
    EXPECT_EQ(value("/system script find"), "*2,*3,*4");
}

class NumbersTest : public CLITest {
  protected:
    NumbersTest() {
        for (const char* n : {"ether1", "ether-1", "ether3"})
            put("/interface/ethernet", {{"name", n}, {"type", "ether"}});
        put("/interface/bridge", {{"name", "br"}, {"type", "bridge"}});
    }
    std::string nums(const std::string& menu, const std::string& refs) {
        Out res = cli.resolveNums(*menuAt(menu), refs);
        return res.ok() ? res.text : "ERR " + res.err->Msg;
    }
};

TEST_F(NumbersTest, FromTheLastPrint) {
    cli.nums["/ip/address"] = {"*3", "*5"};
    struct Case {
        const char* refs;
        const char* want;
    } cases[] = {
        {"1", "*5"},
        {"0-9", "*3,*5"},
        {"2", "ERR no such item"},
        {"1,0;1", "*5,*3,*5"},
        {"1-0", ""},
        {" , ;", ""},
        {"-1", "ERR no such item"},
        {"+1", "*5"},
        {"0-1-2", "ERR no such item"},
    };
    for (const auto& c : cases) EXPECT_EQ(nums("/ip/address", c.refs), c.want) << c.refs;
}

TEST_F(NumbersTest, WithoutAPrintCountTheStoreAndNamesAndIds) {
    // The ethernet view counts only ethernet rows; /interface counts all of them.
    EXPECT_EQ(nums("/interface/ethernet", "0,2"), "*1,*3");
    EXPECT_EQ(nums("/interface/ethernet", "3"), "ERR no such item");
    EXPECT_EQ(nums("/interface", "3"), "*4");
    EXPECT_EQ(nums("/interface", "ether-1"), "*2");
    EXPECT_EQ(nums("/interface", "*3"), "*3");
    EXPECT_EQ(nums("/interface", "*A"), "ERR no such item");
    EXPECT_EQ(nums("/interface", "nosuch"), "ERR no such item");
    // A print that listed nothing counts the store again.
    cli.nums["/interface"] = {};
    EXPECT_EQ(nums("/interface", "0"), "*1");
}

TEST_F(NumbersTest, FindAndPrintFollowWhatTheUserSees) {
    EXPECT_EQ(value("/interface find where name~\"^ether\""), "*1,*2,*3");
    EXPECT_EQ(value("/interface find name=br"), "*4");
    EXPECT_EQ(value("/interface find type=bridge"), "*4");
    // Names that are no field of the menu are no query words.
    EXPECT_EQ(value("/interface/ethernet find type=bridge"), "*1,*2,*3");
    EXPECT_EQ(value("/interface/ethernet find"), "*1,*2,*3");
    // Numbers follow the order of the last print, whatever it showed.
    run("/interface print where name=ether3 or name=ether1");
    EXPECT_EQ(cli.nums["/interface"], (std::vector<std::string>{"*1", "*3"}));
    EXPECT_EQ(nums("/interface", "1"), "*3");
    EXPECT_EQ(run("/interface set 1 comment=x"), "");
    EXPECT_EQ(r.itemsOf(*menuAt("/interface"))[2]->get("comment"), "x");
    run("/interface print count-only");
    EXPECT_EQ(cli.nums["/interface"], (std::vector<std::string>{"*1", "*3"}));
}

}  // namespace
}  // namespace nelvar
