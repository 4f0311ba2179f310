// The print layouts on a router made from its factory configuration, as a console shows it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "cli/cli.h"
#include "config/factory_router.h"

namespace nelvar {
namespace {

// Each test compares the whole text of a print command, so a changed default in the factory
// configuration or a changed column breaks these tests as surely as a changed layout does.
// Statements go through run() for plain text and colour() for the same text with escape sequences.
class LayoutTest : public ::testing::Test {
  protected:
    LayoutTest() : r(factoryRouter("rb4011", true)), cli(*r) {
        {
            // The lock covers just this write and is released at the end of the block, before
            // run() below executes a command. std::mutex is not recursive, so a command that took
            // it while it was still held here would hang.
            std::lock_guard<std::mutex> l(r->mu);
            r->state = "running";
        }
        cli.who = Identity{"admin"};
        cli.via = "telnet";
        // Output may arrive in several pieces, so each is appended; run() does the clearing.
        cli.out = [this](std::string_view s) { out.append(s); };
        // The sample voucher gets a random name; give it a known one.
        EXPECT_EQ(run("/ip hotspot user set [find comment=\"sample voucher\"] name=v1 password=p1"),
                  "");
    }

    // Returns what one statement printed, with "ERR " and the message added when it failed. An
    // expected empty string therefore proves that the statement both succeeded and printed
    // nothing.
    std::string run(const std::string& stmt) {
        out.clear();
        Out res = cli.runOne(stmt, true);
        return res.ok() ? out : out + "ERR " + res.err->Msg;
    }
    // Colour is on for this one statement and off again afterwards, so plain and coloured checks
    // can be mixed in any order.
    std::string colour(const std::string& stmt) {
        cli.color = true;
        std::string s = run(stmt);
        cli.color = false;
        return s;
    }

