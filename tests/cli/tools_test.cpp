// The network tools other than ping: bandwidth test, ethernet and resource monitors and the
// wireless scan, as every management path reaches them.
#include <gtest/gtest.h>

#include <regex>

#include "cli/tool_fixture.h"

namespace nelvar {
namespace {

using Tools = ToolRouter;

// A duration of "2s" gives two rows, one for each second, and tool() collects them before it
// returns, so the checks can go by index.
TEST_F(Tools, BandwidthTest) {
    ASSERT_TRUE(tool("/tool/bandwidth-test", {{"address", "10.0.0.9"}, {"duration", "2s"}}).ok());
    ASSERT_EQ(rows.size(), 2u);
    for (size_t j = 0; j < 2; j++) {
        const Item& it = rows[j];
        EXPECT_EQ(it.get("duration"), std::to_string(j + 1) + "s");
        // No direction was given, so "receive" is what the tool falls back to. Joining the three
        // fields lets one comparison cover them all.
        EXPECT_EQ(it.get("status") + it.get("lost-packets") + it.get("direction"),
                  "running0receive");
        const long rx = std::stol(it.get("rx-current")), tx = std::stol(it.get("tx-current"));
        // The rates vary within a band, so only half-open ranges are checked: 80000000 passes,
        // 100000000 does not.
        EXPECT_TRUE(rx >= 80000000 && rx < 100000000) << rx;
        EXPECT_TRUE(tx >= 60000000 && tx < 80000000) << tx;
    }
    // Stopped early, or given a duration that does not read: no error.
    ASSERT_TRUE(tool("/tool/bandwidth-test", {{"direction", "both"}}, "api", false, 1).ok());
    // The done signal closes inside the callback of the first row, so a second row would mean the
    // tool ran on after a stop.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("direction"), "both");
    ASSERT_TRUE(tool("/tool/bandwidth-test", {{"duration", "soon"}}).ok());
    EXPECT_TRUE(rows.empty());
}

TEST_F(Tools, EthernetMonitor) {
    // The new speed has to be in place before the step, and the monitor then reports it as
    // "100Mbps".
    port("ether2")->put("speed", "100M");
    step();
    ASSERT_TRUE(
        tool("/interface/ethernet/monitor", {{"numbers", "ether1, ether2,ether3"}, {"once", ""}})
            .ok());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].get("status"), "link-ok");
    EXPECT_EQ(rows[0].get("rate"), "1Gbps");
    EXPECT_EQ(rows[0].get("full-duplex") + rows[0].get("rx-flow-control"), "truefalse");
    EXPECT_EQ(rows[0].get("advertising"), iface("ether1")->get("advertise"));
    EXPECT_EQ(rows[1].get("rate"), "100Mbps");
    EXPECT_EQ(rows[2].get("name"), "ether3");
    EXPECT_EQ(rows[2].get("status"), "no-link");
    // Without a link the two keys are absent altogether, which has() can tell from a key with an
    // empty value.
    EXPECT_FALSE(rows[2].has("rate") || rows[2].has("full-duplex"));

    EXPECT_EQ(
        tool("/interface/ethernet/monitor", {{"numbers", "ether1,nothing"}, {"once", ""}}).err,
        trap("no such item"));
    // One unknown name refuses the whole list: ether1 comes first and exists, yet no row for it
    // was sent.
    EXPECT_TRUE(rows.empty());
    // Without once it goes on each second until stopped, and the stop is no error.
    EXPECT_TRUE(
        tool("/interface/ethernet/monitor", {{"interface", "ether1"}}, "api", false, 2).ok());
    EXPECT_EQ(rows.size(), 2u);
}

TEST_F(Tools, ResourceMonitor) {
    sim().cpu = 37.9;
    // The step keeps a row per core; a router without them shows none.
    r.T["/system/resource/cpu"].clear();
    ASSERT_TRUE(tool("/system/resource/monitor", {{"once", ""}}).ok());
    ASSERT_EQ(rows.size(), 1u);
    // The fraction is cut off, not rounded: 37.9 reads "37".
    EXPECT_EQ(rows[0].get("cpu-used"), "37");
    EXPECT_EQ(rows[0].get("cpu-used-per-cpu"), "");
    EXPECT_FALSE(rows[0].get("free-memory").empty());

    put("/system/resource/cpu", {{"cpu", "cpu0"}, {"load", "12"}});
    put("/system/resource/cpu", {{"cpu", "cpu1"}, {"load", "3"}});
    ASSERT_TRUE(tool("/system/resource/monitor", {}, "api", false, 2).ok());
    ASSERT_EQ(rows.size(), 2u);
    // The per-core loads are joined in row order, cpu0 before cpu1, each with its own percent
    // sign.
    EXPECT_EQ(rows[1].get("cpu-used-per-cpu"), "12%,3%");
}

// Two scans must list the same networks in the same order, while signal and noise figures need
// only stay within their ranges.
TEST_F(Tools, WirelessScan) {
    const std::regex channel("(2412|2417|2422|2427|2432|2437|2442|2447|2452|2457|2462)/20/gn");
    std::vector<std::string> first;
    for (int scan = 0; scan < 2; scan++) {
        ASSERT_TRUE(tool("/interface/wireless/scan", {}).ok());
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[0].get("ssid"), "Neighbour-WiFi");
        std::vector<std::string> names;
        for (int n = 0; n < 6; n++) {
            const Item& it = rows[n];
            names.push_back(it.get("ssid"));
            EXPECT_EQ(it.get(".id"), "*" + std::to_string(n));
            // The twelve characters are the fixed start, the row number and a colon: row 3 must
            // begin "C4:AD:34:03:". This holds while row numbers have one digit.
            EXPECT_EQ(it.get("address").substr(0, 12), "C4:AD:34:0" + std::to_string(n) + ":")
                << it.get("address");
            EXPECT_TRUE(std::regex_match(it.get("channel"), channel)) << it.get("channel");
            const int sig = std::stoi(it.get("sig")), snr = std::stoi(it.get("snr"));
            EXPECT_TRUE(sig <= -50 && sig >= -89) << sig;
            EXPECT_TRUE(snr >= 40 && snr <= 59) << snr;
            EXPECT_EQ(it.get("nf"), "-108");
            EXPECT_TRUE(it.has("radio-name"));
        }
        // The first pass only records the names and compares them with themselves; the second is
        // the real check.
        if (scan == 0) first = names;
        EXPECT_EQ(names, first);
    }
}

}  // namespace
}  // namespace nelvar
