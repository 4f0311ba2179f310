// Links: which interfaces run from cables, disabled flags, bridges and parents, what a link
// change leaves behind, and where a new client plugs in.
#include <gtest/gtest.h>

#include <regex>

#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

using Links = SimRouter;

const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");

TEST_F(Links, TheFirstStepOfABootBringsTheCabledPortsUpSilently) {
    step();
    EXPECT_EQ(sim().tick, 1);
    for (const char* name : {"ether1", "ether2", "ether6", "ether7"}) {
        EXPECT_EQ(iface(name)->get("running"), "true") << name;
        EXPECT_TRUE(std::regex_match(iface(name)->get("last-link-up-time"), kStamp)) << name;
    }
    EXPECT_EQ(iface("ether3")->get("running"), "false");
    EXPECT_EQ(iface("bridge-lan")->get("running"), "true");
    for (const std::string& line : newLog()) EXPECT_EQ(line.find("link up"), std::string::npos);

    auto ports = list("/interface/bridge/port");
    ASSERT_GE(ports.size(), 2u);
    EXPECT_EQ(ports[0]->get("interface"), "ether2");
    EXPECT_EQ(ports[0]->get("status"), "in-bridge");
    EXPECT_EQ(ports[1]->get("interface"), "ether3");
    EXPECT_EQ(ports[1]->get("status"), "inactive");
    EXPECT_EQ(ports[1]->get("role"), "disabled-port");
}

TEST_F(Links, UnpluggingStampsCountsLogsAndTakesTheClientsOffline) {
    step(2);  // past the boot's own step, which stays silent
    port("ether2")->put("speed", "100M");
    ItemP lap = client("lap1", "laptop", "bridge-lan");
    ItemP idle = client("idle", "desktop", "bridge-lan");
    idle->put("port", "ether2");
    ASSERT_FALSE(call("/sim/client/connect", {{"numbers", "lap1"}}).err);
    ASSERT_EQ(lap->get("port"), "ether2");

    mark();
    ASSERT_FALSE(call("/sim/port/unplug", {{"numbers", port("ether2")->get(".id")}}).err);
    ItemP e2 = iface("ether2");
    EXPECT_EQ(e2->get("running"), "false");
    EXPECT_EQ(e2->get("link-downs"), "1");
    EXPECT_TRUE(std::regex_match(e2->get("last-link-down-time"), kStamp));
    EXPECT_EQ(newLog(), std::vector<std::string>{"interface,info ether2 link down"});
    EXPECT_EQ(lap->get("status"), "link-down");
    EXPECT_FALSE(lap->has("address"));
    EXPECT_TRUE(list("/ip/dhcp-server/lease").empty());
    EXPECT_EQ(idle->get("status"), "disconnected");
    // Its only cabled port gone, the bridge stops in the same pass.
    EXPECT_EQ(iface("bridge-lan")->get("running"), "false");
    EXPECT_EQ(list("/interface/bridge/port")[0]->get("role"), "disabled-port");
    EXPECT_EQ(msg(call("/sim/client/connect", {{"numbers", "lap1"}}).err),
              "no running port on bridge-lan (plug a cable in first)");

    mark();
    ASSERT_FALSE(call("/sim/port/plug", {{"numbers", port("ether2")->get(".id")}}).err);
    EXPECT_EQ(newLog(), std::vector<std::string>{
                            "interface,info ether2 link up (speed 100Mbps, full duplex)"});
    EXPECT_EQ(e2->get("link-downs"), "1");

    // Disabled, the port says so once, not again when its link goes.
    mark();
    ASSERT_FALSE(msg(call("/interface/ethernet/disable", {{"numbers", "ether2"}})).size());
    step();
    EXPECT_EQ(newLog(), std::vector<std::string>{"interface,info ether2 link down"});
    EXPECT_EQ(e2->get("link-downs"), "2");
}

