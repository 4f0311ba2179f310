// Ping and traceroute through the engine as every management path reaches them, and the
// console's layout of them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/cli.h"
#include "cli/probe.h"
#include "cli/term_fixture.h"
#include "cli/tool_fixture.h"
#include "core/platform.h"
#include "script/ros_resolve.h"

namespace nelvar {
namespace {

using Ping = ToolRouter;

// Each call to tool refills rows with what that one call printed, so the sizes and indexes below
// always refer to the latest ping.
TEST_F(Ping, LoopbackAndTheRoutersOwnAddress) {
    ASSERT_TRUE(
        tool("/ping", {{"address", "127.0.0.1"}, {"count", "2"}, {"interval", "10ms"}}).ok());
    ASSERT_EQ(rows.size(), 2u);
    // Each row carries running totals next to its own probe: row k has seq k but sent and received
    // k + 1, so the second row reads seq 1, sent 2, received 2.
    for (int k = 0; k < 2; k++) {
        const Item& it = rows[k];
        EXPECT_EQ(it.get("seq"), std::to_string(k));
        EXPECT_EQ(it.get("sent"), std::to_string(k + 1));
        EXPECT_EQ(it.get("received"), std::to_string(k + 1));
        EXPECT_EQ(it.get("host"), "127.0.0.1");
        EXPECT_EQ(it.get("size"), "56");
        EXPECT_EQ(it.get("ttl"), "64");
        EXPECT_EQ(it.get("time"), "50us");
        EXPECT_EQ(it.get("packet-loss"), "0");
        // The three values are joined so that one check covers them. Both probes take 50us, so
        // minimum, average and maximum are equal.
        EXPECT_EQ(it.get("min-rtt") + it.get("avg-rtt") + it.get("max-rtt"), "50us50us50us");
        // An answered probe has no status key at all, which has() can tell from an empty one.
        EXPECT_FALSE(it.has("status"));
    }
    ASSERT_TRUE(
        tool("/tool/ping", {{"host", "192.168.88.1"}, {"count", "1"}, {"size", "1400"}}).ok());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("time"), "80us");
    EXPECT_EQ(rows[0].get("size"), "1400");
}

// The last row is the one to read for totals: by then three probes are sent and none received,
// hence a loss of 100.
TEST_F(Ping, UnreachableAndPublicTargets) {
    ASSERT_TRUE(
        tool("/ping", {{"address", "10.250.0.1"}, {"count", "3"}, {"interval", "10ms"}}).ok());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].get("status"), "timeout");
    EXPECT_EQ(rows[2].get("packet-loss"), "100");
    // With nothing received there is nothing to measure, so these keys are left out rather than
    // set to zero. The message names the key that turned up.
    for (const char* k : {"size", "ttl", "time", "min-rtt", "avg-rtt", "max-rtt"})
        EXPECT_FALSE(rows[2].has(k)) << k;

    // A public address keeps one TTL and a time of its own; with the real network off no
    // probe leaves the machine and the simulated time stands.
    ASSERT_TRUE(
        tool("/ping", {{"address", "8.8.4.4"}, {"count", "20"}, {"interval", "10ms"}}).ok());
    ASSERT_EQ(rows.size(), 20u);
    std::set<std::string> ttls;
    // A lost probe has no ttl. Counting its empty text would make the set hold two values and fail
    // the size check.
    for (const Item& it : rows)
        if (it.get("status").empty()) ttls.insert(it.get("ttl"));
    // Exactly one also means at least one probe was answered, which the dereference of begin()
    // below depends on.
    ASSERT_EQ(ttls.size(), 1u);
    const int ttl = std::stoi(*ttls.begin());
    EXPECT_TRUE(ttl >= 98 && ttl <= 117) << ttl;
    // A time has "ms" in its text from one millisecond up, so even the quickest answer from
    // outside must take that long, unlike the 50us and 80us of the near targets.
    EXPECT_NE(rows.back().get("min-rtt").find("ms"), std::string::npos);

    // Without the uplink the outside answers nothing.
    r.single("/sim/settings")->put("wan-online", "false");
    ASSERT_TRUE(tool("/ping", {{"address", "8.8.4.4"}, {"count", "1"}}).ok());
    EXPECT_EQ(rows.at(0).get("status"), "timeout");
}

