// Simulated clients: connecting with a lease and its rows, the refusals, and disconnecting.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

// Drives simulated client devices through clientConnect, clientDisconnect and removeClient, and
// checks what each call leaves in the router's menus: DHCP leases, used pool addresses, ARP
// entries, bridge hosts and hotspot hosts. Those calls write status, address and port onto the
// client's own item, and the ARP and host rows they add point back to it through "_client". A
// successful connect returns a value that tests false; a refusal returns an error whose text msg()
// reads, and the status tells the reason again. Log checks call mark() first and compare newLog()
// afterwards. The constructor steps the simulation once before a test adds clients, and a second
// fixture does the same on a model with radios.
class Clients : public SimRouter {
  protected:
    Clients() { step(); }
    // Adds one for each row whose "_client" equals the client's ".id", so rows of other clients or
    // of the router itself don't disturb the count.
    size_t owned(const std::string& menu, const ItemP& c) {
        size_t n = 0;
        for (const ItemP& it : list(menu)) n += it->get("_client") == c->get(".id");
        return n;
    }
};

TEST_F(Clients, ConnectTakesALeaseAndMakesTheRowsOfTheConnection) {
    ItemP lap = client("lap1", "laptop", "bridge-lan");
    const std::string mac = lap->get("mac-address");
    mark();
    // The ASSERT form ends the test here on a refusal, because the checks below index rows that
    // only a connection makes.
    ASSERT_FALSE(sim().clientConnect(lap));
    EXPECT_EQ(lap->get("status"), "connected");
    EXPECT_EQ(lap->get("port"), "ether2");
    EXPECT_EQ(lap->get("address"), "192.168.88.10");

    auto leases = list("/ip/dhcp-server/lease");
    ASSERT_EQ(leases.size(), 1u);
    const Item& l = *leases[0];
    EXPECT_EQ(l.get("dynamic"), "true");
    EXPECT_EQ(l.get("status"), "bound");
    EXPECT_EQ(l.get("server"), "defconf");
    EXPECT_EQ(l.get("host-name"), "lap1");
    EXPECT_EQ(l.get("active-address"), "192.168.88.10");
    EXPECT_EQ(l.get("active-mac-address"), mac);
    // The expected client id is "1:" and the MAC, all in lower case, so a MAC ending in AB gives
    // an id ending in ab. The cast to unsigned char is needed because std::tolower is undefined
    // for negative char values.
    std::string id = "1:" + mac;
    for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(l.get("client-id"), id);
    EXPECT_EQ(l.get("active-client-id"), id);
    // "_exp" is an absolute time in Unix seconds: 30 minutes are 1800 s from now. The tolerance of
    // 2 allows for the clock ticking over between the connect and this check.
    EXPECT_NEAR(std::stoll(l.get("_exp")), std::time(nullptr) + 1800, 2);  // 30m lease time

    auto used = list("/ip/pool/used");
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0]->get("pool"), "dhcp_pool0");
    EXPECT_EQ(used[0]->get("owner"), "defconf");
    EXPECT_EQ(used[0]->get("info"), mac);
    EXPECT_EQ(owned("/ip/arp", lap), 1u);
    auto host = list("/interface/bridge/host").back();
    EXPECT_EQ(host->get("on-interface"), "ether2");
    EXPECT_EQ(host->get("bridge"), "bridge-lan");
    // Comparing the whole vector also proves that nothing else was logged since mark().
    EXPECT_EQ(newLog(), std::vector<std::string>{"dhcp,info defconf assigned 192.168.88.10 for " +
                                                 mac + " lap1"});
    const clientRT& state = sim().rt[lap->get(".id")];
    EXPECT_GE(state.wait, 2);
    EXPECT_LE(state.wait, 7);

    // Connecting again changes nothing.
    ASSERT_FALSE(sim().clientConnect(lap));
    EXPECT_EQ(list("/ip/dhcp-server/lease").size(), 1u);
    EXPECT_EQ(owned("/ip/arp", lap), 1u);

    // Disconnecting undoes it all; a static lease stays, waiting.
    sim().clientDisconnect(lap, "user request");
    EXPECT_EQ(lap->get("status"), "disconnected");
    EXPECT_FALSE(lap->has("address"));
    EXPECT_TRUE(list("/ip/dhcp-server/lease").empty());
    EXPECT_TRUE(list("/ip/pool/used").empty());
    // Both counts are unsigned, so the sum is zero only when each of them is.
    EXPECT_EQ(owned("/ip/arp", lap) + owned("/interface/bridge/host", lap), 0u);

    ASSERT_FALSE(sim().clientConnect(lap));
    ItemP lease = list("/ip/dhcp-server/lease")[0];
    // Changing the flag on the live row turns the lease static in place. The disconnect then has
    // to keep the address but drop the active fields, where it removed the dynamic lease above.
    lease->put("dynamic", "false");
    sim().clientDisconnect(lap, "user request");
    EXPECT_EQ(lease->get("status"), "waiting");
    EXPECT_EQ(lease->get("address"), "192.168.88.10");
    EXPECT_FALSE(lease->has("active-address"));
    // The lease pointer could still be read if its row had left the store, so the count is what
    // shows that the row is still listed.
    EXPECT_EQ(list("/ip/dhcp-server/lease").size(), 1u);

    sim().removeClient(lap);
    EXPECT_TRUE(list("/sim/client").empty());
    // Asks with count() because operator[] would add the missing entry. The test's own pointer
    // still supplies the id after the client has left the list.
    EXPECT_EQ(sim().rt.count(lap->get(".id")), 0u);
}

