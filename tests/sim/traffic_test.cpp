// Traffic and the counters it drives: caps per plan, usage phases, queues, interfaces,
// firewall rules, ageing; the CPU, health and connection tables. A seeded random source
// keeps every run the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/factory_router.h"
#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

// Checks how simulated clients turn into bit rates and how those rates reach sessions, users,
// queues, interfaces and firewall rows. Tests either run the client stage alone through pass,
// which returns the sums it gathered, or run whole steps, or hand made-up sums to a later stage.
// Client state lives in the simulator under the client's .id, so state shows the figures of the
// latest pass. The helpers that call the simulator directly lock r.mu themselves, and a caller
// must not already hold it. Random figures are checked against ranges, fixed ones exactly.
class Traffic : public SimRouter {
  protected:
    Traffic() {
        // Seeding has to come before the first step, which may already draw random numbers.
        sim().rnd.seed(7);
        step();
    }

    // Adds a client and brings its link up. clientConnect returns something that tests true on
    // failure, hence the EXPECT_FALSE.
    ItemP connected(const std::string& name, const std::string& kind, const std::string& where) {
        ItemP c = client(name, kind, where);
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_FALSE(sim().clientConnect(c)) << name;
        return c;
    }
    // One pass of the client stage over these clients, with the client busy downloading.
    trafficSums pass(const std::vector<ItemP>& clients, bool online = true) {
        // Held for the whole pass. std::mutex is not recursive, so calling pass with r.mu already
        // locked would hang the test.
        std::lock_guard<std::mutex> l(r.mu);
        for (const ItemP& c : clients) {
            clientRT& st = sim().crt(*c);
            // Set again before every pass, so that a phase drawn at random cannot push the rates
            // out of the expected ranges.
            st.phase = "heavy";
            st.phaseLeft = 100;
        }
        trafficSums sums;
        sim().clientTraffic(clients, online, sums);
        return sums;
    }
    // Returns a reference into the live state, not a copy: a later pass changes what an earlier
    // result shows.
    const clientRT& state(const ItemP& c) { return sim().rt[c->get(".id")]; }
    // Finds the active hotspot session by MAC address. Null means there is none, which is how the
    // tests notice a logout.
    ItemP session(const ItemP& c) {
        for (const ItemP& s : list("/ip/hotspot/active"))
            if (s->get("mac-address") == c->get("mac-address")) return s;
        return nullptr;
    }
    // Connects a phone to the hotspot, creates a user of the same name and logs it in. The profile
    // is what differs between callers, as it decides the rate.
    ItemP loggedIn(const std::string& name, const std::string& profile) {
        ItemP c = connected(name, "phone", "bridge-hotspot");
        put("/ip/hotspot/user", {{"name", name}, {"password", "p"}, {"profile", profile}});
        // Taken only now because connected locks r.mu itself and has released it by this point.
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_FALSE(sim().hotspotLoginAuth(c, name, "p", "http-chap", false).err) << name;
        return c;
    }
    // Brings up the plain LAN link first and then the PPP session on top of it, using the secret
    // named in the client row.
    ItemP dialled(const std::string& secret) {
        ItemP c = put("/sim/client", {{"name", "CPE-" + secret},
                                      {"kind", "cpe"},
                                      {"interface", "bridge-lan"},
                                      {"pppoe-secret", secret}});
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_FALSE(sim().clientConnect(c));
        EXPECT_FALSE(sim().pppConnect(c)) << secret;
        return c;
    }
};

