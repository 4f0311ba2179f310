/*
 * Checks console completion, cursor context, help text and column output against fixed expected
 * strings. The completion and context tests walk tables of cases, setting cli.cwd before each call
 * because a relative line is resolved from that menu. The help and column tests read what the
 * console printed from out, which keeps growing until it is cleared, so each new check of a whole
 * output starts with out.clear().
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/cli_fixture.h"

namespace nelvar {

namespace {

bool has(const std::vector<std::string>& words, const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

// The two interface rows give completion real values to offer: their shared prefix is what turns
// "set interface=" into "set interface=ether".
class HelpTest : public CLITest {
  protected:
    HelpTest() {
        put("/interface", {{"name", "ether1"}, {"type", "ether"}});
        put("/interface", {{"name", "ether2"}, {"type", "ether"}});
    }
};

// A single match is written out in full, followed by a space, or by "=" when it takes a value.
// Several matches extend the text just to their common prefix, so "set disabled=" stays as it is
// because "no" and "yes" share no first letter. The read-only field actual-interface is offered to
// find but not to add.
TEST_F(HelpTest, Completion) {
    struct Case {
        std::string cwd, text, want;
        std::vector<std::string> words;  // all of them when exact, else some
        bool exact;
    };
    const Case cases[] = {
        {"", "/ip/fi", "/ip/firewall ", {"firewall"}, true},
        {"", "/ip address pr", "/ip address print ", {"print"}, true},
        {"", "ip/", "ip/", {"address", "firewall", "route"}, false},
        {"/ip/address", "zzz", "zzz", {}, true},
        {"/ip/address", "", "", {"add", "print", "remove"}, false},
        {"/ip/address", "set disabled=", "set disabled=", {"no", "yes"}, true},
        {"/ip/address", "set disabled=y", "set disabled=yes ", {"yes"}, true},
        {"/ip/address", "set interface=", "set interface=ether", {"ether1", "ether2"}, false},
        {"/ip/address", "add inter", "add interface=", {"interface="}, true},
        {"/ip/address", "add comm", "add comment=", {"comment="}, true},
        {"/ip/address", "print ", "print ", {"network=", "detail", "brief", "where"}, false},
        {"/ip/address", "find act", "find actual-interface=", {"actual-interface="}, true},
        {"/ip/address", "add act", "add act", {}, true},
        {"", "/ping addr", "/ping address=", {"address="}, true},
        {"", "/ping on", "/ping once ", {"once"}, true},
        {"", "\"/ip/fi", "\"/ip/fi", {"ip", "system"}, false},
    };
    for (const Case& c : cases) {
        cli.cwd = c.cwd;
        auto got = cli.completions(c.text);
        EXPECT_EQ(got.text, c.want) << c.cwd << " | " << c.text;
        if (c.exact) {
            // This compares order as well as content, so an exact case must list its words in the
            // order the console returns them.
            EXPECT_EQ(got.words, c.words) << c.cwd << " | " << c.text;
        } else {
            for (const auto& w : c.words) EXPECT_TRUE(has(got.words, w)) << c.text << ": " << w;
            EXPECT_TRUE(std::is_sorted(got.words.begin(), got.words.end()));
        }
    }
}

// A word joins the path or becomes the command once something follows it: "ip address" gives path
// /ip and word "address", while a trailing space moves the path on to /ip/address. An unclosed
// quote leaves both command and word empty.
TEST_F(HelpTest, ContextIgnoresTheWordAtTheCursor) {
    struct Case {
        std::string cwd, text, path, cmd, word;
    };
    const Case cases[] = {
        {"", "ip address", "/ip", "", "address"},
        {"", "ip address ", "/ip/address", "", ""},
        {"", "/ip/address/print det", "/ip/address", "print", "det"},
        {"/ip/address", "/interface pr", "/interface", "", "pr"},
        {"/ip/address", ".. route set dis", "/ip/route", "set", "dis"},
        {"/ip/address", "print where x=\"ab", "/ip/address", "", ""},
    };
    for (const Case& c : cases) {
        cli.cwd = c.cwd;
        auto got = cli.contextAt(c.text);
        EXPECT_EQ(got.path, c.path) << c.text;
        EXPECT_EQ(got.cmd, c.cmd) << c.text;
        EXPECT_EQ(got.word, c.word) << c.text;
    }
}

TEST_F(HelpTest, HelpForMenusAndCommands) {
    cli.help("ip address");
    EXPECT_NE(out.find("address                -- Addresses\n"), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with("\n/\n.. -- go up to parent\n"))
        << "the word at the cursor is not used";

    out.clear();
    cli.help("ip address ");
    EXPECT_TRUE(out.starts_with("\nAddresses\n")) << out;
    EXPECT_NE(out.find("add                    -- Create a new item\n"), std::string::npos);
    EXPECT_EQ(out.find(".. -- go up"), std::string::npos) << "no subdirectories, no way up";

    out.clear();
    cli.cwd = "/ip/address";
    cli.help("find ");
    // Just writable fields follow this title. "interface" is also part of "actual-interface", so
    // the next check proves something only together with the one after it.
    EXPECT_TRUE(out.starts_with("\nfind -- Find items by value\n")) << out;
    EXPECT_NE(out.find("interface"), std::string::npos);
    EXPECT_EQ(out.find("actual-interface"), std::string::npos) << "find lists writable fields";

    out.clear();
    cli.help("print ");
    EXPECT_NE(out.find("actual-interface"), std::string::npos);

    out.clear();
    cli.cwd = "/interface";
    cli.help("blink ");
    // A command without parameters prints its title line and nothing more.
    EXPECT_EQ(out, "\nblink -- blink\n");
}

TEST_F(HelpTest, HelpIsColouredWhenColourIsOn) {
    cli.color = true;
    cli.help("/ip ");
    EXPECT_TRUE(out.starts_with("\n\x1b[1m")) << out;
    // The padding sits inside the cyan sequence, so the descriptions line up as they do without
    // colour.
    EXPECT_NE(out.find("\x1b[36maddress               \x1b[0m \x1b[90m-- Addresses\x1b[0m\n"),
              std::string::npos)
        << out;
}

// Cells are as wide as the longest word plus two spaces. A line break follows each full row and
// one more ends the output, so ten words of one full row give two breaks, and an eleventh word
// gives a short row closed by the final break alone.
TEST_F(HelpTest, Columns) {
    std::vector<std::string> words;
    for (int i = 0; i < 10; i++) words.push_back("word" + std::to_string(1000 + i));
    cli.printCols(words);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << "ten on one row, then an empty line";
    EXPECT_TRUE(out.starts_with("word1000  word1001  ")) << out;

    out.clear();
    words.push_back("x");
    cli.printCols(words);
    EXPECT_TRUE(out.ends_with("\nx         \n")) << out;

    out.clear();
    cli.printCols({});
    EXPECT_EQ(out, "\n");

    out.clear();
    // A width below one cell (5 against 8 + 2) still prints one word per row.
    cli.width = 5;
    cli.printCols({"abcdefgh", "b"});
    EXPECT_EQ(out, "abcdefgh  \nb         \n\n") << "at least one column";
}

}  // namespace nelvar
