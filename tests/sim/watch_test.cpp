// Reachability, netwatch and the scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "core/clock.h"
#include "script/ros_resolve.h"
#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

class Watch : public SimRouter {
  protected:
    Watch() { step(); }  // the WAN client binds: the PC's network is connected on ether1
};

TEST_F(Watch, Reach) {
    struct Case {
        std::string addr;
        bool ok;
        int ttl;
        double lo, hi;
    };
    ItemP wired = client("wired", "desktop", "bridge-lan");
    ASSERT_FALSE(sim().clientConnect(wired));
    ItemP radio = put("/interface", {{"name", "wlan9"}, {"type", "wlan"}});
    put("/sim/client", {{"name", "air"},
                        {"interface", "bridge-lan"},
                        {"port", "wlan9"},
                        {"status", "connected"},
                        {"address", "192.168.88.60"}});
    put("/sim/client", {{"name", "gone"},
                        {"interface", "bridge-lan"},
                        {"status", "link-down"},
                        {"address", "192.168.88.61"}});
    const std::string pcNet = list("/ip/dhcp-client")[0]->get("address");
    const std::string neighbour = pcNet.substr(0, pcNet.rfind('.')) + ".250";
    const std::vector<Case> cases = {
        {"127.0.0.1", true, 64, 0.05, 0.05},    {"::1", true, 64, 0.05, 0.05},
        {"192.168.88.1", true, 64, 0.08, 0.08}, {wired->get("address"), true, 64, 0.6, 3.6},
        {"192.168.88.60", true, 64, 3, 6},      {"192.168.88.61", false, 0, 0, 0},  // not connected
        {"192.168.88.77", false, 0, 0, 0},  // in the LAN, but nobody there
        {neighbour, true, 64, 0.5, 1.5},    // the PC's own network behind ether1
        {"10.99.0.1", false, 0, 0, 0},      // private and nowhere
        {"router.lan", false, 0, 0, 0},         {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        probe p = sim().reach(c.addr);
        EXPECT_EQ(p.ok, c.ok) << c.addr;
        EXPECT_EQ(p.ttl, c.ttl) << c.addr;
        EXPECT_GE(p.ms, c.lo) << c.addr;
        EXPECT_LE(p.ms, c.hi) << c.addr;
    }

    // A public address answers with its own TTL every time and loses about one probe in 100.
    std::set<int> ttls;
    int lost = 0;
    for (int i = 0; i < 400; i++) {
        probe p = sim().reach("1.1.1.1");
        ttls.insert(p.ttl);
        lost += !p.ok;
        EXPECT_GE(p.ms, 8);
        EXPECT_LE(p.ms, 104);
    }
    EXPECT_EQ(ttls.size(), 1u);
    EXPECT_GE(*ttls.begin(), 98);
    EXPECT_LE(*ttls.begin(), 117);
    EXPECT_LT(lost, 20);
    r.single("/sim/settings")->put("wan-online", "false");
    EXPECT_FALSE(sim().reach("1.1.1.1").ok);
    (void)radio;
}

TEST_F(Watch, NetwatchProbesChangesLogsAndQueuesScripts) {
    for (const ItemP& w : list("/tool/netwatch")) r.removeItem(*menuAt("/tool/netwatch"), w, true);
    ItemP up = put("/tool/netwatch", {{"host", "127.0.0.1"}, {"up-script", ":log info up"}});
    ItemP down =
        put("/tool/netwatch", {{"host", "192.168.88.77"}, {"type", "icmp"}, {"interval", "500ms"}});
    EXPECT_EQ(up->get("status"), "unknown");
    mark();
    sim().pending.clear();
    step();  // a new entry is probed at once, whatever its interval
    EXPECT_EQ(up->get("status"), "up");
    EXPECT_EQ(down->get("status"), "down");
    EXPECT_TRUE(std::regex_match(up->get("since"), std::regex(R"(\d{4}-.*\d\d:\d\d)")));
    EXPECT_EQ(newLog(), (std::vector<std::string>{
                            "netwatch,info event up [ type: simple, host: 127.0.0.1 ]",
                            "netwatch,info event down [ type: icmp, host: 192.168.88.77 ]"}));
    ASSERT_EQ(sim().pending.size(), 1u);
    EXPECT_EQ(sim().pending[0].src, ":log info up");
    EXPECT_EQ(sim().pending[0].who.User, "admin");
    EXPECT_EQ(sim().pending[0].name, "netwatch");

    // An interval below a second counts ten: the change shows on the next multiple of 10.
    down->put("host", "127.0.0.1");
    while (sim().tick % 10 != 9) {
        step();
        ASSERT_EQ(down->get("status"), "down") << sim().tick;
    }
    step();
    EXPECT_EQ(down->get("status"), "up");

    // Disabled, it is unknown; enabled again, it is probed and runs its script again.
    up->put("disabled", "true");
    step();
    EXPECT_EQ(up->get("status"), "unknown");
    up->put("disabled", "false");
    sim().pending.clear();
    mark();
    step();
    EXPECT_EQ(up->get("status"), "up");
    EXPECT_EQ(newLog().size(), 1u);
    EXPECT_EQ(sim().pending.size(), 1u);
}

// The name is looked up beside the step, which leaves the row unprobed ("unknown", no event)
// until the answer comes and then probes the address. Only the PC's own hosts table is read.
TEST_F(Watch, NetwatchNamesAreResolvedOutsideTheStep) {
    struct Allow {
        Allow() { allowRealNetwork = true; }
        ~Allow() { allowRealNetwork = false; }
    } allow;
    ItemP w = put("/tool/netwatch", {{"host", "localhost"}, {"interval", "1s"}});
    step();
    EXPECT_EQ(w->get("status"), "unknown");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (w->get("status") != "up" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        step();
    }
    EXPECT_EQ(w->get("status"), "up");
    EXPECT_EQ(w->get("host"), "localhost");
}

TEST_F(Watch, SchedulerRunsAtStartupAndAtItsInterval) {
    put("/system/script", {{"name", "greet"}, {"source", ":log info hi"}});
    ItemP minute = put("/system/scheduler", {{"name", "minute"},
                                             {"interval", "1m"},
                                             {"on-event", " greet "},
                                             {"start-time", "00:00:00"}});
    ItemP boot = put("/system/scheduler", {{"name", "boot"}, {"on-event", ":log info booted"}});
    ItemP off = put("/system/scheduler",
                    {{"name", "off"}, {"interval", "2s"}, {"on-event", "x"}, {"disabled", "true"}});
    ItemP mine =
        put("/system/scheduler",
            {{"name", "mine"}, {"interval", "5s"}, {"on-event", "y"}, {"start-time", "12:00:00"}});
    mine->put("owner", "bob");

    std::vector<std::pair<int64_t, std::string>> runs;
    for (int i = 1; i < 120; i++) {
        sim().pending.clear();
        step();
        for (const scriptJob& j : sim().pending)
            if (j.who.User == "admin") runs.push_back({sim().tick, j.name + "|" + j.src});
        // The next periodic run always lies up to one interval ahead.
        auto next = minute->get("next-run");
        auto now = fmtStamp(r.now());
        auto later = fmtStamp(r.now() + std::chrono::seconds(61));
        EXPECT_TRUE(next > now && next <= later) << next << " at tick " << sim().tick;
        if (sim().tick == 5) {
            ASSERT_FALSE(sim().pending.empty());
            EXPECT_EQ(sim().pending.back().who.User, "bob");
        }
    }
    EXPECT_EQ(runs, (std::vector<std::pair<int64_t, std::string>>{{3, "|:log info booted"},
                                                                  {60, "greet|:log info hi"},
                                                                  {120, "greet|:log info hi"}}));
    EXPECT_EQ(minute->get("run-count"), "2");
    EXPECT_EQ(boot->get("run-count"), "1");
    EXPECT_EQ(r.byName("/system/script", "greet")->get("run-count"), "2");
    EXPECT_FALSE(r.byName("/system/script", "greet")->get("last-started").empty());
    EXPECT_FALSE(boot->has("next-run"));
    EXPECT_EQ(off->get("run-count"), "0");

    // Every boot runs the start-up entries again.
    r.clearDynamic();
    sim().pending.clear();
    step(3);
    ASSERT_EQ(sim().pending.size(), 1u);
    EXPECT_EQ(sim().pending[0].src, ":log info booted");
    EXPECT_EQ(boot->get("run-count"), "2");
}

}  // namespace
}  // namespace nelvar