// Every client runs in the same pass, so a cap that leaked from one client to another would show
// up here as well.
TEST_F(Traffic, EachPlanCapsItsClient) {
    // Only the first pair, 2M up and 4M down, is expected as the cap; the burst values after it
    // must not raise it.
    put("/ip/hotspot/user/profile",
        {{"name", "burst"}, {"rate-limit", "2M/4M 4M/8M 1M/2M 10/10"}, {"shared-users", "9"}});
    put("/ip/hotspot/user/profile", {{"name", "plain"}, {"shared-users", "9"}});
    put("/ppp/profile", {{"name", "bare"}, {"remote-address", "pppoe-pool"}});
    put("/ppp/secret", {{"name", "bare1"}, {"service", "any"}, {"profile", "bare"}});
    ItemP radius = loggedIn("rad", "plain");
    // The rate goes on the session while the user's profile has none, so the 3M/6M expected below
    // can only come from the session.
    session(radius)->put("radius", "true");
    session(radius)->put("_rate", "3M/6M 6M/12M");
    ItemP router = connected("lab-r2", "router", "bridge-lan");
    // The order here is down, then up, while Case lists up before down: 1234567 is the download
    // figure in both.
    r.labRate[router->get("mac-address")] = {1234567, 23456};

    struct Case {
        std::string what;
        ItemP client;
        // Bits per second, as are the up and down figures they are compared with.
        double upCap, downCap;
        bool exact = false;  // the lab's figures, not a share of the cap
    } cases[] = {
        {"a laptop", connected("lap", "laptop", "bridge-lan"), 20e6, 50e6},
        {"a tv", connected("tv", "tv", "bridge-lan"), 2e6, 25e6},
        {"an iot device", connected("cam", "iot", "bridge-lan"), 1e6, 2e6},
        {"an unauthorised host", connected("guest", "phone", "bridge-hotspot"), 8000, 25000},
        {"a user profile", loggedIn("u2m", "1-hour"), 2e6, 2e6},
        {"a profile with burst values", loggedIn("ub", "burst"), 2e6, 4e6},
        {"a session without a rate", loggedIn("up", "plain"), 5e6, 10e6},
        {"a RADIUS rate", radius, 3e6, 6e6},
        {"a PPP profile", dialled("client2"), 20e6, 20e6},
        {"a PPP profile without a rate", dialled("bare1"), 10e6, 10e6},
        {"a lab router", router, 23456, 1234567, true},
    };
    std::vector<ItemP> all;
    for (const Case& c : cases) all.push_back(c.client);
    // The share of the cap is random, so one pass would prove little about its limits.
    for (int round = 0; round < 20; round++) {
        pass(all);
        for (const Case& c : cases) {
            const clientRT& st = state(c.client);
            if (c.exact) {
                EXPECT_EQ(st.down, c.downCap) << c.what;
                EXPECT_EQ(st.up, c.upCap) << c.what;
                continue;
            }
            // Heavy use takes 0.595 to all of the download cap.
            EXPECT_LE(st.down, c.downCap) << c.what;
            // The floor sits just under 0.595 to leave room for rounding. For the laptop it is
            // 0.59 * 50M = 29.5M.
            EXPECT_GE(st.down, 0.59 * c.downCap) << c.what;
            EXPECT_LE(st.up, c.upCap) << c.what;
            EXPECT_GT(st.up, 0) << c.what;
        }
    }

    // Offline, every counted client is held to 3000 down and 2000 up; the unauthorised host
    // keeps its own caps and counts for nothing upstream.
    ItemP host = cases[3].client;
    // The clients are picked by their place in the table above: 0 is the laptop, 8 the PPP client2
    // and 3 the unauthorised host. Inserting a case before them shifts these numbers.
    trafficSums sums = pass({cases[0].client, cases[8].client, host}, false);
    EXPECT_LE(state(cases[0].client).down, 3000);
    EXPECT_LE(state(cases[8].client).up, 2000);
    EXPECT_GT(state(host).down, 3000);
    // Two counted clients at 3000 each make 6000. The host alone takes at least 0.59 * 25000 =
    // 14750, so counting it would break this limit.
    EXPECT_LE(sums.down, 6000);
    // Not counting upstream does not hide the host's traffic from the port it is plugged into.
    EXPECT_GT(sums.byPort[host->get("port")].tx, 3000);
}