TEST_F(Ping, TargetsAndNames) {
    // A missing address and a name that cannot be resolved are told apart by their errors, and
    // neither leaves a row behind.
    EXPECT_EQ(tool("/ping", {{"count", "1"}}).err, trap("missing value(s) of argument(s) address"));
    EXPECT_EQ(tool("/ping", {{"address", "no.such.name"}, {"count", "1"}}).err,
              trap("invalid value for argument address"));
    EXPECT_TRUE(rows.empty());

    // Names come from the router's static table while the real network is off.
    ASSERT_TRUE(tool("/ping", {{"address", "router.nelvar.lan"}, {"count", "1"}}).ok());
    // The row shows the address the name resolved to, and the time is that of the router's own
    // address.
    EXPECT_EQ(rows.at(0).get("host"), "192.168.88.1");
    EXPECT_EQ(rows.at(0).get("time"), "80us");
    // A name with an IPv6 answer only stays a name, and nothing answers it.
    put("/ip/dns/static", {{"name", "six.lan"}, {"address", "fd00::1"}});
    ASSERT_TRUE(tool("/ping", {{"address", "six.lan"}, {"count", "1"}}).ok());
    EXPECT_EQ(rows.at(0).get("host"), "six.lan");
    EXPECT_EQ(rows.at(0).get("status"), "timeout");
}

TEST_F(Ping, HowManyProbes) {
    // Without a usable count (absent, zero, negative or not a number) the script, rest, ssh and
    // winbox cases here send four probes. The api and api-ssl cases without a count, and the
    // interactive telnet one, go on until stopped.
    struct Case {
        const char* via;
        bool interactive;
        const char* count;
        size_t want;  // 0: until stopped
    } cases[] = {
        {"script", false, "", 4},  {"rest", false, "0", 4}, {"ssh", false, "x", 4},
        {"script", false, "2", 2}, {"api", false, "", 0},   {"api-ssl", false, "", 0},
        {"telnet", true, "", 0},   {"api", false, "3", 3},  {"winbox", false, "-1", 4},
    };
    for (const Case& c : cases) {
        Args args = {{"address", "127.0.0.1"}, {"interval", "10ms"}};
        // An empty string in the table means that the argument is left out, not that it is sent
        // empty.
        if (*c.count) args["count"] = c.count;
        // The last argument stops an endless ping after six rows; zero lets a counted one end by
        // itself.
        Out res = tool("/ping", args, c.via, c.interactive, c.want ? 0 : 6);
        if (c.want) {
            EXPECT_TRUE(res.ok()) << c.via << " " << c.count;
            EXPECT_EQ(rows.size(), c.want) << c.via << " " << c.count;
        } else {
            // A stopped ping reports an error of category 2 but keeps the rows it had already
            // sent.
            EXPECT_EQ(res.err, (Trap{"interrupted", 2})) << c.via;
            EXPECT_EQ(rows.size(), 6u) << c.via;
        }
    }
}

// Two probes have one wait between them, so the time of the whole call shows the interval really
// used. An interval of 5ms is not raised to 10ms but replaced by a full second.
TEST_F(Ping, IntervalsBelowTenMillisecondsMeanASecond) {
    using namespace std::chrono;
    auto took = [&](const char* interval) {
        auto t0 = steady_clock::now();
        // This cannot be an ASSERT, which returns without a value, while the lambda has to return
        // a duration.
        EXPECT_TRUE(
            tool("/ping", {{"address", "127.0.0.1"}, {"count", "2"}, {"interval", interval}}).ok());
        return steady_clock::now() - t0;
    };
    EXPECT_LT(took("10ms"), milliseconds(500));
    EXPECT_GE(took("5ms"), milliseconds(900));
}

