/*
 * Checks that the routing table follows the addresses: a rebuild turns each usable address into a
 * connected route, then works out from those routes whether a static route is active and through
 * which interface it leaves. Tests that change items directly must call rebuildRoutes before they
 * look, while changes made by commands show up in the next print without it. A rebuild replaces
 * the connected routes but updates static ones in place. The last test covers the prefix
 * arithmetic on its own.
 */
#include "config/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/factory_router.h"
#include "core/router.h"

namespace nelvar {
namespace {

// A chr router without the default configuration: ether1 to ether4, no addresses, no routes.
class Routes : public testing::Test {
  protected:
    // An empty network is left out of the arguments instead of being sent as an empty value, so
    // the route then has to come from the address and its prefix length.
    ItemP addAddress(const std::string& address, const std::string& iface,
                     const std::string& network = "") {
        Args a{{"address", address}, {"interface", iface}};
        if (!network.empty()) a["network"] = network;
        auto res = r.addItem(*menuAt("/ip/address"), a, false);
        // The text after << is evaluated only when the check fails, so res.err is not followed
        // while it is empty.
        EXPECT_FALSE(res.err) << address << ": " << res.err->Msg;
        return res.item;
    }
    ItemP addRoute(const std::string& gateway, const std::string& dst = "0.0.0.0/0") {
        auto res =
            r.addItem(*menuAt("/ip/route"), {{"dst-address", dst}, {"gateway", gateway}}, false);
        EXPECT_FALSE(res.err) << gateway << ": " << res.err->Msg;
        return res.item;
    }
    // The menu holds static and connected routes together, and the connect flag tells them apart.
    // Ask again after each rebuild, since the items returned earlier are replaced by new ones.
    std::vector<ItemP> connected() {
        std::vector<ItemP> out;
        for (const auto& rt : r.itemsOf(*menuAt("/ip/route")))
            if (rt->B("connect")) out.push_back(rt);
        return out;
    }

