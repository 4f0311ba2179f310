// The WAN DHCP client, /ip/cloud and the PC's own gateway.
#include <gtest/gtest.h>

#include "core/lab_view.h"
#include "core/platform.h"
#include "core/values.h"
#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

// Checks how the router's DHCP client on ether1 binds, renews and lets go as the simulation steps.
// A binding fills in the client's own row and adds address and route rows tagged "_dhcpc" with its
// id, and the cloud row changes with the uplink. Expected values come from the network of the
// machine running the tests, or from a lab lease when a lab view is attached. The last two tests
// cover the helpers behind those values: the cloud address made from the base MAC and the gateway
// read from a routing table.
class DHCPClient : public SimRouter {
  protected:
    ItemP wan() { return list("/ip/dhcp-client")[0]; }
    // The rows that the client's binding made in a store.
    size_t bound(const std::string& menu) {
        size_t n = 0;
        for (const ItemP& it : list(menu)) n += it->get("_dhcpc") == wan()->get(".id");
        return n;
    }
    // Keeps only the DHCP client's lines, since a step may log other things as well.
    std::vector<std::string> dhcpLog() {
        std::vector<std::string> out;
        for (const std::string& l : newLog())
            if (l.rfind("dhcp,info dhcp-client", 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(DHCPClient, BindsToThePCsNetworkAndLetsGoWhenTheUplinkGoes) {
    const auto pc = hostNet();
    // The machine's own address is expected where one is found, otherwise the fixed fallback, so
    // the test also runs on a host without a network.
    const std::string addr = pc ? pc->String() : "192.168.1.100/24";
    const std::string gw = hostGateway(pc);
    mark();
    step();
    // The store keeps the row alive after the temporary pointer is gone. The same reference is
    // read again after the cable is pulled, which relies on the row being changed in place.
    const Item& c = *wan();
    EXPECT_EQ(c.get("status"), "bound");
    EXPECT_EQ(c.get("address"), addr);
    EXPECT_EQ(c.get("gateway"), gw);
    EXPECT_EQ(c.get("dhcp-server"), gw);
    EXPECT_EQ(c.get("primary-dns"), gw);
    EXPECT_EQ(c.get("secondary-dns"), "8.8.8.8");
    int64_t ns = 0;
    ASSERT_TRUE(parseDur(c.get("expires-after"), ns)) << c.get("expires-after");
    // parseDur gives nanoseconds. The lease lasts a day, 86400 s, and 5 s of it may have run off
    // by now.
    EXPECT_GT(ns / 1000000000, 86400 - 5);
    EXPECT_EQ(bound("/ip/address"), 1u);
    ASSERT_EQ(bound("/ip/route"), 1u);
    for (const ItemP& rt : list("/ip/route"))
        if (rt->get("_dhcpc") == c.get(".id")) {
            EXPECT_EQ(rt->get("dst-address"), "0.0.0.0/0");
            EXPECT_EQ(rt->get("distance"), "1");
            EXPECT_EQ(rt->get("gateway"), gw);
        }
    EXPECT_EQ(r.single("/ip/dns")->get("dynamic-servers"), gw);
    EXPECT_EQ(dhcpLog(),
              std::vector<std::string>{"dhcp,info dhcp-client on ether1 got IP address " + addr});
    ItemP cloud = r.single("/ip/cloud");
    EXPECT_EQ(cloud->get("status"), "updated");
    EXPECT_EQ(cloud->get("public-address"), "41.223.212.202");  // 0xC0 % 200 + 10

    // A binding that holds is not redone.
    mark();
    step(2);
    EXPECT_TRUE(dhcpLog().empty());

    mark();
    port("ether1")->put("cable", "false");
    step(2);
    EXPECT_EQ(dhcpLog(),
              std::vector<std::string>{"dhcp,info dhcp-client on ether1 lost IP address " + addr});
    EXPECT_EQ(c.get("status"), "searching...");
    // The keys are erased rather than blanked, while secondary-dns keeps its value.
    EXPECT_FALSE(c.has("address"));
    EXPECT_FALSE(c.has("gateway"));
    EXPECT_EQ(c.get("secondary-dns"), "8.8.8.8");
    EXPECT_EQ(bound("/ip/address") + bound("/ip/route"), 0u);
    EXPECT_EQ(cloud->get("status"), "unknown");
    EXPECT_FALSE(cloud->has("public-address"));
}

TEST_F(DHCPClient, RenewAndRouteChoice) {
    wan()->put("add-default-route", "no");
    step();
    EXPECT_EQ(wan()->get("status"), "bound");
    EXPECT_EQ(bound("/ip/route"), 0u);

    wan()->put("add-default-route", "yes");
    mark();
    ASSERT_FALSE(call("/ip/dhcp-client/renew", {{"numbers", wan()->get(".id")}}).err);
    // The command only marks the row; the new binding is made by the next step.
    EXPECT_EQ(wan()->get("status"), "renewing...");
    step();
    // One log line and one row of each kind show that the renewal replaced the old binding instead
    // of adding to it. The route appears now because add-default-route was switched on beforehand.
    EXPECT_EQ(dhcpLog().size(), 1u);
    EXPECT_EQ(wan()->get("status"), "bound");
    EXPECT_EQ(bound("/ip/route"), 1u);
    EXPECT_EQ(bound("/ip/address"), 1u);
}

TEST_F(DHCPClient, TheLabsLeaseDecidesInsideTheLab) {
    auto view = std::make_shared<LabView>();
    view->online = true;
    // The uplink is online, yet a lease of kind "none" keeps the client searching.
    view->dhcp["ether1"] = labLease{"none", "", "", "", "i1"};
    r.lab = view;
    step();
    EXPECT_EQ(wan()->get("status"), "searching...");

    r.single("/sim/settings")->put("wan-online", "false");
    // The router shares this view, so the change takes effect at the next step. The client binds
    // although wan-online is now false, and takes the lease's gateway as its DNS server.
    view->dhcp["ether1"] = labLease{"router", "10.1.1.7/24", "10.1.1.1", "", "r2"};
    step();
    EXPECT_EQ(wan()->get("status"), "bound");
    EXPECT_EQ(wan()->get("address"), "10.1.1.7/24");
    EXPECT_EQ(wan()->get("primary-dns"), "10.1.1.1");
    // Traffic follows the lab; the router's own uplink setting still rules its cloud view.
    EXPECT_TRUE(sim().wanUp());
    EXPECT_EQ(r.single("/ip/cloud")->get("status"), "unknown");
}

TEST(CloudAddress, FromTheBaseMAC) {
    // The last octet is the MAC's last byte % 200 + 10: 255 gives 55 + 10 = 65, and 200 gives 0 +
    // 10 = 10. It therefore stays within 10 to 209.
    for (auto [last, want] : {std::pair{255, "41.223.212.65"}, {200, "41.223.212.10"}}) {
        auto owner =
            factoryRouter("rb4011", true, {0x48, 0xA9, 0x8A, 0, 0, static_cast<uint8_t>(last)});
        owner->sim = newSim(*owner);
        owner->sim->updateDHCPClient(true);
        EXPECT_EQ(owner->single("/ip/cloud")->get("public-address"), want);
    }
}

TEST(PCGateway, FromTheRoutingTable) {
    const std::string head =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The table prints addresses as hex with the bytes reversed: 0101A8C0 reads backwards as C0 A8
    // 01 01, which is 192.168.1.1. Only a destination of 00000000 is a default route, so the next
    // table gives an empty string.
    EXPECT_EQ(
        routeTableGateway(head + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"),
        "192.168.1.1");
    EXPECT_EQ(routeTableGateway(head + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n"),
              "");
    // A gateway field that does not read is passed over for the next default route.
    EXPECT_EQ(routeTableGateway(head + "a\t00000000\tzz\n" + "b 00000000 FE01000A 0003\n"),
              "10.0.1.254");
    EXPECT_EQ(routeTableGateway(""), "");

    EXPECT_EQ(hostGateway(std::nullopt), "192.168.1.1");
    hostAddr pc;
    pc.ip = 0x0A010225;  // 10.1.2.37/16
    pc.mask = 0xFFFF0000;
    pc.net = pc.ip & pc.mask;
    pc.hasNet = true;
    const std::string gw = linuxGateway();
    // A gateway found on the machine wins; without one, the first address of the network is
    // assumed, here 10.1.0.1.
    EXPECT_EQ(hostGateway(pc), gw.empty() ? "10.1.0.1" : gw);
}

}  // namespace
}  // namespace nelvar
