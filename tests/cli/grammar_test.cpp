// The plain statement grammar: words, statements, path resolution and its positioned errors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli_fixture.h"

namespace nelvar {
namespace {

// One word in a compact form: text, then [q] for a quote mark, {key|val} for a key=value
// word with [vq] when its value was quoted, and @pos.
std::string show(const tok& t) {
    std::string s = t.s;
    if (t.quote) s += "[q]";
    if (t.hasKV) s += "{" + t.key + "|" + t.val + "}" + (t.valQ ? "[vq]" : "");
    return s + "@" + std::to_string(t.pos);
}

// On an error the words read before it are left out: set "open gives only the error, although set
// was complete.
std::string words(const std::string& stmt) {
    std::vector<tok> ws;
    if (Err e = tokenize(stmt, ws)) return "ERR " + e->Msg;
    std::string s;
    for (const auto& w : ws) s += (s.empty() ? "" : " ") + show(w);
    return s;
}

// A word splits at its first equals sign, so a=b=c is key a with value b=c; a quoted or bracketed
// start makes it plain text. Inside quotes two hex digits after a backslash give one byte (\41 is
// A), and with fewer only the backslash goes. An escaped dollar becomes the byte 1, which sets it
// apart from one that starts a variable. Outside quotes a backslash stays.
TEST(Tokenize, Words) {
    // Positions count characters from 0, not bytes: in "é" x the second word is at 4, though é
    // takes two bytes. Error columns count from 1 and point at the start of the unclosed word, so
    // set "open reports column 5.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", ""},
        {"  \t ", ""},
        {"set  0\tcomment=x", "set@0 0@5 comment=x{comment|x}@7"},
        {"name=\"my router\"", "name=my router{name|my router}[vq]@0"},
        {"a=b=c", "a=b=c{a|b=c}@0"},
        {"\"ab\"cd", "abcd[q]@0"},
        {"\"a\"=b", "a=b[q]@0"},
        {"[/x a=b]=c", "[/x a=b]=c@0"},
        {"x=[/system identity get name]",
         "x=[/system identity get name]{x|[/system identity get name]}@0"},
        {"\"\\41\\42\"", "AB[q]@0"},
        {"\"\\4g\"", "4g[q]@0"},
        {"\"\\4\"", "4[q]@0"},
        {"\"a\\_b\\tc\"", "a b\tc[q]@0"},
        {"\"\\\"\\\\\"", "\"\\[q]@0"},
        {"\"\\$x\"", "\x01x[q]@0"},
        {"\"a\\\"", "ERR syntax error (line 1 column 1)"},
        {"a\\b $x {y} ;z", "a\\b@0 $x@4 {y}@7 ;z@11"},
        {"[:put \"a] b\"]x y", "[:put \"a] b\"]x@0 y@15"},
        {"\"é\" x", "é[q]@0 x@4"},
        {"\"open", "ERR syntax error (line 1 column 1)"},
        {"set \"open", "ERR syntax error (line 1 column 5)"},
        {"x [a [b]", "ERR syntax error (line 1 column 3)"},
        {"é=ü", "é=ü{é|ü}@0"},
    };
    for (const auto& c : cases) EXPECT_EQ(words(c.in), c.want) << c.in;
}

TEST(Tokenize, KeepsBytesThatAreNoCharacters) {
    std::vector<tok> ws;
    // Bytes that are not valid UTF-8 are kept unchanged and count as one character each: a, two
    // bytes and the space put b at 4.
    ASSERT_FALSE(tokenize("a\xff\xfe b", ws));
    ASSERT_EQ(ws.size(), 2u);
    EXPECT_EQ(ws[0].s, "a\xff\xfe");
    EXPECT_EQ(ws[1].pos, 4);
}

TEST(SplitTop, Statements) {
    using V = std::vector<std::string>;
    // A trailing semicolon leaves an empty last statement. Spaces around a separator stay in the
    // pieces.
    EXPECT_EQ(splitTop("a;b;"), (V{"a", "b", ""}));
    EXPECT_EQ(splitTop("x \"a;b\" ; y"), (V{"x \"a;b\" ", " y"}));
    EXPECT_EQ(splitTop("a [b;c] {d;e};f"), (V{"a [b;c] {d;e}", "f"}));
    // An escaped semicolon does not separate, and its backslash is kept for the tokenizer to see.
    EXPECT_EQ(splitTop("a\\;b;c"), (V{"a\\;b", "c"}));
    // A closing bracket without an opening one also keeps the semicolon after it from splitting.
    EXPECT_EQ(splitTop("a];b"), (V{"a];b"}));
    // Empty input is one empty statement, not none.
    EXPECT_EQ(splitTop(""), (V{""}));
}

TEST(Commands, ListSingleAndDirectories) {
    using V = std::vector<std::string>;
    // A menu with a single item has no add, remove or find. Names come back sorted.
    EXPECT_EQ(CLI::commandsAt("/system/identity"), (V{"export", "get", "print", "set"}));
    auto addr = CLI::commandsAt("/ip/address");
    EXPECT_EQ(addr, (V{"add", "comment", "disable", "enable", "export", "find", "get", "print",
                       "remove", "set", "unset"}));
    auto filter = CLI::commandsAt("/ip/firewall/filter");
    EXPECT_NE(std::find(filter.begin(), filter.end(), "move"), filter.end());
    // getall is left out of the list although it can be run, as CommandWordsResolveLikeTheirPaths
    // shows.
    EXPECT_EQ(std::find(filter.begin(), filter.end(), "getall"), filter.end());
    auto root = CLI::commandsAt("");
    EXPECT_NE(std::find(root.begin(), root.end(), "export"), root.end());
    EXPECT_NE(std::find(root.begin(), root.end(), "quit"), root.end());
    // /ip only groups menus, so it lists no commands of its own.
    EXPECT_EQ(CLI::commandsAt("/ip"), V{});

    auto top = CLI::subdirs("");
    EXPECT_NE(std::find(top.begin(), top.end(), "ip"), top.end());
    EXPECT_NE(std::find(top.begin(), top.end(), "system"), top.end());
    // The root is written as the empty string here; "/" names no directory.
    EXPECT_EQ(CLI::subdirs("/"), V{});
    auto ip = CLI::subdirs("/ip");
    EXPECT_NE(std::find(ip.begin(), ip.end(), "address"), ip.end());
    // Only the next level is listed, never a deeper path.
    EXPECT_EQ(std::find(ip.begin(), ip.end(), "firewall/filter"), ip.end());

    EXPECT_EQ(CLI::abbrev("/ip", "addr"), "address");
    EXPECT_EQ(CLI::abbrev("/ip/address", "pr"), "print");
    // An ambiguous prefix and an unknown one give the same empty answer, so a caller cannot tell
    // them apart by it.
    EXPECT_EQ(CLI::abbrev("/ip/address", "e"), "");  // enable, export
    EXPECT_EQ(CLI::abbrev("/ip/address", "zz"), "");
}

class RunOneTest : public CLITest {};

TEST_F(RunOneTest, PathsAndErrors) {
    // Needed for the path-only cases, which otherwise would not change the menu.
    cli.interactive = true;
    // The cases share one console and run in order, each starting in the menu the previous one
    // left. Going up from the root stays at the root, and a failing statement does not move.
    // Columns count from 1: in /ip address x=1 the faulty word starts after 12 characters, hence
    // 13.
    struct Case {
        const char* stmt;
        const char* want;
        const char* cwd;  // the current menu afterwards
    } cases[] = {
        {"/ip address", "", "/ip/address"},
        {"..", "", "/ip"},
        {"..", "", ""},
        {"..", "", ""},
        {"/ip/fire/fil", "", "/ip/firewall/filter"},
        {"/", "", ""},
        {"\"print\"", "ERR expected command name (line 1 column 1)", ""},
        {"/ip address x=1", "ERR expected command name (line 1 column 13)", ""},
        {"/ip address [x]", "ERR expected command name (line 1 column 13)", ""},
        {"/ip/address/print/x", "ERR syntax error (line 1 column 1)", ""},
        {"/ip/address/pr/x", "ERR syntax error (line 1 column 1)", ""},
        {"/ip nosuch print", "ERR bad command name nosuch (line 1 column 5)", ""},
        {"/ip address e", "ERR bad command name e (line 1 column 13)", ""},
        {"/system identity set x", "ERR expected end of command (line 1 column 22)", ""},
        {"/ip address set 0 1", "ERR expected end of command (line 1 column 19)", ""},
        {"/ip address quit", "ERR bad command name quit (line 1 column 13)", ""},
        {"/ip address edit 0", "ERR bad command name edit (line 1 column 13)", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.stmt), c.want) << c.stmt;
        EXPECT_EQ(cli.cwd, c.cwd) << c.stmt;
    }
}

