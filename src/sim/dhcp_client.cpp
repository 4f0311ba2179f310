// The router's own DHCP clients, served by the simulation from the PC's network (or the lab's
// lease), and the public address of /ip/cloud.
#include "core/lab_view.h"
#include "core/router.h"
#include "core/values.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// Moves each row of /ip/dhcp-client between "searching..." and "bound", depending on whether its
// interface runs and an address can be had from the PC's network or the lab's lease. Binding adds
// the address and, unless refused, the default route, both tagged with the client's id in _dhcpc;
// losing the binding removes them by that same tag. The /ip/cloud row is refreshed at the end of
// every pass from the wan argument alone, whatever state the clients are in.
constexpr int64_t kBindingSeconds = 86400;

// Matches on the _dhcpc tag, so addresses and routes set by hand or owned by another client stay.
void dropBinding(Router& r, const std::string& id) {
    auto owned = [&](const Item& it) { return it.get("_dhcpc") == id; };
    r.removeWhere("/ip/address", owned);
    r.removeWhere("/ip/route", owned);
}

}  // namespace

void Sim::updateDHCPClient(bool wan) {
    Router& R = *r;
    const std::optional<hostAddr> pc = hostNet();
    const std::string pcAddr = hostText(pc);
    const std::string pcGateway = hostGateway(pc);

    for (const ItemP& cp : simrows::list(R, "/ip/dhcp-client")) {
        Item& c = *cp;
        const std::string id = c.get(".id");
        const std::string iface = c.get("interface");
        ItemP ifRow = R.byName("/interface", iface);
        const bool ifUp = ifRow && ifRow->B("running");
        const labLease* lease = nullptr;
        if (R.lab)
            if (auto l = R.lab->dhcp.find(iface); l != R.lab->dhcp.end()) lease = &l->second;

        bool may = !c.B("disabled") && ifUp && wan;
        std::string address = pcAddr, gateway = pcGateway, dns = pcGateway;
        if (lease) {
            // A lease replaces the wan test: a lab client can bind while wan is false, provided
            // the lease has an address and its mode is not "none".
            may = !c.B("disabled") && ifUp && lease->Mode != "none" && !lease->Addr.empty();
            address = lease->Addr;
            gateway = lease->GW;
            dns = lease->DNS.empty() ? lease->GW : lease->DNS;
        }

        if (!may) {
            // Only the change from bound is logged, so a client that keeps searching does not
            // write a line each pass. The address is read here before it is erased below.
            if (c.get("status") == "bound")
                R.log("dhcp,info", "dhcp-client on %s lost IP address %s", iface, c.get("address"));
            c["status"] = "searching...";
            c.erase("address");
            c.erase("gateway");
            dropBinding(R, id);
            continue;
        }

        // Runs on a first binding or a changed address. The old rows go first, or the previous
        // address and route would remain beside the new ones.
        if (c.get("status") != "bound" || c.get("address") != address) {
            dropBinding(R, id);
            c["status"] = "bound";
            c["address"] = address;
            c.put("gateway", gateway);
            c.put("dhcp-server", gateway);
            c.put("primary-dns", dns);
            c["secondary-dns"] = "8.8.8.8";
            c["_exp"] = std::to_string(simrows::unixNow() + kBindingSeconds);
            simrows::add(
                R, "/ip/address",
                {{"dynamic", "true"}, {"address", address}, {"interface", iface}, {"_dhcpc", id}});
            // Anything but "no" adds the route, an empty value included, while use-peer-dns below
            // must be exactly "true".
            if (c.get("add-default-route") != "no")
                simrows::add(R, "/ip/route",
                             {{"dst-address", "0.0.0.0/0"},
                              {"dynamic", "true"},
                              {"dhcp", "true"},
                              {"static", "false"},
                              {"active", "true"},
                              {"gateway", gateway},
                              {"distance", c.get("default-route-distance")},
                              {"_dhcpc", id}});
            if (c.get("use-peer-dns") == "true") R.single("/ip/dns")->put("dynamic-servers", dns);
            R.log("dhcp,info", "dhcp-client on %s got IP address %s", iface, address);
            R.rebuildRoutes();
        }
        int64_t exp = 0;
        if (!parseInt(c.get("_exp"), exp)) exp = 0;
        c["expires-after"] = fmtDur((exp - simrows::unixNow()) * 1000000000);
    }

    ItemP cloud = R.single("/ip/cloud");
    // The last octet stays within 10 to 209 and is the same each time for one router: a MAC byte
    // of 255 gives 255 % 200 + 10 = 65.
    if (wan) {
        (*cloud)["status"] = "updated";
        (*cloud)["public-address"] = "41.223.212." + std::to_string(R.baseMAC[5] % 200 + 10);
    } else {
        (*cloud)["status"] = "unknown";
        cloud->erase("public-address");
    }
}

}  // namespace nelvar