    std::unique_ptr<Router> owner = factoryRouter("chr", false);
    // Bound to the router that owner holds. Members are initialised in the order they are
    // declared, so owner has to stay above this line.
    Router& r = *owner;
};

TEST_F(Routes, FollowAddressesThroughCommands) {
    r.state = "running";
    Ctx ctx = Ctx::forUser("admin", "api");
    // Returns the text of the command's answer; for an add this is the id of the new item, which
    // the later commands pass as numbers.
    auto run = [&](const std::string& path, const Args& args) {
        Out o = r.Exec(path, args, {}, ctx);
        EXPECT_TRUE(o.ok()) << path << ": " << o.err->Msg;
        return o.text;
    };
    // Reads the routes as a client would, with the filter applied by print. The rows are copied
    // out, so a later change to the table does not alter them.
    auto printed = [&] {
        std::vector<Item> out;
        Out o = r.Exec("/ip/route/print", {}, {"?connect=true"}, ctx,
                       [&](const Item& it) { out.push_back(it); });
        EXPECT_TRUE(o.ok());
        return out;
    };

    std::string id =
        run("/ip/address/add", {{"address", "192.168.88.1/24"}, {"interface", "ether2"}});
    auto c = printed();
    ASSERT_EQ(c.size(), 1u);
    const Item want{{"dst-address", "192.168.88.0/24"},
                    {"gateway", "ether2"},
                    {"immediate-gw", "ether2"},
                    {"pref-src", "192.168.88.1"},
                    {"local-address", "192.168.88.1%ether2"},
                    {"distance", "0"},
                    {"scope", "10"},
                    {"target-scope", "10"},
                    {"routing-table", "main"},
                    {"connect", "true"},
                    {"dynamic", "true"},
                    {"active", "true"},
                    {"static", "false"},
                    {"inactive", "false"}};
    for (const auto& [k, v] : want) EXPECT_EQ(c[0].get(k), v) << k;

    // The same id serves for disable, enable, set and remove. After each step the table must hold
    // exactly the route of the present state, with none left from the step before.
    run("/ip/address/disable", {{"numbers", id}});
    EXPECT_TRUE(printed().empty());
    run("/ip/address/enable", {{"numbers", id}});
    EXPECT_EQ(printed().size(), 1u);
    run("/ip/address/set", {{"numbers", id}, {"address", "10.1.2.3/16"}});
    ASSERT_EQ(printed().size(), 1u);
    EXPECT_EQ(printed()[0].get("dst-address"), "10.1.0.0/16");
    run("/ip/address/remove", {{"numbers", id}});
    EXPECT_TRUE(printed().empty());
}

TEST_F(Routes, DestinationOfEachAddress) {
    struct Case {
        const char *address, *network, *dst;
    };
    const Case cases[] = {
        {"192.168.88.1/24", "192.168.88.0", "192.168.88.0/24"},
        {"10.1.2.3/24", "", "10.1.2.0/24"},
        {"10.10.10.1/32", "10.10.10.7", "10.10.10.7/32"},  // a PPPoE session's host route
        {"172.16.5.9/12", "", "172.16.0.0/12"},
        {"10.0.0.1", "", "10.0.0.1/32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ItemP a = addAddress(c.address, "ether3", c.network);
        r.rebuildRoutes();
        auto routes = connected();
        ASSERT_EQ(routes.size(), 1u);
        EXPECT_EQ(routes[0]->get("dst-address"), c.dst);
        EXPECT_EQ(routes[0]->get("pref-src"),
                  std::string(c.address).substr(0, std::string(c.address).find('/')));
        // The address must go before the next case starts, or the check for exactly one connected
        // route would fail there.
        ASSERT_FALSE(r.removeItem(*menuAt("/ip/address"), a, true));
        r.rebuildRoutes();
    }

    // An address the program stored unchecked makes no route.
    r.addItem(*menuAt("/ip/address"), {{"address", "not-an-address"}, {"interface", "ether1"}},
              true);
    r.rebuildRoutes();
    EXPECT_TRUE(connected().empty());
}

TEST_F(Routes, ActiveStateAndImmediateGateway) {
    ItemP a = addAddress("192.168.88.1/24", "ether2");
    struct Case {
        const char *gateway, *active, *immediate;
    };
    // An address inside the connected network gets that network's interface, even if another was
    // written: %ether5 becomes %ether2. An existing interface is its own immediate gateway. An
    // unknown name, or an address in no connected network, leaves the route inactive with an empty
    // immediate gateway.
    const Case cases[] = {
        {"192.168.88.254", "true", "192.168.88.254%ether2"},
        {"192.168.88.254%ether5", "true", "192.168.88.254%ether2"},
        {"ether1", "true", "ether1"},
        {"nowhere", "false", ""},
        {"172.16.0.1", "false", ""},
    };
    std::vector<ItemP> routes;
    for (const auto& c : cases) routes.push_back(addRoute(c.gateway));
    r.rebuildRoutes();
    for (size_t i = 0; i < routes.size(); i++) {
        SCOPED_TRACE(cases[i].gateway);
        EXPECT_EQ(routes[i]->get("active"), cases[i].active);
        // Comparing with a std::string compares the characters; two plain character pointers would
        // compare addresses.
        EXPECT_EQ(routes[i]->get("inactive"),
                  cases[i].active == std::string("true") ? "false" : "true");
        EXPECT_EQ(routes[i]->get("immediate-gw"), cases[i].immediate);
    }

    // Once its address is gone the route turns inactive and keeps its last gateway.
    ASSERT_FALSE(r.removeItem(*menuAt("/ip/address"), a, false));
    r.rebuildRoutes();
    EXPECT_EQ(routes[0]->get("active"), "false");
    EXPECT_EQ(routes[0]->get("immediate-gw"), "192.168.88.254%ether2");
    EXPECT_EQ(routes[2]->get("active"), "true");  // an interface gateway needs no address
}

TEST_F(Routes, TheLastContainingConnectedRouteDecides) {
    addAddress("10.0.0.1/8", "ether2");
    addAddress("10.1.0.1/16", "ether3");
    ItemP rt = addRoute("10.1.0.9", "192.0.2.0/24");
    r.rebuildRoutes();
    EXPECT_EQ(rt->get("immediate-gw"), "10.1.0.9%ether3");
}

TEST_F(Routes, DisabledRoutesKeepTheirStateAndRebuildsRenumber) {
    ItemP a = addAddress("192.168.88.1/24", "ether2");
    ItemP rt = addRoute("192.168.88.254");
    r.rebuildRoutes();
    // The order matters: the route becomes active first, is then disabled, and only then loses its
    // address. The rebuilds skip it, so it still reads as active with its old gateway.
    ASSERT_FALSE(r.setItem(*menuAt("/ip/route"), rt, {{"disabled", "true"}}, false));
    ASSERT_FALSE(r.removeItem(*menuAt("/ip/address"), a, false));
    r.rebuildRoutes();
    r.rebuildRoutes();
    EXPECT_EQ(rt->get("active"), "true");
    EXPECT_EQ(rt->get("immediate-gw"), "192.168.88.254%ether2");

    addAddress("10.5.50.1/24", "ether3");
    r.rebuildRoutes();
    std::string first = connected()[0]->get(".id");
    // The steps above may have set the flag, so it is cleared to show whether the rebuild alone
    // sets it.
    r.dirty = false;
    r.rebuildRoutes();
    auto again = connected();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0]->get(".id"), first);
    EXPECT_EQ(again[0]->get("dst-address"), "10.5.50.0/24");
    EXPECT_FALSE(r.dirty);  // connected routes are runtime state

    // With the flag set the call returns without touching the table, which keeps a rebuild from
    // starting another inside itself. The unchanged id proves it, since a real rebuild gives a new
    // one.
    r.inRebuild = true;  // as inside a rebuild
    r.rebuildRoutes();
    r.inRebuild = false;
    EXPECT_EQ(connected()[0]->get(".id"), again[0]->get(".id"));
}

TEST(RouteAddresses, PrefixArithmetic) {
    EXPECT_EQ(networkOf("192.168.88.1/24"), "192.168.88.0");
    EXPECT_EQ(networkOf("10.1.2.3/9"), "10.0.0.0");
    EXPECT_EQ(networkOf("10.1.2.3/0"), "0.0.0.0");
    EXPECT_EQ(networkOf("2001:db8::1/32"), "2001:db8::");
    EXPECT_EQ(networkOf("10.1.2.3"), "");
    EXPECT_EQ(networkOf("10.1.2.3/33"), "");
    EXPECT_EQ(networkOf("10.1.2.3/x"), "");

    IPPrefix net, ip;
    ASSERT_TRUE(parsePrefix("10.0.0.0/8", net));
    ASSERT_TRUE(parseAddr("10.255.1.1", ip));
    EXPECT_TRUE(net.contains(ip));
    ASSERT_TRUE(parseAddr("11.0.0.1", ip));
    EXPECT_FALSE(net.contains(ip));
    ASSERT_TRUE(parseAddr("::ffff:10.0.0.1", ip));
    EXPECT_FALSE(net.contains(ip));  // another family
}

}  // namespace
}  // namespace nelvar
