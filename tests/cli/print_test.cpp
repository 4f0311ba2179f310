// The print layouts and the text pieces they are made of, on small hand-made tables.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"
#include "cli_fixture.h"
#include "core/units.h"

namespace nelvar {
namespace {

TEST(Units, HumanBytesAndRates) {
    struct Case {
        double x;
        const char* bytes;
        const char* bps;
    } cases[] = {
        {0, "0B", "0bps"},
        {999, "999B", "999bps"},
        {1000, "1000B", "1.0kbps"},
        {1023, "1023B", "1.0kbps"},
        {1024, "1.0KiB", "1.0kbps"},
        {1536, "1.5KiB", "1.5kbps"},
        {1048576, "1.0MiB", "1.0Mbps"},
        {1500000, "1.4MiB", "1.5Mbps"},
        {1073741824, "1.0GiB", "1.1Gbps"},
        {5e12, "4656.6GiB", "5000.0Gbps"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(humanBytes(c.x), c.bytes) << c.x;
        EXPECT_EQ(humanBps(c.x), c.bps) << c.x;
    }
}

TEST(Quoting, AlwaysQuoted) {
    EXPECT_EQ(quoteAlways("ether1"), "\"ether1\"");
    EXPECT_EQ(quoteAlways("a$b\\c"), "\"a$b\\c\"");  // not escaped while it needs no quoting
    EXPECT_EQ(quoteAlways(""), "\"\"");
    EXPECT_EQ(quoteAlways("a b"), "\"a b\"");
    EXPECT_EQ(quoteAlways("a;b"), "\"a;b\"");
    // The text needs quoting here, so its quotes are escaped and so is the dollar sign, which
    // stayed bare in "a$b\c" above.
    EXPECT_EQ(quoteAlways("say \"$x\""), "\"say \\\"\\$x\\\"\"");
    // The line break becomes a backslash and the letter n, which keeps the value on one line.
    EXPECT_EQ(quoteAlways("a\nb"), "\"a\\nb\"");
}

// Hand-made rows of menus whose shown values no hook changes.
class PrintTest : public CLITest {
  protected:
    // Only the second DNS entry has a comment and a flag, so each layout shows a plain row next to
    // a marked one. Pools are left to the tests that need them.
    PrintTest() {
        put("/interface/ethernet", {{"name", "ether1"}, {"type", "ether"}});
        put("/ip/dns/static", {{"name", "router.lan"}, {"address", "192.168.88.1"}});
        put("/ip/dns/static", {{"name", "nas.lan"},
                               {"address", "192.168.88.5"},
                               {"comment", "storage"},
                               {"disabled", "true"}});
    }
};

TEST_F(PrintTest, EveryListForm) {
    // The comment moves with the layout: on a line above its row in the table, after the flags in
    // detail, and as a last comment= pair in terse. Type, ttl and match-subdomain appear although
    // the fixture never set them.
    EXPECT_EQ(run("/ip dns static print"),
              "Flags: X - DISABLED; D - DYNAMIC\n"
              "Columns: NAME, REGEXP, TYPE, ADDRESS, TTL\n"
              " #    NAME       REGEXP TYPE ADDRESS      TTL\n"
              " 0    router.lan        A    192.168.88.1 1d\n"
              ";;; storage\n"
              " 1  X nas.lan           A    192.168.88.5 1d\n");
    // The empty REGEXP keeps its column in the table, but detail and terse leave an empty value
    // out.
    EXPECT_EQ(run("/ip dns static print detail"),
              "Flags: X - DISABLED; D - DYNAMIC\n"
              "  0      name=\"router.lan\" address=192.168.88.1 type=A ttl=1d match-subdomain=no\n"
              "\n"
              "  1 X  ;;; storage\n"
              "        name=\"nas.lan\" address=192.168.88.5 type=A ttl=1d match-subdomain=no\n"
              "\n");
    EXPECT_EQ(run("/ip dns static print terse"),
              "Flags: X - DISABLED; D - DYNAMIC\n"
              "0  name=\"router.lan\" address=192.168.88.1 type=A ttl=1d match-subdomain=no\n"
              "1 X name=\"nas.lan\" address=192.168.88.5 type=A ttl=1d match-subdomain=no "
              "comment=\"storage\"\n");
    // Only the number is printed, without legend or header, and a filter applies before the
    // counting.
    EXPECT_EQ(run("/ip dns static print count-only"), "2\n");
    EXPECT_EQ(run("/ip dns static print count-only where disabled"), "1\n");

    // From here the same prints are repeated in colour: legend and comments in grey, the table
    // header in bold, the X flag in red and the key names in cyan. The equals signs and values
    // stay plain.
    cli.color = true;
    EXPECT_EQ(run("/ip dns static print"),
              "\x1b[90mFlags: X - DISABLED; D - DYNAMIC\x1b[0m\n"
              "\x1b[90mColumns: NAME, REGEXP, TYPE, ADDRESS, TTL\x1b[0m\n"
              "\x1b[1m #    NAME       REGEXP TYPE ADDRESS      TTL\x1b[0m\n"
              " 0    router.lan        A    192.168.88.1 1d\n"
              "\x1b[90m;;; storage\x1b[0m\n"
              "\x1b[90m 1  \x1b[31mX\x1b[0m nas.lan           A    192.168.88.5 1d\x1b[0m\n");
    EXPECT_EQ(run("/ip dns static print detail"),
              "\x1b[90mFlags: X - DISABLED; D - DYNAMIC\x1b[0m\n"
              "  0      \x1b[36mname\x1b[0m=\"router.lan\" \x1b[36maddress\x1b[0m=192.168.88.1 "
              "\x1b[36mtype\x1b[0m=A \x1b[36mttl\x1b[0m=1d \x1b[36mmatch-subdomain\x1b[0m=no\n"
              "\n"
              "  1 \x1b[31mX\x1b[0m\x1b[90m;;; storage\x1b[0m\n"
              "        \x1b[36mname\x1b[0m=\"nas.lan\" \x1b[36maddress\x1b[0m=192.168.88.5 "
              "\x1b[36mtype\x1b[0m=A \x1b[36mttl\x1b[0m=1d \x1b[36mmatch-subdomain\x1b[0m=no\n"
              "\n");
    EXPECT_EQ(run("/ip dns static print terse where !disabled"),
              "\x1b[90mFlags: X - DISABLED; D - DYNAMIC\x1b[0m\n"
              "0  \x1b[36mname\x1b[0m=\"router.lan\" \x1b[36maddress\x1b[0m=192.168.88.1 "
              "\x1b[36mtype\x1b[0m=A \x1b[36mttl\x1b[0m=1d \x1b[36mmatch-subdomain\x1b[0m=no\n");
}

TEST_F(PrintTest, NothingMatched) {
    // cli.nums keeps the ids behind the numbers shown for a menu. A planted entry tells which
    // prints replace that list.
    cli.nums["/ip/dns/static"] = {"*1"};
    EXPECT_EQ(run("/ip dns static print count-only where name=none"), "0\n");
    // count-only shows no numbers, so the earlier ones must stay valid.
    EXPECT_EQ(cli.nums["/ip/dns/static"].size(), 1u);
    EXPECT_EQ(run("/ip dns static print where name=none"),
              "Flags: X - DISABLED; D - DYNAMIC\n"
              "Columns: NAME, REGEXP, TYPE, ADDRESS, TTL\n"
              " #   NAME REGEXP TYPE ADDRESS TTL\n");
    // A table without rows still replaces the list, so an old number cannot point at an item that
    // is no longer on the screen.
    EXPECT_TRUE(cli.nums["/ip/dns/static"].empty());
    EXPECT_EQ(run("/ip dns static print detail where name=none"),
              "Flags: X - DISABLED; D - DYNAMIC\n");
}

TEST_F(PrintTest, CellsAreCutAndPaddedByCharacters) {
    // Forty characters is the widest a cell gets. This name just fits, while the one with a "b"
    // added is cut to 39 characters and an ellipsis, forty again.
    const std::string forty(40, 'a');
    put("/ip/pool", {{"name", forty}, {"ranges", "10.0.0.2"}});
    put("/ip/pool", {{"name", forty + "b"}, {"ranges", "10.0.0.3"}});
    put("/ip/pool", {{"name", "café"}, {"ranges", "10.0.0.4"}});
    const std::string cut = std::string(39, 'a') + "…";
    // "café" is five bytes in UTF-8 but four characters, so it needs 36 spaces to fill the column.
    // Padding by bytes would add 35 and shift the next cell.
    EXPECT_EQ(run("/ip pool print"),
              "Columns: NAME, RANGES, NEXT-POOL\n"
              " #   NAME" +
                  std::string(36, ' ') +
                  " RANGES   NEXT-POOL\n"
                  " 0   " +
                  forty +
                  " 10.0.0.2 none\n"
                  " 1   " +
                  cut +
                  " 10.0.0.3 none\n"
                  " 2   café" +
                  std::string(36, ' ') + " 10.0.0.4 none\n");
    // An unknown property is no error: it gets a column with empty cells. The row ends after its
    // last text, without padding.
    EXPECT_EQ(run("/ip pool print proplist=name,nosuch where name~^c"),
              "Columns: NAME, NOSUCH\n"
              " #   NAME NOSUCH\n"
              " 0   café\n");
    // stats changes the columns of interfaces only.
    EXPECT_EQ(run("/ip pool print stats where name=café"),
              "Columns: NAME, RANGES, NEXT-POOL\n"
              " #   NAME RANGES   NEXT-POOL\n"
              " 0   café 10.0.0.4 none\n");
    // An empty proplist counts as none given, so the stats columns stay.
    EXPECT_EQ(run("/interface print stats proplist= where name=ether1"),
              "Flags: D - DYNAMIC; X - DISABLED; R - RUNNING; S - SLAVE\n"
              "Columns: NAME, RX-BYTE, TX-BYTE, RX-PACKET, TX-PACKET, RX-DROP, TX-DROP, "
              "TX-QUEUE-DROP, RX-ERROR, TX-ERROR\n"
              " #   NAME   RX-BYTE TX-BYTE RX-PACKET TX-PACKET RX-DROP TX-DROP "
              "TX-QUEUE-DROP RX-ERROR TX-ERROR\n"
              " 0   ether1 0       0       0         0         0       0       0"
              "             0        0\n");
}

// A hundred rows are numbered 0 to 99, which makes the number column three characters wide instead
// of two; the shorter numbers are aligned to the right.
TEST_F(PrintTest, NumberColumnGrowsWithTheCount) {
    for (int i = 0; i < 100; i++)
        put("/ip/pool", {{"name", "p" + std::to_string(i)}, {"ranges", "10.0.0.2"}});
    std::string s = run("/ip pool print proplist=name");
    // The inner find gives the first line break and the outer one the second, so the first two
    // lines are compared, breaks included.
    EXPECT_EQ(s.substr(0, s.find('\n', s.find('\n') + 1) + 1),
              "Columns: NAME\n"
              "  #   NAME\n");
    // The leading line break ties the match to the start of a line, so the padding is checked as
    // well.
    EXPECT_NE(s.find("\n 99   p99\n"), std::string::npos);
    EXPECT_NE(s.find("\n  0   p0\n"), std::string::npos);
}

TEST_F(PrintTest, KeyValueQuotingAndWrapping) {
    put("/ip/pool", {{"name", "pool one"},
                     {"ranges", "10.0.0.2-10.0.0.200"},
                     {"comment", "a \"quoted\" $note"}});
    // Terse prints the comment as a quoted value and escapes it; detail below shows the same
    // comment raw after ";;;".
    EXPECT_EQ(run("/ip pool print terse"),
              "0  name=\"pool one\" ranges=10.0.0.2-10.0.0.200 next-pool=none "
              "comment=\"a \\\"quoted\\\" \\$note\"\n");
    // The indent of 8, the name with 15 and the ranges with 26 characters come to 50 with the
    // space between, over the limit of 40, so each pair gets a line of its own.
    cli.width = 40;
    EXPECT_EQ(run("/ip pool print detail"),
              "  0    ;;; a \"quoted\" $note\n"
              "        name=\"pool one\"\n"
              "        ranges=10.0.0.2-10.0.0.200\n"
              "        next-pool=none\n"
              "\n");
    cli.width = 10;  // a word longer than the line stands alone, unbroken
    EXPECT_EQ(run("/ip dns static print detail where !disabled"),
              "Flags: X - DISABLED; D - DYNAMIC\n"
              "  0     \n"
              "        name=\"router.lan\"\n"
              "        address=192.168.88.1\n"
              "        type=A\n"
              "        ttl=1d\n"
              "        match-subdomain=no\n"
              "\n");
}

TEST_F(PrintTest, SingleItems) {
    EXPECT_EQ(run("/system identity print"), "name: MikroTik\n");
    cli.color = true;
    EXPECT_EQ(run("/system identity print"), "\x1b[36mname\x1b[0m: MikroTik\n");
    cli.color = false;

    // Labels are aligned to the longest one, "cpu-frequency" with 13 characters, and the second
    // line of a value is indented by 15 to stand under the first. The menu decides on the units; a
    // byte count that is no number shows as 0B.
    Item res = {{"free-memory", "1048576"}, {"total-memory", "x"}, {"cpu-load", "7"},
                {"cpu-frequency", "716"},   {"uptime", "1h"},      {"extra", "a\nb"}};
    out.clear();
    cli.printSingle(menuAt("/system/resource"), &res);
    EXPECT_EQ(out,
              "       uptime: 1h\n"
              "  free-memory: 1.0MiB\n"
              " total-memory: 0B\n"
              "cpu-frequency: 716MHz\n"
              "     cpu-load: 7%\n"
              "        extra: a\n"
              "               b\n");
    // Without a menu nothing is read as a unit; .id counts for the label width only.
    Item row = {{".id", "*1"}, {"cpu-load", "7"}, {"b", "x"}};
    out.clear();
    cli.printSingle(nullptr, &row);
    EXPECT_EQ(out, "       b: x\ncpu-load: 7\n");
    out.clear();
    // Without an item nothing is printed, not even an empty line.
    cli.printSingle(nullptr, nullptr);
    EXPECT_EQ(out, "");
}

TEST_F(PrintTest, CellsOfBooleansAndRates) {
    const Menu& q = *menuAt("/queue/simple");
    // A rate is a pair, and each half is formatted by itself. Without the slash the value stays as
    // it is, and a half that is no number counts as zero.
    EXPECT_EQ(cli.fmtCell(q, "rate", "1500000/250"), "1.5Mbps/250bps");
    EXPECT_EQ(cli.fmtCell(q, "rate", "1500000"), "1500000");
    EXPECT_EQ(cli.fmtCell(q, "limit-rate", "x/2000"), "0bps/2.0kbps");
    EXPECT_EQ(cli.fmtCell(q, "disabled", "true"), "yes");
    // An empty boolean reads as no, so an item that never had the property set still shows a
    // value.
    EXPECT_EQ(cli.fmtCell(q, "disabled", ""), "no");
    // max-limit is not treated as a rate, although it has the same form.
    EXPECT_EQ(cli.fmtCell(q, "max-limit", "0/0"), "0/0");
    EXPECT_EQ(cli.flagLegend(*menuAt("/system/identity")), "");
    cli.color = true;
    EXPECT_EQ(cli.colFlags("XDRA*I"),
              "\x1b[31mX\x1b[0m\x1b[34mD\x1b[0m\x1b[32mR\x1b[0m\x1b[32mA\x1b[0m"
              "\x1b[33m*\x1b[0m\x1b[31mI\x1b[0m");
}

}  // namespace
}  // namespace nelvar