TEST_F(Ping, Traceroute) {
    // The first hop depends on the host's network, so the expected address is computed rather than
    // written out.
    const std::string gw = hostGateway(hostNet());
    ASSERT_TRUE(tool("/tool/traceroute", {{"address", "192.168.88.1"}}).ok());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get("address"), gw);
    EXPECT_EQ(rows[0].get("last"), "40us");
    EXPECT_EQ(rows[1].get("address"), "192.168.88.1");
    EXPECT_EQ(rows[1].get("last"), "80us");
    EXPECT_EQ(rows[1].get("loss") + rows[1].get("sent"), "0%1");
    // An answered hop has the status key with an empty value, whereas an answered ping row has no
    // such key.
    EXPECT_TRUE(rows[1].has("status") && rows[1].get("status").empty());

    // A public target: the transit hops, times growing evenly up to the target's. One probe in
    // a hundred to a public address is lost on purpose, so a lost last hop is tried again.
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(tool("/tool/traceroute", {{"address", "8.8.4.4"}}).ok());
        ASSERT_EQ(rows.size(), 6u);
        if (rows[5].get("status") != "timeout") break;
    }
    const char* transit[] = {"41.223.208.1", "196.49.12.9", "105.16.0.65", "72.14.215.85"};
    // Row 0 is taken by the gateway, so the transit hops start at row 1.
    for (int i = 0; i < 4; i++) EXPECT_EQ(rows[i + 1].get("address"), transit[i]);
    EXPECT_EQ(rows[5].get("address"), "8.8.4.4");
    // Turns the text of a time into microseconds so that times can be compared. stol stops at the
    // first letter: "12ms5us" gives 12 * 1000 + 5 = 12005, and "40us" has no "ms" and gives 40.
    auto us = [](const std::string& t) {
        size_t ms = t.find("ms");
        return ms == std::string::npos ? std::stol(t)
                                       : std::stol(t) * 1000 + std::stol(t.substr(ms + 2));
    };
    for (int i = 1; i < 6; i++) EXPECT_LT(us(rows[i - 1].get("last")), us(rows[i].get("last")));
    // With even growth over six hops the first time is a sixth of the last. The text drops
    // fractions of a microsecond, and up to one lost on the first hop counts six times here, hence
    // the tolerance of 6.
    EXPECT_NEAR(us(rows[0].get("last")) * 6, us(rows[5].get("last")), 6);

    ASSERT_TRUE(tool("/tool/traceroute", {{"address", "10.250.0.1"}}).ok());
    ASSERT_EQ(rows.size(), 2u);
    // The whole row is compared, so a "last" key on a lost hop would fail the test too.
    EXPECT_EQ(rows[1],
              (Item{{"address", ""}, {"loss", "100%"}, {"sent", "1"}, {"status", "timeout"}}));

    // Traceroute calls a missing address invalid, where ping calls it missing.
    EXPECT_EQ(tool("/tool/traceroute", {}).err, trap("invalid value for argument address"));
    // Stopped early it ends without an error.
    EXPECT_TRUE(tool("/tool/traceroute", {{"address", "8.8.4.4"}}, "api", false, 2).ok());
    EXPECT_EQ(rows.size(), 2u);
}

TEST(RealRTT, OnlyWhileTheRealNetworkIsAllowed) {
    EXPECT_EQ(realRTT("127.0.0.1"), 0);
    // The switch is global. It is turned off again right after the two measurements, so that later
    // tests stay on simulated times.
    allowRealNetwork = true;
    // Nothing listens on loopback's web ports in the test's namespace: the refusal is an
    // answer, measured.
    double refused = realRTT("127.0.0.1");
    // The switch is on here, so a zero must come from the unusable address.
    double bad = realRTT("not an address");
    allowRealNetwork = false;
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 700);
    EXPECT_EQ(bad, 0);
}