TEST_F(Traffic, PPPTrafficShowsOnItsSessionAndBarelyOnItsCarrier) {
    ItemP box = dialled("client1");
    trafficSums sums = pass({box});
    const clientRT& st = state(box);
    // Directions are the router's: what the client downloads leaves through the interface, so down
    // is tx and up is rx.
    EXPECT_EQ(sums.byIface["<pppoe-client1>"].tx, st.down);
    EXPECT_EQ(sums.byIface["<pppoe-client1>"].rx, st.up);
    // The bridge shows only 2 percent of the session's download plus 400, so 10M down would appear
    // as 200400. The full rate is on the session's interface and the physical port.
    EXPECT_DOUBLE_EQ(sums.byIface["bridge-lan"].tx, 0.02 * st.down + 400);
    EXPECT_EQ(sums.byPort[box->get("port")].tx, st.down);
    // The fixture's own step ran before the client dialled in, so this single pass is the
    // session's first second.
    EXPECT_EQ(list("/ppp/active")[0]->get("uptime"), "1s");
}

TEST_F(Traffic, SessionCountersAndLimits) {
    // Each pass counts one second, so this limit is reached on the third pass and not before.
    put("/ip/hotspot/user", {{"name", "short"}, {"password", "p"}, {"limit-uptime", "3s"}});
    put("/ip/hotspot/user", {{"name", "small"}, {"password", "p"}, {"limit-bytes-total", "1000"}});
    ItemP a = connected("a", "phone", "bridge-hotspot");
    ItemP b = connected("b", "phone", "bridge-hotspot");
    {
        std::lock_guard<std::mutex> l(r.mu);
        ASSERT_FALSE(sim().hotspotLoginAuth(a, "short", "p", "http-chap", false).err);
        ASSERT_FALSE(sim().hotspotLoginAuth(b, "small", "p", "http-chap", false).err);
    }
    // Placed after both logins so that newLog returns only the logout lines.
    mark();
    pass({a, b});
    ItemP s = session(a);
    ASSERT_TRUE(s);
    const clientRT& st = state(a);
    // Rates are in bits and a pass lasts one second, so the bytes are the rate divided by 8 with
    // the fraction cut off: 4000001 gives 500000.
    EXPECT_EQ(s->get("bytes-out"), std::to_string(static_cast<int64_t>(st.down / 8)));
    EXPECT_EQ(s->get("uptime"), "1s");
    ItemP user = r.byName("/ip/hotspot/user", "short");
    // The user row gathers the same traffic as the session. The two are equal because this is the
    // user's first session.
    EXPECT_EQ(user->get("bytes-out"), s->get("bytes-out"));
    EXPECT_EQ(user->get("uptime"), "1s");
    EXPECT_FALSE(session(b));  // a busy second is far over 1000 bytes
    // The second pass brings the uptime to 2s, still under the limit; the third reaches 3s and
    // ends the session.
    pass({a});
    EXPECT_TRUE(session(a));
    pass({a});
    EXPECT_FALSE(session(a));
    // The second that ends the session is still booked to the user.
    EXPECT_EQ(user->get("uptime"), "3s");
    // The order follows the passes: small ran out of bytes in the first, short ran out of time in
    // the third.
    EXPECT_EQ(newLog(),
              (std::vector<std::string>{"hotspot,account,info,debug small (" + b->get("address") +
                                            "): logged out: traffic limit reached",
                                        "hotspot,account,info,debug short (" + a->get("address") +
                                            "): logged out: uptime limit reached"}));

    // A client that is not connected moves nothing.
    ItemP off = client("off", "laptop", "bridge-lan");
    // pass marks this client as heavy too, so the zero comes from its missing connection and not
    // from an idle phase.
    pass({off});
    EXPECT_EQ(state(off).down, 0);
}