TEST_F(RunOneTest, PathOnlyStatementsMoveOnlyConsolesAndScripts) {
    EXPECT_EQ(run("/ip address"), "");
    EXPECT_EQ(cli.cwd, "");  // an SSH exec request stays where it is
    // A script moves like an interactive console does, so the same statement now takes effect.
    cli.script = true;
    EXPECT_EQ(run("/ip address"), "");
    EXPECT_EQ(cli.cwd, "/ip/address");
    EXPECT_EQ(run("/ip dns", false), "");  // nested statements never move
    EXPECT_EQ(cli.cwd, "/ip/address");
}

TEST_F(RunOneTest, CommandWordsResolveLikeTheirPaths) {
    put("/system/identity", {{"name", "R1"}});
    // Slashes, spaces and abbreviations must all lead to the same command.
    for (const char* stmt : {"/system/identity/get name", "/system identity get name",
                             "/sys ide get name", "/system/identity/getall"}) {
        out.clear();
        Out res = cli.runOne(stmt, false);
        EXPECT_TRUE(res.ok()) << stmt << ": " << (res.ok() ? "" : res.err->Msg);
        // For getall only success is checked; its text is not compared.
        if (std::string(stmt).find("getall") == std::string::npos) {
            EXPECT_EQ(res.text, "R1") << stmt;
        }
    }
    // From inside the menu the command needs no path.
    cli.cwd = "/system/identity";
    EXPECT_EQ(value("get name"), "R1");
    EXPECT_EQ(run("get name"), "R1\n");
}