TEST_F(Clients, RefusalsLeaveTheirStatus) {
    ItemP off = client("off", "phone", "bridge-lan");
    off->put("disabled", "true");
    EXPECT_EQ(msg(sim().clientConnect(off)), "client is disabled");
    EXPECT_EQ(off->get("status"), "disconnected");

    // ether1 has no DHCP server, and this client has no fixed address to fall back on.
    ItemP wan = client("wan", "desktop", "ether1");
    EXPECT_EQ(msg(sim().clientConnect(wan)), "no DHCP server on ether1");
    EXPECT_EQ(wan->get("status"), "no-dhcp");

    // A client keeps the port it hangs on, cable or not.
    ItemP dark = client("dark", "desktop", "bridge-lan");
    dark->put("port", "ether3");
    // ether2 on the same bridge does have a running link, so this refusal shows that connect
    // doesn't move a client from its chosen port to a working one.
    EXPECT_EQ(msg(sim().clientConnect(dark)),
              "no running port on bridge-lan (plug a cable in first)");
    EXPECT_EQ(dark->get("status"), "link-down");
    EXPECT_EQ(dark->get("interface"), "bridge-lan");

    // A disabled lease for the MAC blocks the client whatever server it belongs to.
    ItemP banned = client("banned", "desktop", "bridge-lan");
    // Only the MAC ties this row to the client: the server is not the defconf that serves
    // bridge-lan, and the address lies outside its range.
    put("/ip/dhcp-server/lease", {{"address", "10.5.50.99"},
                                  {"mac-address", banned->get("mac-address")},
                                  {"server", "dhcp-hotspot"},
                                  {"disabled", "true"}});
    EXPECT_EQ(msg(sim().clientConnect(banned)), "lease disabled");
    EXPECT_EQ(banned->get("status"), "blocked");

    // A full pool refuses every attempt with its own warning.
    r.byName("/ip/pool", "dhcp_pool0")->put("ranges", "192.168.88.10");
    ItemP first = client("first", "desktop", "bridge-lan");
    ItemP second = client("second", "desktop", "bridge-lan");
    ASSERT_FALSE(sim().clientConnect(first));
    // Marked after first has connected, so that its "assigned" line stays out of the comparison
    // below.
    mark();
    for (int i = 0; i < 2; i++) EXPECT_EQ(msg(sim().clientConnect(second)), "dhcp pool exhausted");
    EXPECT_EQ(second->get("status"), "no-address");
    const std::string warn =
        "dhcp,warning defconf failed to give out IP address: pool <dhcp_pool0> is empty";
    EXPECT_EQ(newLog(), (std::vector<std::string>{warn, warn}));

    // The next pool takes over.
    put("/ip/pool", {{"name", "spill"}, {"ranges", "192.168.88.200-192.168.88.210"}});
    // first still holds the only address of dhcp_pool0, so the search follows next-pool and hands
    // out the start of the spill range. The used row must name the pool that the address came
    // from, not the one set on the server.
    r.byName("/ip/pool", "dhcp_pool0")->put("next-pool", "spill");
    ASSERT_FALSE(sim().clientConnect(second));
    EXPECT_EQ(second->get("address"), "192.168.88.200");
    EXPECT_EQ(list("/ip/pool/used").back()->get("pool"), "spill");
}