TEST_F(Traffic, UsagePhases) {
    clientRT st;
    std::lock_guard<std::mutex> l(r.mu);
    // A named phase is taken as it is and lasts 30, whereas auto draws one according to the
    // traffic level.
    sim().nextPhase(st, "streaming");
    EXPECT_EQ(st.phase, "streaming");
    EXPECT_EQ(st.phaseLeft, 30);

    ItemP settings = r.single("/sim/settings");
    for (const auto& [level, allowed] : std::vector<std::pair<std::string, std::set<std::string>>>{
             {"extreme", {"heavy", "streaming"}},
             {"high", {"heavy", "streaming", "browsing"}},
             {"medium", {"heavy", "streaming", "browsing", "idle"}}}) {
        settings->put("traffic-level", level);
        std::set<std::string> seen;
        // Enough draws for each allowed phase to turn up, as the comparison below fails on a
        // missing phase as well as on an extra one.
        for (int i = 0; i < 400; i++) {
            sim().nextPhase(st, "auto");
            seen.insert(st.phase);
            EXPECT_GE(st.phaseLeft, 5);
            EXPECT_LE(st.phaseLeft, 44);
        }
        EXPECT_EQ(seen, allowed) << level;
    }

    const struct {
        const char* phase;
        double lo, hi;
    } fracs[] = {{"idle", 0.002, 0.022},
                 {"heavy", 0.7, 1.0},
                 {"browsing", 0.03, 0.28},
                 {"streaming", 0.35, 0.7},
                 {"other", 0.1, 0.1}};
    for (const auto& f : fracs)
        for (int i = 0; i < 50; i++) {
            // The result is a share of the cap, not a rate. A phase name it does not know gets a
            // fixed 0.1, hence the equal limits for other.
            const double v = phaseFrac(f.phase, sim().rnd);
            EXPECT_GE(v, f.lo) << f.phase;
            EXPECT_LE(v, f.hi) << f.phase;
        }
}

// Feeds made-up sums to the queue stage, so each expected figure can be worked out by hand without
// any client.
TEST_F(Traffic, QueuesSumTheirTargets) {
    ItemP lan = r.byName("/queue/simple", "LAN-total");
    // Written straight into the row: the add itself would give the address its /32.
    put("/queue/simple", {{"name", "bare"}, {"target", "192.168.88.10/32"}})
        ->put("target", "192.168.88.10");
    // Mixes an address and an interface in one target; both count, giving 1000 + 100 up and 8000 +
    // 800 down.
    put("/queue/simple", {{"name", "both"}, {"target", "192.168.88.10/32,<pppoe-x>"}});
    // Covers every address, 7000 up and 56000 down together, so max-limit is what sets the
    // 1000/2000 checked below.
    put("/queue/simple", {{"name", "capped"}, {"target", "0.0.0.0/0"}, {"max-limit", "1k/2k"}});
    ItemP off = put("/queue/simple",
                    {{"name", "off"}, {"target", "10.0.0.0/8"}, {"bytes", "5/6"}, {"rate", "1/2"}});
    off->put("disabled", "true");
    trafficSums sums;
    // Addresses are keyed as 32-bit numbers with the first octet highest: C0 A8 58 0A is
    // 192.168.88.10. The pair is up, then down.
    sums.byAddr[0xC0A8580A] = {1000, 8000};  // 192.168.88.10
    sums.byAddr[0xC0A8580B] = {2000, 16000};
    sums.byAddr[0x0A0A0A02] = {4000, 32000};  // 10.10.10.2: outside the LAN
    sums.byIface["<pppoe-x>"] = {100, 800};
    {
        std::lock_guard<std::mutex> l(r.mu);
        sim().queueCounters(sums);
        // The second call separates the two kinds of column: rates show the latest pass, while
        // byte counts add up.
        sim().queueCounters(sums);
    }
    EXPECT_EQ(lan->get("rate"), "3000/24000");
    // 3000 bits are 375 bytes, twice makes 750; 24000 bits are 3000 bytes, twice makes 6000. The
    // total is their sum, 6750.
    EXPECT_EQ(lan->get("bytes"), "750/6000");
    EXPECT_EQ(lan->get("total-bytes"), "6750");
    EXPECT_EQ(lan->get("packet-rate"), "2/20");
    EXPECT_EQ(r.byName("/queue/simple", "bare")->get("rate"), "0/0");
    EXPECT_EQ(r.byName("/queue/simple", "both")->get("rate"), "1100/8800");
    EXPECT_EQ(r.byName("/queue/simple", "capped")->get("rate"), "1000/2000");
    // A disabled queue has its old rate cleared but keeps the bytes it had counted.
    EXPECT_EQ(off->get("rate"), "0/0");
    EXPECT_EQ(off->get("bytes"), "5/6");

    // A count stops at the largest number rather than wrap to a negative one, whatever rate
    // (one a RADIUS server gave, say) drove it.
    ItemP big = put("/queue/simple", {{"name", "big"},
                                      {"target", "10.9.9.9/32"},
                                      {"bytes", "9223372036854775000/0"},
                                      {"total-bytes", "9223372036854775000"}});
    trafficSums huge;
    // The key is 10.9.9.9. 1e19 bits are 1.25e18 bytes, which fit in 64 bits but overflow once
    // added to a count 807 below the maximum; 1e30 bits do not fit even before the addition.
    huge.byAddr[0x0A090909] = {1e19, 1e30};
    {
        std::lock_guard<std::mutex> l(r.mu);
        sim().queueCounters(huge);
        // Starts from counts already at the maximum, which have to stay there.
        sim().queueCounters(huge);
    }
    EXPECT_EQ(big->get("bytes"), "9223372036854775807/9223372036854775807");
    EXPECT_EQ(big->get("total-bytes"), "9223372036854775807");
}

