/*
 * Exercises the traffic monitor at three levels: the item built from one rate, the API command
 * that sends such items, and the console that draws them. The fixture sets the rates of ether1 and
 * ether2, from which the expected numbers follow. The console tests look at raw output, because
 * cursor moves and line clearing are part of what is checked; stripEsc is used where just the text
 * matters.
 */
#include <gtest/gtest.h>

#include "cli/term_fixture.h"
#include "sim/sim.h"
#include "sim/traffic.h"

namespace nelvar {

class MonitorTest : public TermTest {
  protected:
    MonitorTest() {
        r->sim = newSim(*r);
        // The fractions are deliberate inputs for the rounding checks. ether3 gets no entry, which
        // the idle case below needs.
        r->sim->rates["ether1"] = Rate{12500000.7, 1000, 1200.5, 80};
        r->sim->rates["ether2"] = Rate{1000, 2000, 10, 20};
    }

    // Runs the traffic monitor as the API would; items land in rows.
    Out traffic(Args args) {
        rows.clear();
        Ctx ctx = Ctx::forUser("admin", "api");
        return r->Exec("/interface/monitor-traffic", std::move(args), {}, ctx,
                       [this](const Item& it) { rows.push_back(it); });
    }

    std::vector<Item> rows;
};

// Rates are cut to whole numbers and the fp values are nine tenths of them: 12500000.7 gives
// 12500000 and 11250000, 1200.5 gives 1200 and 1080.
TEST_F(MonitorTest, RateItem) {
    Item it = rateItem("ether1", Rate{12500000.7, 1000, 1200.5, 80});
    EXPECT_EQ(it.get("name"), "ether1");
    EXPECT_EQ(it.get("rx-bits-per-second"), "12500000");
    EXPECT_EQ(it.get("fp-rx-bits-per-second"), "11250000");
    EXPECT_EQ(it.get("rx-packets-per-second"), "1200");
    EXPECT_EQ(it.get("fp-rx-packets-per-second"), "1080");
    EXPECT_EQ(it.get("tx-queue-drops-per-second"), "0");
    EXPECT_EQ(it.size(), 14u);
}

TEST_F(MonitorTest, TrafficOfInterfacesAndTheirSum) {
    ASSERT_TRUE(traffic({{"interface", "ether1, aggregate"}, {"once", ""}}).ok());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get("name"), "ether1");
    EXPECT_EQ(rows[1].get("name"), "aggregate");
    // The aggregate includes ether2 although it was not asked for: 12500000.7 + 1000 is cut to
    // 12501000.
    EXPECT_EQ(rows[1].get("rx-bits-per-second"), "12501000");
    EXPECT_EQ(rows[1].get("tx-packets-per-second"), "100");

    // An interface without a rate entry counts as idle.
    ASSERT_TRUE(traffic({{".id", "ether3"}, {"once", ""}}).ok());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("rx-bits-per-second"), "0");
}

TEST_F(MonitorTest, TrafficFailures) {
    Out res = traffic({{"interface", "ether1,nothing"}, {"once", ""}});
    EXPECT_EQ(res.err, trap("no such item"));
    // ether1 exists and comes first in the list, so its item must be held back until all the names
    // have been resolved.
    EXPECT_TRUE(rows.empty()) << "nothing of a failed cycle is shown";
    r->state = "off";
    EXPECT_EQ(traffic({{"interface", "ether1"}, {"once", ""}}).err, trap("router is not running"));
}

TEST_F(MonitorTest, TrafficForADuration) {
    Out res = traffic({{"interface", "ether1"}, {"duration", "2s"}});
    EXPECT_TRUE(res.ok());
    // One interface gives one item per cycle, so two seconds make two cycles.
    EXPECT_EQ(rows.size(), 2u);
}