TEST_F(Clients, KindsFixedAddressesAndPlainPorts) {
    // A customer box dials later; no lease now.
    ItemP cpe = client("cpe", "cpe", "bridge-lan");
    // The connect succeeds without an address: the client is left "connecting" with a wait of 1 to
    // 4, and the lease list stays empty.
    ASSERT_FALSE(sim().clientConnect(cpe));
    EXPECT_EQ(cpe->get("status"), "connecting");
    EXPECT_GE(sim().rt[cpe->get(".id")].wait, 1);
    EXPECT_LE(sim().rt[cpe->get(".id")].wait, 4);
    EXPECT_TRUE(list("/ip/dhcp-server/lease").empty());

    // A fixed address needs no DHCP server; the device sits on a routed port.
    ItemP cam = client("cam", "iot", "ether1");
    cam->put("_static-ip", "192.168.1.50");
    mark();
    // The same kind of port refused a client with "no DHCP server" in the test above; the fixed
    // address is what lets this one through. With no lease handed out, nothing is logged either.
    ASSERT_FALSE(sim().clientConnect(cam));
    EXPECT_EQ(cam->get("address"), "192.168.1.50");
    EXPECT_TRUE(newLog().empty());
    EXPECT_TRUE(list("/ip/dhcp-server/lease").empty());
    auto arp = list("/ip/arp").back();
    // The ARP row carries the DHCP flag even though the address was fixed.
    EXPECT_EQ(arp->get("DHCP"), "true");
    auto host = list("/interface/bridge/host").back();
    // Outside a bridge, the host row names the port itself in both fields.
    EXPECT_EQ(host->get("bridge"), "ether1");
    EXPECT_EQ(host->get("on-interface"), "ether1");

    // A port alone names the bridge it belongs to.
    ItemP pc = client("pc", "desktop", "ether1");
    // client() fills in the interface, so it has to be erased to leave the port as the only hint.
    pc->erase("interface");
    pc->put("port", "ether2");
    ASSERT_FALSE(sim().clientConnect(pc));
    EXPECT_EQ(pc->get("interface"), "bridge-lan");
    EXPECT_EQ(pc->get("port"), "ether2");

    // A lease time of zero or nonsense counts ten minutes.
    r.byName("/ip/dhcp-server", "defconf")->put("lease-time", "0s");
    // pc already holds a lease made under the old lease time, so the row to check is the last one.
    // Its expiry must be 600 s away, not zero.
    ItemP tv = client("tv", "tv", "bridge-lan");
    ASSERT_FALSE(sim().clientConnect(tv));
    EXPECT_NEAR(std::stoll(list("/ip/dhcp-server/lease").back()->get("_exp")),
                std::time(nullptr) + 600, 2);
}

TEST_F(Clients, HotspotHostsAndIPBindings) {
    ItemP guest = client("guest", "desktop", "bridge-hotspot");
    // Bindings match by MAC, so the client must exist first to supply one, and the binding must be
    // in place before it connects.
    put("/ip/hotspot/ip-binding",
        {{"mac-address", guest->get("mac-address")}, {"type", "blocked"}});
    ItemP vip = client("vip", "desktop", "bridge-hotspot");
    put("/ip/hotspot/ip-binding", {{"mac-address", vip->get("mac-address")}, {"type", "bypassed"}});

    // Unlike a disabled lease, a blocked binding doesn't refuse the connection. The guest still
    // gets an address and a host row, and only its status and the missing authorization show the
    // block.
    ASSERT_FALSE(sim().clientConnect(guest));
    EXPECT_EQ(guest->get("status"), "blocked");
    EXPECT_TRUE(guest->has("address"));
    ASSERT_FALSE(sim().clientConnect(vip));
    EXPECT_EQ(vip->get("status"), "connected");

    auto hosts = list("/ip/hotspot/host");
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0]->get("authorized"), "false");
    EXPECT_EQ(hosts[0]->get("server"), "hotspot1");
    EXPECT_EQ(hosts[0]->get("to-address"), guest->get("address"));
    EXPECT_EQ(hosts[1]->get("bypassed"), "true");
    EXPECT_EQ(hosts[1]->get("authorized"), "true");

    sim().clientDisconnect(guest, "user request");
    EXPECT_EQ(list("/ip/hotspot/host").size(), 1u);
}