TEST_F(Traffic, InterfacesAndFirewallRules) {
    ItemP lap = connected("lap", "laptop", "bridge-lan");
    // A counter that was never written is an empty string, and stoll would throw on it, so it is
    // read as 0.
    auto counter = [&](const std::string& name, const char* key) {
        return std::stoll(iface(name)->get(key).empty() ? "0" : iface(name)->get(key));
    };
    ItemP fasttrack, drop;
    for (const ItemP& rule : list("/ip/firewall/filter")) {
        if (rule->get("action") == "fasttrack-connection") fasttrack = rule;
        // Keeps the first drop rule, while the line above keeps the last fasttrack rule found.
        if (rule->get("action") == "drop" && !drop) drop = rule;
    }
    ASSERT_TRUE(fasttrack && drop);
    // Ends up last in the list, which is where the final check looks for it; being disabled, it
    // must count nothing.
    put("/ip/firewall/filter", {{"chain", "forward"}, {"action", "accept"}, {"disabled", "true"}});
    // Earlier steps may have moved these counters, so only the gain from here on is compared.
    const int64_t e1 = counter("ether1", "rx-byte"), e5 = counter("ether5", "rx-byte");
    const int64_t port = counter(lap->get("port"), "tx-byte");
    int smallGains = 0;
    for (int i = 0; i < 10; i++) {
        const int64_t before = std::stoll(drop->get("bytes").empty() ? "0" : drop->get("bytes"));
        step();
        const int64_t gain =
            std::stoll(drop->get("bytes").empty() ? "0" : drop->get("bytes")) - before;
        // Adds one for each step in which the rule grew by 0, 60 or 120 bytes.
        smallGains += gain == 0 || gain == 60 || gain == 120;
    }
    // At least 1000 bytes for each of the ten steps, the same floor as the 8000 bits per second on
    // the next line.
    EXPECT_GE(counter("ether1", "rx-byte") - e1, 10 * 1000);
    EXPECT_GE(sim().rates["ether1"].RxBps, 8000);
    EXPECT_EQ(counter("ether5", "rx-byte"), e5);  // no cable
    EXPECT_EQ(sim().rates["ether5"].RxBps, 0);
    EXPECT_GT(counter(lap->get("port"), "tx-byte") - port, 0);
    EXPECT_GT(std::stoll(fasttrack->get("bytes")), 0);
    EXPECT_GE(smallGains, 6);  // a drop rule mostly sees only stray packets
    EXPECT_EQ(list("/ip/firewall/filter").back()->get("bytes"), "0");
}

