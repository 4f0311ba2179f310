// Hooks of addresses, routes, interfaces, bridge ports, simple queues and simulated clients.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <charconv>
#include <utility>  // before Boost.Asio

#include "config/hooks_menu.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

namespace {

namespace ip = boost::asio::ip;

const std::string kInterface = "/interface";
const std::string kBridgePort = "/interface/bridge/port";

// The error_code overload makes malformed text a plain false instead of an exception.
bool isIP(const std::string& text) {
    boost::system::error_code ec;
    ip::make_address(text, ec);
    return !ec;
}

Err addressAdd(Router& r, const Menu& m, Item& it) {
    for (const auto& other : r.itemsOf(m))
        if (other->get("address") == it.get("address") &&
            other->get("interface") == it.get("interface"))
            return trap("failure: already have such address");
    ipnetFill(it);
    it.put("actual-interface", it.get("interface"));
    return std::nullopt;
}

void addressAfterSet(Router& r, Item& it, const Item& old) {
    if (it.get("address") != old.get("address")) {
        // ipnetFill leaves a network that is already filled alone, so the old one must go first or
        // it would outlive the address it came from.
        it.erase("network");
        ipnetFill(it);
    }
    it.put("actual-interface", it.get("interface"));
    r.rebuildRoutes();
}

// Draws a MAC only when none was given, so a caller such as defconfNetwork can choose its own.
// PPPoE and wg interfaces are left without one.
Err interfaceAdd(Router& r, const Menu&, Item& it) {
    const std::string type = it.get("type");
    if (it.get("mac-address").empty() && type != "pppoe-in" && type != "pppoe-out" && type != "wg")
        it["mac-address"] = r.nextMAC();
    if (type == "vlan") {
        it["l2mtu"] = "1576";
    } else if (type == "bridge") {
        it["l2mtu"] = "65535";
        it["max-l2mtu"] = "65535";
    }
    if (it.get("default-name").empty()) it.erase("default-name");
    return std::nullopt;
}

void interfaceAfterAdd(Router& r, Item& it) {
    if (it.get("type") == "ether") r.syncSimPorts();
}

// Logs only the moment a simulated interface goes from enabled to disabled; enabling it logs
// nothing here.
void interfaceAfterSet(Router& r, Item& it, const Item& old) {
    if (it.get("disabled") != old.get("disabled") && r.sim && it.B("disabled"))
        r.log("interface,info", "%s link down", it.get("name").c_str());
}

// Drops bridge port rows that name the interface in either role, as member or as bridge, so none
// is left pointing at something gone.
void interfaceAfterDel(Router& r, Item& it) {
    const std::string name = it.get("name");
    r.removeWhere(kBridgePort, [&](const Item& port) {
        return port.get("interface") == name || port.get("bridge") == name;
    });
}

// Checks the member first, then the bridge, and changes nothing until all checks have passed. A
// member that is not in /interface skips its own checks and the slave mark, but the bridge must
// exist and be of type bridge.
Err bridgePortAdd(Router& r, const Menu& m, Item& port) {
    const std::string& member = port.get("interface");
    ItemP iface = r.byName(kInterface, member);
    if (iface) {
        if (iface->get("type") == "bridge" && member == port.get("bridge"))
            return trap("failure: can not add bridge to itself");
        for (const auto& other : r.itemsOf(m))
            if (other->get("interface") == member)
                return trap("failure: device already added as bridge port");
    }
    ItemP bridge = r.byName(kInterface, port.get("bridge"));
    if (!bridge || bridge->get("type") != "bridge")
        return trap("input does not match any value of bridge");
    port["status"] = "in-bridge";
    port["role"] = "designated-port";
    // Straight into the interface: the port's own add reports the change.
    if (iface) (*iface)["slave"] = "true";
    return std::nullopt;
}

// Undoes the slave mark set by bridgePortAdd. The interface may already be gone, as when its own
// removal took the port row with it.
void bridgePortAfterDel(Router& r, Item& port) {
    if (ItemP iface = r.byName(kInterface, port.get("interface"))) (*iface)["slave"] = "false";
}

Err queueAdd(Router&, const Menu&, Item& q) {
    std::string target;
    const std::string& text = q.get("target");
    // The last entry ends at the text's size, which puts start one past it and stops the loop. An
    // empty text makes one pass and adds nothing.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = trimSpace(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;
        // A host address needs its full length: /32 for IPv4, /128 for IPv6.
        if (entry.find('/') == std::string::npos && isIP(entry))
            entry += entry.find(':') == std::string::npos ? "/32" : "/128";
        target += (target.empty() ? "" : ",") + entry;
    }
    q.put("target", target);
    // A single rate applies to both directions: 10M becomes 10M/10M.
    const std::string limit = q.get("max-limit");
    if (!limit.empty() && limit.find('/') == std::string::npos)
        q["max-limit"] = limit + "/" + limit;
    return std::nullopt;
}

}  // namespace

void ipnetFill(Item& it) {
    if (!it.get("network").empty()) return;
    const std::string& text = it.get("address");
    size_t slash = text.find('/');
    if (slash == std::string::npos) return;
    unsigned len = 0;
    const char* lenEnd = text.data() + text.size();
    auto [end, ec] = std::from_chars(text.data() + slash + 1, lenEnd, len);
    // The number must reach the end of the text, so "/24x" is refused, as is an empty length.
    if (ec != std::errc() || end != lenEnd) return;
    boost::system::error_code bad;
    ip::address addr = ip::make_address(text.substr(0, slash), bad);
    if (bad) return;
    if (addr.is_v4() && len <= 32)
        it["network"] = ip::network_v4(addr.to_v4(), len).network().to_string();
    else if (addr.is_v6() && len <= 128)
        it["network"] = ip::network_v6(addr.to_v6(), len).network().to_string();
}

void registerNetHooks() {
    // Routes are rebuilt after the row is in place or gone, not in the add hook, which can still
    // refuse the address. Set hooks also receive the old item, so they need functions of their
    // own.
    auto rebuild = [](Router& r, Item&) { r.rebuildRoutes(); };
    addHooks["/ip/address"] = addressAdd;
    afterAddHooks["/ip/address"] = rebuild;
    afterSetHooks["/ip/address"] = addressAfterSet;
    afterDelHooks["/ip/address"] = rebuild;
    afterAddHooks["/ip/route"] = rebuild;
    afterSetHooks["/ip/route"] = [](Router& r, Item&, const Item&) { r.rebuildRoutes(); };

    addHooks[kInterface] = interfaceAdd;
    afterAddHooks[kInterface] = interfaceAfterAdd;
    afterSetHooks[kInterface] = interfaceAfterSet;
    afterDelHooks[kInterface] = interfaceAfterDel;
    addHooks[kBridgePort] = bridgePortAdd;
    afterDelHooks[kBridgePort] = bridgePortAfterDel;

    addHooks["/queue/simple"] = queueAdd;
}

}  // namespace nelvar
