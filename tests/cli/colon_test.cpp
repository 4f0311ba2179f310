// Variables, command substitution and the colon commands of configuration scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli/cli.h"
#include "cli_fixture.h"

namespace nelvar {
namespace {

// Checks what console statements give back: their value, the output they write, and what they
// leave in variables, menus and the log. Each test gets a fresh router and CLI from CLITest, so
// variables set at its start last through its later statements and go no further. run answers what
// went through cli.out with the error text after it, while value, which hides the base class's
// method of that name, answers the statement's own result with top set.
class ColonTest : public CLITest {
  protected:
    // The value of a statement, or its error after "ERR ".
    std::string value(const std::string& stmt) {
        Out res = cli.runOne(stmt, true);
        return res.ok() ? res.text : "ERR " + res.err->Msg;
    }
};

TEST_F(ColonTest, Values) {
    struct Case {
        const char* stmt;
        const char* want;
    } cases[] = {
        {":len a,b,c", "3"},
        {":len hello", "5"},
        {":len", "0"},
        {":len \"\"", "0"},
        {":pick a,b,c 1", "b"},
        {":pick a,b,c 1 9", "b,c"},
        {":pick a,b,c 3", ""},
        {":pick a,b,c -1", ""},
        {":pick hello 1 3", "el"},
        {":pick hello 4 2", ""},
        {":pick hello 9", ""},
        {":pick hello 5", ""},
        {":pick hello x", "h"},
        {":pick hello 2 x", "l"},
        {":tostr [:len abc]", "3"},
        {":typeof", ""},
        {":resolve example.com", "142.250.185.78"},
        {":beep", ""},
        {":error oops", ""},
        {":set", "ERR syntax error"},
        {":log notice x", "ERR syntax error: expected info, warning, error or debug"},
        {":log", "ERR syntax error: expected info, warning, error or debug"},
        {":foo bar", "ERR ':foo' is not supported by the simulator's script engine"},
        {":Put x", "ERR ':Put' is not supported by the simulator's script engine"},
    };
    // Positions count from 0 and the end is left out: 1 to 3 of hello is "el". An end of 9 in a
    // list of three stops at the last entry, and an end before the start gives nothing. A position
    // that is no number does not fail: as a start it acts like 0, as an end as if none were given.
    for (const auto& c : cases) EXPECT_EQ(value(c.stmt), c.want) << c.stmt;
}

TEST_F(ColonTest, VariablesAndSubstitution) {
    run(":set x 5");
    // The first = ends the name, so y holds "a=b".
    run(":local y=a=b");
    run(":global empty");
    struct Case {
        const char* stmt;
        const char* out;
    } cases[] = {
        {":put $x", "5\n"},
        {":put \"[$x]\" $nope.", "[5] .\n"},
        {":put \"\\$x costs $x\"", "$x costs 5\n"},
        {":put $y", "a=b\n"},
        {":put a,b", "a;b\n"},
        {":put [/system identity get name]", "MikroTik\n"},
        {":put \"[/system identity get name]\"", "[/system identity get name]\n"},
        {":put x[:len abc]y[:len $x]", "x3y1\n"},
        {":put [:pick [:pick abcdef 1 5] 1]", "c\n"},
        {":put [/nosuch]", "ERR bad command name nosuch (line 1 column 1)"},
    };
    // Inner brackets are worked out first: 1 to 5 of abcdef is "bcde", whose position 1 is "c". In
    // x[:len abc]y[:len $x] the lengths are 3 and 1, since $x is the single character 5.
    for (const auto& c : cases) EXPECT_EQ(run(c.stmt), c.out) << c.stmt;
    EXPECT_EQ(cli.vars["empty"], "");

    // An assignment written name=value takes command substitution even when quoted.
    run(":set z=\"[:len abcd]\"");
    EXPECT_EQ(cli.vars["z"], "4");
    run(":set z \"[:len abcd]\"");
    EXPECT_EQ(cli.vars["z"], "[:len abcd]");

    out.clear();
    // A new map drops the variables set above, so the listing is this one line.
    cli.vars = {{"a", "1"}};
    run(":environment");
    EXPECT_EQ(out, "a=1\n");
}

TEST_F(ColonTest, ArgumentsOfCommands) {
    run(":set n R2");
    EXPECT_EQ(run("/system identity set name=$n"), "");
    EXPECT_EQ(value("/system identity get name"), "R2");
    EXPECT_EQ(run("/system identity set name=[:pick abcdef 1 3]"), "");
    EXPECT_EQ(value("/system identity get name"), "bc");
    EXPECT_EQ(run("/system identity set name=\"[:pick abcdef 1 3]\""), "");
    EXPECT_EQ(value("/system identity get name"), "[:pick abcdef 1 3]");
    // A failing substitution fails the command, which then changes nothing.
    EXPECT_EQ(run("/system identity set name=[/nosuch]"),
              "ERR bad command name nosuch (line 1 column 1)");
    EXPECT_EQ(value("/system identity get name"), "[:pick abcdef 1 3]");
    // Nested statements resolve from the menu of the command they sit in.
    put("/ip/pool", {{"name", "p0"}, {"ranges", "10.0.0.2-10.0.0.9"}});
    EXPECT_EQ(run("/ip pool set [find name=p0] comment=found"), "");
    EXPECT_EQ(r.itemsOf(*menuAt("/ip/pool"))[0]->get("comment"), "found");
}

TEST_F(ColonTest, DeepNestingIsRefused) {
    std::string deep;
    for (int i = 0; i < 1000; i++) deep += "[:put ";
    deep += "x" + std::string(1000, ']');
    EXPECT_EQ(run(":put " + deep), "ERR too deep recursion");
    // The refusal must bring the depth back to 0, or what is left over would count against the
    // statements that follow.
    EXPECT_EQ(cli.nesting, 0);
    std::string ok = "x";
    for (int i = 0; i < 10; i++) ok = "[:pick " + ok + " 0]";
    EXPECT_EQ(run(":put " + ok), "x\n");
}

TEST_F(ColonTest, LogAndDelay) {
    EXPECT_EQ(run(":log warning disk is $nope full"), "");
    auto& log = r.table("/log").Items;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()->get("topics"), "script,warning");
    // An unset variable becomes empty text, which leaves the spaces on both sides of it.
    EXPECT_EQ(log.back()->get("message"), "disk is  full");

    auto t0 = std::chrono::steady_clock::now();
    run(":delay 1m");
    run(":delay nonsense");
    // The limit covers both statements: the minute is not slept out, and an unreadable time does
    // not block.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    t0 = std::chrono::steady_clock::now();
    run(":delay 120ms");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(120));
}

}  // namespace
}  // namespace nelvar