TEST_F(Traffic, Ageing) {
    // The two rows sit either side of the limit: 2m59s ages to 3m and stays, while a row already
    // at 3m is removed.
    ItemP n180 = put("/ip/neighbor", {{"address", "10.0.0.1"}, {"age", "3m"}});
    ItemP n179 = put("/ip/neighbor", {{"address", "10.0.0.2"}, {"age", "2m59s"}});
    // Read before the step, which looks at the clock itself; the checks on times therefore allow a
    // second or two of difference.
    const int64_t now = std::time(nullptr);
    put("/ip/hotspot/cookie", {{"user", "gone"}, {"_exp", std::to_string(now - 5)}});
    ItemP kept = put("/ip/hotspot/cookie", {{"user", "kept"}, {"_exp", std::to_string(now + 90)}});
    ItemP renew = put("/ip/dhcp-server/lease", {{"address", "192.168.88.50"},
                                                {"mac-address", "02:00:00:00:00:01"},
                                                {"server", "defconf"},
                                                {"status", "bound"},
                                                {"_exp", std::to_string(now + 30)}});
    // No DHCP server has this name, so nothing renews the lease although its time has passed.
    ItemP orphan = put("/ip/dhcp-server/lease", {{"address", "192.168.88.51"},
                                                 {"mac-address", "02:00:00:00:00:02"},
                                                 {"server", "nowhere"},
                                                 {"status", "bound"},
                                                 {"_exp", std::to_string(now - 10)}});
    step();
    EXPECT_EQ(list("/ip/neighbor"), std::vector<ItemP>{n179});
    EXPECT_EQ(n179->get("age"), "3m");
    EXPECT_EQ(list("/ip/hotspot/cookie"), std::vector<ItemP>{kept});
    EXPECT_TRUE(kept->get("expires-in") == "1m30s" || kept->get("expires-in") == "1m29s");
    // The lease had 30 seconds left and now has 1800, so it is renewed before it runs out.
    EXPECT_NEAR(std::stoll(renew->get("_exp")), now + 1800, 2);
    // Ten seconds overdue is shown as 0s, not as a negative time, and the row stays bound.
    EXPECT_EQ(orphan->get("expires-after"), "0s");
    EXPECT_EQ(orphan->get("status"), "bound");
}

TEST(Load, CoresAndSensorsByModel) {
    const struct {
        const char* model;
        size_t cores;
        std::vector<std::string> sensors;
    } cases[] = {
        {"rb4011", 4, {"voltage", "temperature", "cpu-temperature"}},
        {"chr", 2, {}},
        {"ccr2004",
         4,
         {"voltage", "temperature", "cpu-temperature", "fan1-speed", "fan2-speed", "psu1-state",
          "psu2-state"}},
        {"crs326", 1, {"voltage", "temperature", "cpu-temperature", "poe-out-consumption"}},
    };
    for (const auto& c : cases) {
        // Each model gets its own router, and owner must outlive r, which is only a reference into
        // it.
        auto owner = factoryRouter(c.model, true);
        Router& r = *owner;
        r.sim = newSim(r);
        r.sim->rnd.seed(3);
        std::lock_guard<std::mutex> l(r.mu);
        r.sim->cpu = 50;
        // Cleared so that the check at the end of the loop shows whether the two updates set it.
        r.dirty = false;
        r.sim->updateCPU();
        r.sim->updateHealth();
        const auto& cpus = r.T["/system/resource/cpu"].Items;
        // Fatal on a mismatch, since the checks that follow rely on the row count.
        ASSERT_EQ(cpus.size(), c.cores) << c.model;
        for (size_t i = 0; i < cpus.size(); i++) {
            EXPECT_EQ(cpus[i]->get(".id"), "*" + std::to_string(i));
            EXPECT_EQ(cpus[i]->get("cpu"), "cpu" + std::to_string(i));
            const int load = std::stoi(cpus[i]->get("load"));
            EXPECT_GE(load, 30);
            // With the load at 50 a core may differ by 20 either way, and the first core may go 2
            // higher.
            EXPECT_LE(load, i == 0 ? 72 : 70);
        }
        std::vector<std::string> names;
        for (const ItemP& h : r.T["/system/health"].Items) names.push_back(h->get("name"));
        EXPECT_EQ(names, c.sensors) << c.model;
        // A model without sensors has no rows, and the lookups by position below would read past
        // the end.
        if (names.empty()) continue;
        const auto& h = r.T["/system/health"].Items;
        EXPECT_EQ(h[0]->get(".id"), "*1");
        const double volts = std::stod(h[0]->get("value"));
        EXPECT_GE(volts, 24.0);
        EXPECT_LE(volts, 24.3);
        const int t = std::stoi(h[1]->get("value"));
        EXPECT_TRUE(t == 45 || t == 46) << t;
        // The CPU reading follows the board temperature at a fixed distance of 6 rather than being
        // drawn separately.
        EXPECT_EQ(std::stoi(h[2]->get("value")), t + 6);
        EXPECT_FALSE(r.dirty);
    }
}