    // Must stay declared before cli, which is constructed from *r and is destroyed before it.
    std::unique_ptr<Router> r;
    CLI cli;
    std::string out;
};

// Takes one menu through table, detail, terse and count-only output. The order matters from the
// set command on, because the later prints expect the row it changed.
TEST_F(LayoutTest, Addresses) {
    EXPECT_EQ(run("/ip address print"),
              "Flags: X - DISABLED; I - INVALID; D - DYNAMIC\n"
              "Columns: ADDRESS, NETWORK, INTERFACE\n"
              " #   ADDRESS         NETWORK      INTERFACE\n"
              ";;; defconf\n"
              " 0   192.168.88.1/24 192.168.88.0 bridge-lan\n"
              ";;; hotspot network\n"
              " 1   10.5.50.1/24    10.5.50.0    bridge-hotspot\n");
    // Legend, column list and comments are grey and the title row is bold. With the sequences
    // taken out, the text equals the plain print above, so colour must not count towards column
    // widths.
    EXPECT_EQ(colour("/ip address print"),
              "\x1b[90mFlags: X - DISABLED; I - INVALID; D - DYNAMIC\x1b[0m\n"
              "\x1b[90mColumns: ADDRESS, NETWORK, INTERFACE\x1b[0m\n"
              "\x1b[1m #   ADDRESS         NETWORK      INTERFACE\x1b[0m\n"
              "\x1b[90m;;; defconf\x1b[0m\n"
              " 0   192.168.88.1/24 192.168.88.0 bridge-lan\n"
              "\x1b[90m;;; hotspot network\x1b[0m\n"
              " 1   10.5.50.1/24    10.5.50.0    bridge-hotspot\n");
    // Properties wrap to an indent of 8 before a line grows past about 100 characters. The first
    // property line here is 73 long, and actual-interface=bridge-lan with its space would make it
    // 101, so it moves down. An empty line closes each item.
    EXPECT_EQ(run("/ip address print detail"),
              "Flags: X - DISABLED; I - INVALID; D - DYNAMIC\n"
              "  0    ;;; defconf\n"
              "        address=192.168.88.1/24 network=192.168.88.0 interface=bridge-lan\n"
              "        actual-interface=bridge-lan\n"
              "\n"
              "  1    ;;; hotspot network\n"
              "        address=10.5.50.1/24 network=10.5.50.0 interface=bridge-hotspot\n"
              "        actual-interface=bridge-hotspot\n"
              "\n");
    // Just the property names are cyan; the equals sign and the value stay plain.
    EXPECT_EQ(colour("/ip address print detail where interface=bridge-lan"),
              "\x1b[90mFlags: X - DISABLED; I - INVALID; D - DYNAMIC\x1b[0m\n"
              "  0    \x1b[90m;;; defconf\x1b[0m\n"
              "        \x1b[36maddress\x1b[0m=192.168.88.1/24 \x1b[36mnetwork\x1b[0m=192.168.88.0 "
              "\x1b[36minterface\x1b[0m=bridge-lan\n"
              "        \x1b[36mactual-interface\x1b[0m=bridge-lan\n"
              "\n");
    // Terse keeps each item on one line whatever its length, and the comment moves to the end as a
    // quoted property.
    EXPECT_EQ(run("/ip address print terse"),
              "Flags: X - DISABLED; I - INVALID; D - DYNAMIC\n"
              "0  address=192.168.88.1/24 network=192.168.88.0 interface=bridge-lan "
              "actual-interface=bridge-lan comment=\"defconf\"\n"
              "1  address=10.5.50.1/24 network=10.5.50.0 interface=bridge-hotspot "
              "actual-interface=bridge-hotspot comment=\"hotspot network\"\n");
    // The legend is left out as well, so a script gets the bare number.
    EXPECT_EQ(run("/ip address print count-only"), "2\n");

    // Numbers follow the last print; set 0 then names its first row.
    run("/ip address print where interface=bridge-hotspot");
    // The filtered print above numbered bridge-hotspot 0, although it is row 1 in the full table.
    // A set that used the full table's numbers would change bridge-lan instead, and the next check
    // would find no row.
    EXPECT_EQ(run("/ip address set 0 comment=x disabled=yes"), "");
    EXPECT_EQ(run("/ip address print terse where comment=x"),
              "Flags: X - DISABLED; I - INVALID; D - DYNAMIC\n"
              "0 X address=10.5.50.1/24 network=10.5.50.0 interface=bridge-hotspot "
              "actual-interface=bridge-hotspot comment=\"x\"\n");
    EXPECT_EQ(colour("/ip address print where disabled"),
              "\x1b[90mFlags: X - DISABLED; I - INVALID; D - DYNAMIC\x1b[0m\n"
              "\x1b[90mColumns: ADDRESS, NETWORK, INTERFACE\x1b[0m\n"
              "\x1b[1m #    ADDRESS      NETWORK   INTERFACE\x1b[0m\n"
              "\x1b[90m;;; x\x1b[0m\n"
              "\x1b[90m 0  \x1b[31mX\x1b[0m 10.5.50.1/24 10.5.50.0 bridge-hotspot\x1b[0m\n");
}

TEST_F(LayoutTest, Interfaces) {
    // Numbers are right-aligned to two places, so 9 and 10 line up. The flag column takes one
    // character more than in the address table because some rows here carry S.
    EXPECT_EQ(run("/interface print"),
              "Flags: D - DYNAMIC; X - DISABLED; R - RUNNING; S - SLAVE\n"
              "Columns: NAME, TYPE, ACTUAL-MTU, L2MTU, TX-BYTE, RX-BYTE\n"
              " #    NAME           TYPE   ACTUAL-MTU L2MTU TX-BYTE RX-BYTE\n"
              " 0    ether1         ether  1500       1580  0       0\n"
              " 1  S ether2         ether  1500       1580  0       0\n"
              " 2  S ether3         ether  1500       1580  0       0\n"
              " 3  S ether4         ether  1500       1580  0       0\n"
              " 4  S ether5         ether  1500       1580  0       0\n"
              " 5  S ether6         ether  1500       1580  0       0\n"
              " 6  S ether7         ether  1500       1580  0       0\n"
              " 7  S ether8         ether  1500       1580  0       0\n"
              " 8  S ether9         ether  1500       1580  0       0\n"
              " 9  S ether10        ether  1500       1580  0       0\n"
              "10  S sfp-sfpplus1   ether  1500       1580  0       0\n"
              ";;; defconf\n"
              "11    bridge-lan     bridge 1500       65535 0       0\n"
              ";;; hotspot\n"
              "12    bridge-hotspot bridge 1500       65535 0       0\n");
    // This item has no comment, so its properties begin on the line of the number. Text such as
    // the name is quoted, while words such as the type are not.
    EXPECT_EQ(
        run("/interface print detail where name=ether1"),
        "Flags: D - DYNAMIC; X - DISABLED; R - RUNNING; S - SLAVE\n"
        "  0      name=\"ether1\" default-name=\"ether1\" type=ether mtu=1500 actual-mtu=1500 "
        "l2mtu=1580\n"
        "        max-l2mtu=9578 mac-address=48:A9:8A:12:34:C1 link-downs=0 rx-byte=0 "
        "tx-byte=0 rx-packet=0\n"
        "        tx-packet=0 rx-drop=0 tx-drop=0 tx-queue-drop=0 rx-error=0 tx-error=0 "
        "fp-rx-byte=0\n"
        "        fp-tx-byte=0 fp-rx-packet=0 fp-tx-packet=0 inactive=no\n"
        "\n");
    // The proplist does not narrow terse output: all properties that have a value are printed. The
    // bridges have no default-name, so it is left out rather than shown empty.
    EXPECT_EQ(run("/interface print terse proplist=name where type=bridge"),
              "Flags: D - DYNAMIC; X - DISABLED; R - RUNNING; S - SLAVE\n"
              "0  name=\"bridge-lan\" type=bridge mtu=auto actual-mtu=1500 l2mtu=65535 "
              "max-l2mtu=65535 mac-address=48:A9:8A:12:34:CC link-downs=0 rx-byte=0 tx-byte=0 "
              "rx-packet=0 tx-packet=0 rx-drop=0 tx-drop=0 tx-queue-drop=0 rx-error=0 tx-error=0 "
              "fp-rx-byte=0 fp-tx-byte=0 fp-rx-packet=0 fp-tx-packet=0 inactive=no "
              "comment=\"defconf\"\n"
              "1  name=\"bridge-hotspot\" type=bridge mtu=auto actual-mtu=1500 l2mtu=65535 "
              "max-l2mtu=65535 mac-address=48:A9:8A:12:34:CD link-downs=0 rx-byte=0 tx-byte=0 "
              "rx-packet=0 tx-packet=0 rx-drop=0 tx-drop=0 tx-queue-drop=0 rx-error=0 tx-error=0 "
              "fp-rx-byte=0 fp-tx-byte=0 fp-rx-packet=0 fp-tx-packet=0 inactive=no "
              "comment=\"hotspot\"\n");
    // Rows 0 to 10 of the table above are the eleven ether interfaces.
    EXPECT_EQ(run("/interface print count-only where type=ether"), "11\n");
    // In a table the proplist does choose the columns. MTU shows the configured "auto", where
    // ACTUAL-MTU above shows 1500. Neither bridge has a flag, so the flag column is narrow again.
    EXPECT_EQ(colour("/interface print proplist=name,mtu where name~\"^bridge\""),
              "\x1b[90mFlags: D - DYNAMIC; X - DISABLED; R - RUNNING; S - SLAVE\x1b[0m\n"
              "\x1b[90mColumns: NAME, MTU\x1b[0m\n"
              "\x1b[1m #   NAME           MTU\x1b[0m\n"
              "\x1b[90m;;; defconf\x1b[0m\n"
              " 0   bridge-lan     auto\n"
              "\x1b[90m;;; hotspot\x1b[0m\n"
              " 1   bridge-hotspot auto\n");
}

// A menu that holds one set of values prints "name: value" lines, without legend, numbers or
// column titles.
TEST_F(LayoutTest, SingleMenus) {
    EXPECT_EQ(run("/system identity print"), "name: MikroTik\n");
    EXPECT_EQ(colour("/system identity print"), "\x1b[36mname\x1b[0m: MikroTik\n");
    // Names are right-aligned to the longest one, max-concurrent-tcp-sessions with 27 characters,
    // so "servers" gets 20 spaces in front.
    const std::string dns =
        "                    servers: 8.8.8.8,1.1.1.1\n"
        "            verify-doh-cert: no\n"
        "      allow-remote-requests: yes\n"
        "        max-udp-packet-size: 4096\n"
        "       query-server-timeout: 2s\n"
        "        query-total-timeout: 10s\n"
        "     max-concurrent-queries: 100\n"
        "max-concurrent-tcp-sessions: 20\n"
        "                 cache-size: 2048KiB\n"
        "              cache-max-ttl: 1w\n"
        "                 cache-used: 42KiB\n";
    EXPECT_EQ(run("/ip dns print"), dns);
    // Flags, where clauses and arguments play no part for a single menu.
    EXPECT_EQ(run("/ip dns print detail count-only where servers=x"), dns);
    std::string coloured = colour("/ip dns print");
    // Compares the first line with its line break. The padding lies inside the cyan sequence and
    // the colon outside it.
    EXPECT_EQ(coloured.substr(0, coloured.find('\n') + 1),
              "\x1b[36m                    servers\x1b[0m: 8.8.8.8,1.1.1.1\n");
}

// Relies on the constructor having renamed the voucher to v1; with its random name neither the
// text nor the column widths could be fixed.
TEST_F(LayoutTest, HotspotUsers) {
    // ADDRESS is empty in both rows yet keeps the width of its title, so the columns after it stay
    // in place.
    EXPECT_EQ(run("/ip hotspot user print"),
              "Flags: * - DEFAULT; X - DISABLED; D - DYNAMIC\n"
              "Columns: SERVER, NAME, ADDRESS, PROFILE, UPTIME, BYTES-IN, BYTES-OUT\n"
              " #    SERVER   NAME          ADDRESS PROFILE UPTIME BYTES-IN BYTES-OUT\n"
              ";;; counters and limits for trial users\n"
              " 0  * all      default-trial         default 0s     0        0\n"
              ";;; sample voucher\n"
              " 1    hotspot1 v1                    1-hour  0s     0        0\n");
    // The default flag is yellow and, unlike a disabled row, the rest of the row is not greyed.
    // SERVER narrows to its title because hotspot1 is filtered out.
    EXPECT_EQ(
        colour("/ip hotspot user print where default"),
        "\x1b[90mFlags: * - DEFAULT; X - DISABLED; D - DYNAMIC\x1b[0m\n"
        "\x1b[90mColumns: SERVER, NAME, ADDRESS, PROFILE, UPTIME, BYTES-IN, BYTES-OUT\x1b[0m\n"
        "\x1b[1m #    SERVER NAME          ADDRESS PROFILE UPTIME BYTES-IN BYTES-OUT\x1b[0m\n"
        "\x1b[90m;;; counters and limits for trial users\x1b[0m\n"
        " 0  \x1b[33m*\x1b[0m all    default-trial         default 0s     0        0\n");
    // The flag stands between number and comment. The trial user has neither password nor
    // limit-uptime, so both are missing from its item, while the voucher shows them. The voucher's
    // first line reaches 99 characters and still fits.
    EXPECT_EQ(run("/ip hotspot user print detail"),
              "Flags: * - DEFAULT; X - DISABLED; D - DYNAMIC\n"
              "  0 *  ;;; counters and limits for trial users\n"
              "        server=all name=\"default-trial\" profile=default uptime=0s bytes-in=0 "
              "bytes-out=0\n"
              "        packets-in=0 packets-out=0\n"
              "\n"
              "  1    ;;; sample voucher\n"
              "        server=hotspot1 name=\"v1\" password=\"p1\" profile=1-hour limit-uptime=1h "
              "uptime=0s bytes-in=0\n"
              "        bytes-out=0 packets-in=0 packets-out=0\n"
              "\n");
    // A flag can be negated in a where clause, which leaves the voucher, now numbered 0.
    EXPECT_EQ(run("/ip hotspot user print terse where !default"),
              "Flags: * - DEFAULT; X - DISABLED; D - DYNAMIC\n"
              "0  server=hotspot1 name=\"v1\" password=\"p1\" profile=1-hour limit-uptime=1h "
              "uptime=0s bytes-in=0 bytes-out=0 packets-in=0 packets-out=0 "
              "comment=\"sample voucher\"\n");
    // The uptime is compared as a duration: 0s is below 1m for both users.
    EXPECT_EQ(run("/ip hotspot user print count-only where uptime<1m"), "2\n");
}

// Adds a disabled queue beside the factory one, to show paired values and a flagged row together.
// The result of the add is not checked here; a failed add would show as a missing guest row in the
// first print.
TEST_F(LayoutTest, SimpleQueues) {
    run("/queue simple add name=guest target=10.5.50.0/24 max-limit=2M/10M disabled=yes");
    EXPECT_EQ(run("/queue simple print"),
              "Flags: X - DISABLED; I - INVALID; D - DYNAMIC\n"
              "Columns: NAME, TARGET, MAX-LIMIT, RATE, TOTAL-BYTES\n"
              " #    NAME      TARGET          MAX-LIMIT RATE      TOTAL-BYTES\n"
              ";;; limit whole LAN\n"
              " 0    LAN-total 192.168.88.0/24 50M/50M   0bps/0bps 0\n"
              " 1  X guest     10.5.50.0/24    2M/10M    0bps/0bps 0\n");
    // Detail gives the rate as 0/0, where the table above writes 0bps/0bps.
    EXPECT_EQ(run("/queue simple print detail where name=LAN-total"),
              "Flags: X - DISABLED; I - INVALID; D - DYNAMIC\n"
              "  0    ;;; limit whole LAN\n"
              "        name=\"LAN-total\" target=192.168.88.0/24 parent=none priority=8/8\n"
              "        queue=default-small/default-small limit-at=0/0 max-limit=50M/50M "
              "burst-limit=0/0\n"
              "        burst-threshold=0/0 burst-time=0s/0s bucket-size=0.1/0.1 rate=0/0 "
              "packet-rate=0/0\n"
              "        queued-bytes=0/0 queued-packets=0/0 bytes=0/0 total-bytes=0 packets=0/0 "
              "total-packets=0\n"
              "        dropped=0/0 total-dropped=0\n"
              "\n");
    // guest is row 1 in the full table but 0 here, since numbering counts the rows that pass the
    // filter. It has no comment, so the line ends with the last counter.
    EXPECT_EQ(run("/queue simple print terse where disabled"),
              "Flags: X - DISABLED; I - INVALID; D - DYNAMIC\n"
              "0 X name=\"guest\" target=10.5.50.0/24 parent=none priority=8/8 "
              "queue=default-small/default-small limit-at=0/0 max-limit=2M/10M burst-limit=0/0 "
              "burst-threshold=0/0 burst-time=0s/0s bucket-size=0.1/0.1 rate=0/0 "
              "packet-rate=0/0 queued-bytes=0/0 queued-packets=0/0 bytes=0/0 total-bytes=0 "
              "packets=0/0 total-packets=0 dropped=0/0 total-dropped=0\n");
    // Columns named in the proplist keep the table's form of a value, so the rate has its unit
    // again. The row is disabled and gets the grey start and red X seen for addresses.
    EXPECT_EQ(colour("/queue simple print proplist=name,rate where disabled"),
              "\x1b[90mFlags: X - DISABLED; I - INVALID; D - DYNAMIC\x1b[0m\n"
              "\x1b[90mColumns: NAME, RATE\x1b[0m\n"
              "\x1b[1m #    NAME  RATE\x1b[0m\n"
              "\x1b[90m 0  \x1b[31mX\x1b[0m guest 0bps/0bps\x1b[0m\n");
    // Disabled rows count as well.
    EXPECT_EQ(run("/queue simple print count-only"), "2\n");
}

}  // namespace
}  // namespace nelvar