class PingConsole : public Ping {
  protected:
    PingConsole() {
        cli.who = Identity{"admin"};
        cli.via = "ssh";
        cli.out = [this](std::string_view s) { out.append(s); };
    }
    // Returns only what this statement printed. An error is appended after the output, so the
    // result also shows what stood on the screen before the failure.
    std::string run(const std::string& stmt) {
        out.clear();
        Out res = cli.runOne(stmt, true);
        return res.ok() ? out : out + "ERR " + res.err->Msg;
    }
    CLI cli{r};
    std::string out;
};

TEST_F(PingConsole, Layouts) {
    const std::string head =
        "  SEQ HOST                                     SIZE TTL TIME       STATUS\n";
    std::string row = "    0 127.0.0.1                                  56  64 50us       \n";
    // The second row differs from the first in its number only, so substr(5) cuts off the five
    // characters of the SEQ column and a new number takes their place.
    EXPECT_EQ(
        run("/ping 127.0.0.1 count=2 interval=10ms"),
        head + row + "    1" + row.substr(5) +
            "    sent=2 received=2 packet-loss=0% min-rtt=50us avg-rtt=50us max-rtt=50us\n\n");

    cli.color = true;
    std::string red = run("/tool ping 10.250.0.1 count=1");
    // The bold ends before the line break, so the header goes in without its last character. The
    // lost probe leaves SIZE, TTL and TIME blank, and the summary has no times.
    EXPECT_EQ(red, std::string("\x1b[1m") + head.substr(0, head.size() - 1) + "\x1b[0m\n" +
                       "    0 10.250.0.1                                                   "
                       "\x1b[31mtimeout\x1b[0m\n    sent=1 received=0 packet-loss=100%\n\n");
    cli.color = false;

    // The header stands above the error.
    EXPECT_EQ(run("/ping count=1"), head + "ERR missing value(s) of argument(s) address");
    // The gateway still answers on the way to a target that does not; its time is then 0us.
    EXPECT_EQ(run("/tool traceroute 10.250.0.1"),
              " #  ADDRESS                          LOSS  SENT  LAST       STATUS\n"
              " 1  " +
                  fmt::format("{:<32}", hostGateway(hostNet())) +
                  "   0%     1  0us        \n"
                  " 2                                   100%     1             timeout\n");
}

class PingTerm : public TermTest {
  protected:
    PingTerm() { r->sim = newSim(*r); }
};

TEST_F(PingTerm, AKeyStopsAnEndlessPingAndTheSummaryFollows) {
    term->Input("/ping 127.0.0.1 interval=10ms\r");
    // Probe numbers start at 0, so number 5 means that six probes were shown before the key is
    // pressed.
    ASSERT_TRUE(waitFor("    5 127.0.0.1 "));
    type("q");
    std::string seen = take();
    EXPECT_NE(seen.find("    5 127.0.0.1 "), std::string::npos) << seen;
    EXPECT_NE(seen.find("packet-loss=0% min-rtt=50us avg-rtt=50us max-rtt=50us"), std::string::npos)
        << seen;
    // The engine ends a stopped ping with the error "interrupted"; the console must show the
    // summary and keep that error to itself.
    EXPECT_EQ(seen.find("interrupted"), std::string::npos) << seen;
}

// The bandwidth test shows its reports only at its end; Ctrl-C ends an hour-long one early
// with what it has measured, instead of holding the console for the hour.
TEST_F(PingTerm, CtrlCEndsALongBandwidthTest) {
    term->Input("/tool bandwidth-test 127.0.0.1 duration=1h\r");
    // Leaves time for the one-second report to be made before the key arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    type("\x03");
    std::string seen = take();
    EXPECT_NE(seen.find("duration: 1s"), std::string::npos) << seen;
    EXPECT_NE(seen.find("status: running"), std::string::npos) << seen;
}

}  // namespace
}  // namespace nelvar