TEST_F(Traffic, CPULoadFollowsTrafficAndSessions) {
    std::lock_guard<std::mutex> l(r.mu);
    sim().cpu = 0;
    // Keeps the tick away from the one that triggers the burst tested further down.
    sim().tick = 1;
    // Repeated calls give the load time to settle; one call from 0 need not reach its resting
    // value.
    for (int i = 0; i < 30; i++) sim().cpuLoad(0);
    EXPECT_GT(sim().cpu, 1.5);
    EXPECT_LT(sim().cpu, 4.5);
    const double idle = sim().cpu;
    sim().tick = 37;  // the periodic burst
    sim().cpuLoad(0);
    EXPECT_GT(sim().cpu - idle, 5);
    EXPECT_LT(sim().cpu - idle, 13);
    // Leaves the burst tick, so that the next thirty calls measure the traffic alone.
    sim().tick = 38;
    for (int i = 0; i < 30; i++) sim().cpuLoad(r.model.CapMbps);  // a full load of traffic
    EXPECT_GT(sim().cpu, 71);
    EXPECT_LT(sim().cpu, 75);
    for (int i = 0; i < 40; i++) put("/ppp/active", {{"name", "s" + std::to_string(i)}});
    for (int i = 0; i < 30; i++) sim().cpuLoad(r.model.CapMbps);
    // The limits are those without sessions moved up by ten: 71 becomes 81 and 75 becomes 85, a
    // quarter point per session.
    EXPECT_GT(sim().cpu, 81);  // ten more points for forty sessions
    EXPECT_LE(sim().cpu, 85);
}

TEST_F(Traffic, TheConnectionTableIsBounded) {
    // Connected before the others are added, so its connection comes first in the table, where the
    // last check reads it.
    ItemP idle = connected("idle", "laptop", "bridge-lan");
    for (int i = 0; i < 200; i++)
        put("/sim/client", {{"name", "c" + std::to_string(i)},
                            {"interface", "bridge-lan"},
                            {"status", "connected"},
                            {"address", "192.168.88." + std::to_string(i % 250)}});
    ItemP late = put("/sim/client", {{"name", "late"},
                                     {"interface", "bridge-lan"},
                                     {"status", "connected"},
                                     {"address", "192.168.99.1"}});
    std::lock_guard<std::mutex> l(r.mu);
    sim().crt(*idle).phase = "idle";
    // A recognisable figure that has to come back as orig-rate in the first row.
    sim().crt(*idle).up = 900;
    // Each rebuild must replace the old rows; if it appended to them, the second round would
    // already exceed the bound.
    for (int round = 0; round < 3; round++) {
        sim().rebuildConnections();
        const auto& rows = r.T["/ip/firewall/connection"].Items;
        EXPECT_GT(rows.size(), 300u);
        // The count may pass 300 by a few rows, but by no more than four.
        EXPECT_LE(rows.size(), 304u);
        size_t ofIdle = 0;
        for (const ItemP& c : rows) {
            const std::string& src = c->get("src-address");
            ofIdle += src.rfind(idle->get("address") + ":", 0) == 0;
            // This client was added after two hundred others, and the table is full before its
            // turn comes.
            EXPECT_NE(src.rfind("192.168.99.1:", 0), 0u);
            EXPECT_EQ(c->get("dst-address").substr(c->get("dst-address").size() - 4), ":443");
            // Holds both ways: UDP rows have no state, and rows of another protocol must have one.
            EXPECT_EQ(c->get("tcp-state").empty(), c->get("protocol") == "udp");
        }
        EXPECT_GE(ofIdle, 1u);  // its own row, plus any client that shares its address
        EXPECT_EQ(rows[0]->get("orig-rate"), "900");
    }
    (void)late;
}

}  // namespace
}  // namespace nelvar