TEST_F(Links, PortRowsCablesAndRadios) {
    // An enabled ethernet port without a port row runs; with its cable out it does not.
    r.removeItem(*menuAt("/sim/port"), port("ether3"), true);
    step();
    EXPECT_EQ(iface("ether3")->get("running"), "true");
    iface("ether3")->put("disabled", "true");
    step();
    EXPECT_EQ(iface("ether3")->get("running"), "false");

    // A radio goes down only when disabled, and says nothing in the log.
    ItemP radio = put("/interface", {{"name", "wlan9"}, {"type", "wlan"}});
    step();
    EXPECT_EQ(radio->get("running"), "true");
    mark();
    radio->put("disabled", "true");
    step();
    EXPECT_EQ(radio->get("running"), "false");
    EXPECT_EQ(radio->get("link-downs"), "1");
    EXPECT_TRUE(std::regex_match(radio->get("last-link-down-time"), kStamp));
    for (const std::string& line : newLog()) EXPECT_EQ(line.find("wlan9"), std::string::npos);
}

TEST_F(Links, BridgesParentsAndTunnels) {
    put("/interface", {{"name", "br-empty"}, {"type", "bridge"}});
    put("/interface", {{"name", "br-off"}, {"type", "bridge"}});
    put("/interface/bridge/port",
        {{"interface", "ether1"}, {"bridge", "br-off"}, {"disabled", "true"}});
    put("/interface", {{"name", "v-orphan"}, {"type", "vlan"}, {"interface", "nowhere"}});
    put("/interface", {{"name", "v-lan"}, {"type", "vlan"}, {"interface", "bridge-lan"}});
    put("/interface", {{"name", "v-off"}, {"type", "vlan"}, {"interface", "br-empty"}});
    put("/interface", {{"name", "tun"}, {"type", "eoip"}});
    put("/interface", {{"name", "dsl-nouser"}, {"type", "pppoe-out"}, {"interface", "ether1"}});
    put("/interface",
        {{"name", "dsl"}, {"type", "pppoe-out"}, {"interface", "ether1"}, {"user", "isp"}});
    // WireGuard rows keep what the WireGuard task wrote, whatever their disabled says.
    put("/interface", {{"name", "wg1"}, {"type", "wg"}, {"running", "false"}});
    put("/interface", {{"name", "wg2"}, {"type", "wg"}, {"disabled", "true"}, {"running", "true"}});
    step();
    const std::vector<std::pair<const char*, const char*>> want = {
        {"br-empty", "false"}, {"br-off", "false"}, {"v-orphan", "true"},    {"v-lan", "true"},
        {"v-off", "false"},    {"tun", "true"},     {"dsl-nouser", "false"}, {"dsl", "true"},
        {"wg1", "false"},      {"wg2", "true"}};
    for (const auto& [name, running] : want)
        EXPECT_EQ(iface(name)->get("running"), running) << name;

    // The tunnels need the uplink.
    r.single("/sim/settings")->put("wan-online", "false");
    step();
    EXPECT_EQ(iface("tun")->get("running"), "false");
    EXPECT_EQ(iface("dsl")->get("running"), "false");
    EXPECT_FALSE(sim().physWanUp());
}

TEST_F(Links, WhereANewClientPlugsIn) {
    step();
    EXPECT_EQ(sim().pickPort("bridge-lan"), "ether2");
    EXPECT_EQ(sim().pickPort("ether1"), "ether1");  // a routed port takes the client itself
    EXPECT_EQ(sim().pickPort("ether3"), "");        // no cable
    EXPECT_EQ(sim().pickWireless("bridge-lan"), "");
    // The lab's cables are the lab's: the bridge still runs, but offers no port.
    port("ether2")->put("_labcable", "1");
    EXPECT_EQ(iface("bridge-lan")->get("running"), "true");
    EXPECT_EQ(sim().pickPort("bridge-lan"), "");
    EXPECT_EQ(sim().logical("ether2"), "bridge-lan");
    EXPECT_EQ(sim().logical("ether1"), "ether1");
}

TEST(LinksUplink, NoWANPortMeansNoUplink) {
    Router r;
    r.sim = newSim(r);
    EXPECT_FALSE(r.sim->physWanUp());
    EXPECT_FALSE(r.sim->wanUp());
}

}  // namespace
}  // namespace nelvar