TEST_F(Clients, NamesAndMACsByKind) {
    // regex_match needs the whole name to fit: letters, digits or hyphens, then a hyphen and
    // exactly two digits, as in "Some-Name-07".
    const std::regex numbered("[A-Za-z0-9-]+-\\d\\d");
    for (const char* kind : {"phone", "laptop", "tablet"}) {
        ItemP c = sim().newClient(kind, "bridge-lan", "lan");
        ASSERT_TRUE(c);
        EXPECT_TRUE(std::regex_match(c->get("name"), numbered)) << c->get("name");
        EXPECT_EQ(c->get("dynamic"), "true");
        EXPECT_EQ(c->get("_auto"), "lan");
        EXPECT_EQ(c->get("status"), "disconnected");
    }
    EXPECT_EQ(sim().newClient("cpe", "bridge-lan", "pppoe")->get("name"), "CPE-Router");
    // 17 characters are six pairs of hex digits and the five separators between them.
    EXPECT_EQ(sim().newClient("cpe", "bridge-lan", "pppoe")->get("mac-address").size(), 17u);
    // A client added without a MAC address gets one of its kind.
    EXPECT_EQ(client("x", "tv", "bridge-lan")->get("mac-address").size(), 17u);
}

class WirelessClients : public SimRouter {
  protected:
    WirelessClients() : SimRouter("hap-ac2") {
        // The radios join the LAN bridge here, so that a phone may pick one.
        for (const ItemP& p : list("/interface/bridge/port"))
            if (p->get("interface").rfind("wlan", 0) == 0) p->put("bridge", "bridge-lan");
        // Steps only after the ports have been moved, so the simulation first runs with the radios
        // already in the bridge.
        step();
    }
};

TEST_F(WirelessClients, PortableDevicesMostlyTakeARadio) {
    int phoneRadio = 0, desktopRadio = 0;
    const int tries = 200;
    for (int i = 0; i < tries; i++) {
        ItemP phone = client("p", "phone", "bridge-lan");
        ItemP desk = client("d", "desktop", "bridge-lan");
        ASSERT_FALSE(sim().clientConnect(phone));
        ASSERT_FALSE(sim().clientConnect(desk));
        phoneRadio += phone->get("port").rfind("wlan", 0) == 0;
        desktopRadio += desk->get("port").rfind("wlan", 0) == 0;
        // The registration row is looked at in the first round only, and only if that phone took a
        // radio; otherwise this check is skipped.
        if (i == 0 && phone->get("port").rfind("wlan", 0) == 0) {
            ItemP reg;
            for (const ItemP& row : list("/interface/wireless/registration-table"))
                if (row->get("_client") == phone->get(".id")) reg = row;
            ASSERT_TRUE(reg);
            EXPECT_EQ(reg->get("radio-name"), "p");
            // The pattern accepts signals from -38 to -77 dBm: 38 and 39, then 40 to 69, then 70
            // to 77.
            EXPECT_TRUE(std::regex_match(reg->get("signal-strength"),
                                         std::regex("-(3[89]|[4-6]\\d|7[0-7])dBm@HT20-7")));
        }
        // Both clients are removed while still connected, so removal itself must clear the
        // registration rows; the empty table after the loop checks that.
        sim().removeClient(phone);
        sim().removeClient(desk);
    }
    // The multiplication comes first, giving 200 * 6 / 10 = 120 phones; 6 / 10 alone would be 0 in
    // integers.
    EXPECT_GE(phoneRadio, tries * 6 / 10);
    EXPECT_LT(desktopRadio, phoneRadio);
    EXPECT_TRUE(list("/interface/wireless/registration-table").empty());
}

}  // namespace
}  // namespace nelvar