TEST_F(MonitorTest, NotInteractiveDrawsOneBlock) {
    CLI c(*r);
    c.who = Identity{"admin"};
    std::string out;
    c.out = [&out](std::string_view s) { out.append(s); };
    // A false result means no error. Neither once nor a duration is given, yet a console that is
    // not interactive returns after one block.
    EXPECT_FALSE(c.monitor("/interface/monitor-traffic", {{"interface", "ether1,ether2"}}));
    EXPECT_EQ(out.find("-- [Q quit"), std::string::npos);
    // "A\r" is the end of the cursor-up sequence that a redraw would send.
    EXPECT_EQ(out.find("A\r"), std::string::npos);
    // Names are right-aligned to tx-queue-drops-per-second, 25 characters, so "name" has 21 spaces
    // before it.
    EXPECT_TRUE(out.starts_with("\x1b[K                     name: ether1\n")) << out;
    EXPECT_NE(out.find("\n\x1b[K       rx-bits-per-second: 12.5Mbps\n"), std::string::npos);
    EXPECT_NE(out.find("\x1b[Ktx-queue-drops-per-second: 0\n\x1b[K\n\x1b[K                     "
                       "name: ether2\n"),
              std::string::npos)
        << "two blocks, an empty line between";
    EXPECT_EQ(c.monitor("/interface/monitor-traffic", {{"interface", "nothing"}}),
              trap("no such item"));
}

TEST_F(MonitorTest, OnceAtTheConsole) {
    term->Start();
    type("/interface monitor-traffic ether1 once\r");
    std::string s = takeRaw();
    EXPECT_EQ(s.find("-- [Q quit"), std::string::npos);
    EXPECT_EQ(s.find("A\r"), std::string::npos);
    // The two checks above need the raw text, since stripping would remove the cursor move they
    // look for.
    s = stripEsc(s);
    EXPECT_NE(
        s.find(
            "once\r\n                     name: ether1\r\n    fp-rx-bits-per-second: 11.2Mbps\r\n"),
        std::string::npos)
        << s;
    EXPECT_TRUE(s.ends_with("tx-queue-drops-per-second: 0\r\n[admin@MikroTik] > "));
}

TEST_F(MonitorTest, AFooterLeftByTheEndOfTheCommandIsCleared) {
    term->Start();
    takeRaw();
    type("/interface monitor-traffic ether1 duration=1s\r");
    std::string s = takeRaw();
    EXPECT_NE(s.find("-- [Q quit"), std::string::npos);
    // When the command ends by itself, the footer line is cleared and the prompt takes its place
    // on the same line.
    EXPECT_TRUE(s.ends_with("pause]\x1b[0m\r\x1b[K[\x1b[1madmin@MikroTik\x1b[0m] > ")) << s;
}

TEST_F(MonitorTest, RedrawsUntilAKey) {
    term->Start();
    takeRaw();
    term->Input("/interface monitor-traffic ether1\r");
    // One block is 14 lines, one for each property of the item, so the cursor goes up 14 before
    // the next cycle is drawn.
    ASSERT_TRUE(waitFor("\x1b[14A\r")) << "the second cycle overwrites the first";
    EXPECT_FALSE(term->WaitIdle(std::chrono::milliseconds(0)));
    type("q");
    std::string s = takeRaw();
    EXPECT_NE(s.find("\x1b[K\x1b[90m-- [Q quit|D dump|C-z pause]\x1b[0m\r"), std::string::npos);
    EXPECT_TRUE(s.ends_with("\x1b[K\r\n[\x1b[1madmin@MikroTik\x1b[0m] > "))
        << "the footer is cleared and the key is used up";

    // Ctrl-C ends it the same way; the line after it runs normally.
    term->Input("/interface monitor-traffic ether1,ether2\r");
    // The footer shows that the monitor is running, so the Ctrl-C sent next reaches it and not the
    // prompt.
    ASSERT_TRUE(waitFor("-- [Q quit"));
    type("\x03");
    // The first \r belongs to the footer; the clearing sequence after it is stripped, which leaves
    // it next to the \r\n.
    EXPECT_TRUE(stripEsc(takeRaw()).ends_with("\r\r\n[admin@MikroTik] > "));
    type(":put next\r");
    EXPECT_TRUE(take().ends_with("next\r\n[admin@MikroTik] > "));
}

}  // namespace nelvar
