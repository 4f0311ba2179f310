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

WhereClause clause(const std::string& text) {
    WhereClause c;
    Err e = parseWhere(toks(text), c);
    EXPECT_FALSE(e) << text << ": " << (e ? e->Msg : "");
    return c;
}

TEST(Where, Parse) {
    auto g = clause("name=ether1 or not disabled and !name!=\"x\" || running");
    ASSERT_EQ(g.size(), 3u);
    ASSERT_EQ(g[0].size(), 1u);
    EXPECT_EQ(g[0][0].field, "name");
    EXPECT_EQ(g[0][0].op, "=");
    ASSERT_EQ(g[1].size(), 2u);
    EXPECT_TRUE(g[1][0].neg);
    EXPECT_EQ(g[1][0].op, "bool");
    EXPECT_TRUE(g[1][1].neg);
    EXPECT_EQ(g[1][1].op, "!=");
    EXPECT_EQ(g[1][1].val, "x");
    EXPECT_EQ(g[2][0].field, "running");
    // "not" and "!" toggle the mark, as negations do in the script language.
    auto n = clause("not not a ! !b");
    EXPECT_FALSE(n[0][0].neg);
    EXPECT_FALSE(n[0][1].neg);
    // An operator in first place does not count: "=x" is a bare property name.
    auto e = clause("\"=x\"");
    EXPECT_EQ(e[0][0].op, "bool");
    EXPECT_EQ(e[0][0].field, "=x");
}

// What the grammar cannot read it refuses, naming the word, rather than pass every row.
TEST(Where, RefusesWhatItCannotRead) {
    struct Case {
        const char* where;
        const char* error;
    } cases[] = {
        {"or name=x", "expected condition before or (line 1 column 1)"},
        {"name=x or", "expected condition after or (line 1 column 8)"},
        {"name=x and", "expected condition after and (line 1 column 8)"},
        {"name=x or or name=y", "expected condition before or (line 1 column 11)"},
        {"!", "expected condition after ! (line 1 column 1)"},
        {"name=x not", "expected condition after not (line 1 column 8)"},
        {"()", "expected condition before ) (line 1 column 1)"},
        {"!( )", "expected condition before ) (line 1 column 4)"},
        {"(name=x", "missing ) (line 1 column 1)"},
        {"((name=x) or (name=y)", "missing ) (line 1 column 1)"},
        {"(name=x or)", "expected condition before ) (line 1 column 9)"},
        {"address in 10.0.0.0/8",
         "operator in is not supported by the simulator's import (line 1 column 9)"},
        {"!(name = \"a1\")", "expected property name before = (line 1 column 8)"},
        {"name != x", "expected property name before != (line 1 column 6)"},
        // Joined without "and" and mixed with "or", words read one way here and another in
        // the script language, whose clause ends at the first such word.
        {"name=a disabled=no or name=b", "expected and or or before disabled=no (line 1 column 8)"},
        {"name=a or name=b disabled=no",
         "expected and or or before disabled=no (line 1 column 18)"},
    };
    for (const auto& c : cases) {
        WhereClause out;
        Err e = parseWhere(toks(c.where), out);
        EXPECT_EQ(e ? e->Msg : "(reads)", c.error) << c.where;
    }
    const std::string deep = std::string(5000, '(') + "name=x" + std::string(5000, ')');
    WhereClause out;
    Err e = parseWhere(toks(deep), out);
    EXPECT_EQ(e ? e->Msg : "(reads)", "too deep nesting (line 1 column 1)");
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
        {"name~ether running", "ether1"},
        {"name=\"x\"", "x"},
        // parentheses group conditions and a "!" before them negates the group
        {"(name=ether1)", "ether1"},
        {"( name=ether1 )", "ether1"},
        {"(name=\"ether1\" and running)", "ether1"},
        {"!(name~^ether)", "x"},
        {"!(name~\"^ether\") and running", "x"},
        {"not (name=ether1 or name=x)", "ether2"},
        {"not not (name=x)", "x"},
        {"(name~ether) or name=x", "ether1,ether2,x"},
        {"((name=ether1) or !(!(name=x)))", "ether1,x"},
        {"(!disabled)", "ether1,x"},
        {"(name~ether running) or name=x", "ether1,x"},
        // parentheses of a value stay the value's
        {"name~(1|2)", "ether1,ether2"},
        {"(name~(1|2))", "ether1,ether2"},
        {"(comment~\"^(A)\")", "ether1"},
        {"(name=\"x)\")", ""},
        {"name=x)", ""},
    };
    for (const auto& c : cases) {
        WhereClause where = clause(c.where);
        // The pattern of "~" is compiled when a clause is settled against its menu.
        std::string got;
        for (const auto& it : items)
            if (matchWhere(where, it)) got += (got.empty() ? "" : ",") + it.get("name");
        EXPECT_EQ(got, c.want) << c.where;
    }
    EXPECT_TRUE(matchWhere({}, items[0]));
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
    // A name that is no property of the menu would match every row: it is refused.
    EXPECT_EQ(value("/interface/ethernet find type=bridge"), "ERR unknown parameter type");
    EXPECT_EQ(value("/interface/ethernet find where type=bridge"),
              "ERR unknown property type (line 1 column 32)");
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
