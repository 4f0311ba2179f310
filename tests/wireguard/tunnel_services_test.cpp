// Which service a tunnel peer's connection request reaches, and from which addresses.
#include "wireguard/tunnel_services.h"

#include <gtest/gtest.h>

#include "../core/router_fixture.h"

namespace nelvar {
namespace {

IPAddr ip(const char* text) {
    IPAddr a;
    EXPECT_TRUE(parseIP(text, a)) << text;
    return a;
}

TEST(TunnelAddrAllowed, AddressLists) {
    struct Case {
        const char* peer;
        const char* list;
        bool allowed;
    };
    const Case cases[] = {
        {"10.0.1.5", "", true},
        {"10.0.1.5", "   ", true},
        {"10.0.1.5", "10.0.0.0/24", false},
        {"10.0.0.9", "10.0.0.0/24", true},
        {"10.0.0.5", "10.0.0.5", true},  // a host without a length is a /32
        {"10.0.0.6", "10.0.0.5", false},
        {"10.0.0.6", "garbage, 10.0.0.4/30", true},  // a piece that does not parse is passed over
        {"10.0.0.6", "garbage", false},
        {"10.0.0.6", " 192.168.0.0/16 ,10.0.0.6 ", true},
        {"10.0.0.6", "10.0.0.7/24", true},  // host bits beyond the length do not matter
        {"10.0.0.6", "::/0", false},        // an IPv4 peer never lies in an IPv6 prefix
    };
    for (const Case& c : cases)
        EXPECT_EQ(addrAllowed(ip(c.peer), c.list), c.allowed) << c.peer << " in " << c.list;
}

class TunnelServiceTest : public RouterTest {};

TEST_F(TunnelServiceTest, TheFirstEnabledRowWithThePortServesIt) {
    r.removeWhere("/ip/service", [](const Item&) { return true; });
    put("/ip/service", {{"name", "telnet"}, {"port", "2323"}, {"disabled", "true"}});
    put("/ip/service", {{"name", "ssh"}, {"port", "2323"}, {"address", "10.0.0.0/8"}});
    put("/ip/service", {{"name", "api"}, {"port", "2323"}});
    put("/ip/service", {{"name", "ftp"}, {"port", "2121"}, {"disabled", "true"}});
    tunnelSvc s = tunnelService(r, 2323);
    EXPECT_EQ(s.name, "ssh");
    EXPECT_EQ(s.address, "10.0.0.0/8");
    EXPECT_EQ(tunnelService(r, 2121).name, "");
    EXPECT_EQ(tunnelService(r, 8728).name, "");
    // Without the router's services nothing is taken, whatever the table says.
    EXPECT_FALSE(tunnelAccepts(r, 2323, ip("10.1.2.3").v4num()));
}

}  // namespace
}  // namespace nelvar