TEST_F(RunOneTest, Prompt) {
    // At the root no path is shown and a space precedes the arrow. In a menu the path stands there
    // instead, with spaces for its inner slashes.
    EXPECT_EQ(cli.Prompt(), "[admin@MikroTik] > ");
    cli.interactive = true;
    run("/ip address");
    EXPECT_EQ(cli.Prompt(), "[admin@MikroTik] /ip address> ");
    cli.color = true;
    // Bold (1) covers only the user and router name, cyan (36) only the path; brackets and arrow
    // stay uncoloured.
    EXPECT_EQ(cli.Prompt(), "[\x1b[1madmin@MikroTik\x1b[0m] \x1b[36m/ip address\x1b[0m> ");
    run("/");
    EXPECT_EQ(cli.Prompt(), "[\x1b[1madmin@MikroTik\x1b[0m] > ");
}

TEST_F(RunOneTest, LinesTypedAtTheConsole) {
    std::vector<std::string> seen;
    // Collects what RunLine hands on instead of running it.
    Swap<std::function<void(CLI&, const std::string&)>> runner(
        terminalRunner, [&](CLI&, const std::string& text) { seen.push_back(text); });
    cli.RunLine("");
    cli.RunLine("   \t");
    cli.RunLine("  # a note");
    cli.RunLine("# first\n:put x");
    cli.RunLine(" /ip address print ");
    // Blank lines and a lone comment are dropped. Text that merely begins with a comment line is
    // passed on whole, and leading spaces are kept.
    EXPECT_EQ(seen, (std::vector<std::string>{"# first\n:put x", " /ip address print "}));
}

// Arbitrary statements made of the grammar's own characters never crash or hang the grammar,
// and every error it gives names a column.
TEST_F(RunOneTest, ArbitraryInput) {
    // Lets path-only statements move, so later statements start from varying menus.
    cli.script = true;
    // Characters are drawn by byte, so é often appears as half a character, next to the byte 1
    // that marks an escaped dollar and the invalid byte 0xff.
    const std::string alphabet = "ab=\"\\[]{};:$/. \t01,-!~<>é\x01\xff";
    const char* words[] = {":put ", ":set ",  ":len ", "/ip ", "address ", "print ",
                           "find ", "where ", "..",    "/",    "[",        "]",
                           "\"",    "x=",     "$x",    "\\41"};
    // The fixed seed yields the same statements on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int n = 0; n < 3000; n++) {
        std::string stmt;
        // Counts up to 39 pieces, not characters; about one in three is a whole word from the
        // list, which gets some statements past the path lookup.
        int len = rng() % 40;
        for (int i = 0; i < len; i++) {
            if (rng() % 3 == 0)
                stmt += words[rng() % std::size(words)];
            else
                stmt += alphabet[rng() % alphabet.size()];
        }
        // Alternates between top-level and nested statements.
        Out res = cli.runOne(stmt, n % 2 == 0);
        std::vector<tok> ws;
        // The result is ignored on purpose: parseWhere below has to cope with whatever ws holds,
        // even after an error.
        tokenize(stmt, ws);
        splitTop(stmt);
        WhereClause where;
        parseWhere(ws, where);
        // Errors of the commands themselves, such as no such item, carry no position and are
        // passed over. Neither list contains a newline, so the line is 1.
        if (!res.ok() && res.err->Msg.find("column") != std::string::npos) {
            EXPECT_NE(res.err->Msg.find("(line 1 column "), std::string::npos) << stmt;
        }
    }
}

}  // namespace
}  // namespace nelvar
