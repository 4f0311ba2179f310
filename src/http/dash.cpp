// The dashboard's data: for a session on the simulator from the router's tables and its
// simulation, for a session on a real router from its API.
#include <nlohmann/json.hpp>

#include "core/hooks.h"
#include "core/lab_view.h"
#include "core/models.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "http/web.h"
#include "proto/api_client.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

using ojson = nlohmann::ordered_json;
// Members collected in any order and written in key order, as the dashboard's records are.
using Sorted = std::map<std::string, ojson>;

// Builds the dashboard's record in one of two ways, chosen by Web::dash: from the router's own
// tables and simulation, or by calls to a real router's API. Both collect members in a Sorted map,
// which this function turns into an object that keeps the map's key order. The local way holds the
// router's lock from its first read to its return, so all parts show the same moment. The remote
// way makes one call after another, so its parts may differ slightly in time, and it fills in
// fixed values for some of what it does not ask for.
ojson sorted(Sorted m) {
    ojson o = ojson::object();
    for (auto& [k, v] : m) o[k] = std::move(v);
    return o;
}

ojson itemObject(const Item& it) {
    // Starting from an object rather than a default value makes an item without fields go out as
    // {} and not as null.
    ojson o = ojson::object();
    for (const auto& [k, v] : it) o[k] = v;
    return o;
}

// A list of records, or null when there are none.
ojson listOrNull(ojson list) { return list.empty() ? ojson(nullptr) : list; }

std::vector<ItemP> rows(Router& r, const std::string& path) {
    // An unknown path gives no rows, which the counts below then show as 0.
    const Menu* m = menuAt(path);
    return m ? r.itemsOf(*m) : std::vector<ItemP>{};
}

ojson localDash(Router& r) {
    Sorted d;
    // Held until the function returns, since the tables, the rates and the client state are all
    // read under it.
    std::lock_guard<std::mutex> l(r.mu);

    if (const Menu* m = menuAt("/system/resource")) {
        ItemP res = r.single("/system/resource");
        // The hook gets the item itself and must run before it is read, so that whatever it
        // refreshes is in the record.
        if (auto hook = getHooks.find(m->Path); hook != getHooks.end()) hook->second(r, *res);
        d["resource"] = itemObject(r.out(*m, *res));
    }

    ojson health = ojson::array();
    for (const ItemP& h : rows(r, "/system/health")) health.push_back(itemObject(*h));
    d["health"] = listOrNull(std::move(health));

    ojson ifaces = ojson::array();
    for (const ItemP& it : rows(r, "/interface")) {
        const std::string& name = it->get("name");
        // The rates are looked up by interface name, so they go with the name the interface has
        // now.
        const Rate& rate = r.sim->rates[name];
        Sorted o{{"name", name},
                 {"type", it->get("type")},
                 {"comment", it->get("comment")},
                 {"mac", it->get("mac-address")},
                 {"default", it->get("default-name")},
                 {"poe", it->get("poe-out")},
                 {"running", it->B("running")},
                 {"disabled", it->B("disabled")},
                 {"slave", it->B("slave")},
                 {"dynamic", it->B("dynamic")},
                 {"sfp", it->B("_sfp")},
                 {"rx", rate.RxBps},
                 {"tx", rate.TxBps}};
        // Only ethernet interfaces are looked up as ports. Where portOf finds none, the four cable
        // members are missing from the record instead of empty.
        if (it->get("type") == "ether") {
            if (ItemP port = r.sim->portOf(name)) {
                o["cable"] = port->B("cable");
                o["color"] = port->get("cable-color");
                o["speed"] = port->get("speed");
                o["portId"] = port->get(".id");
            }
        }
        ifaces.push_back(sorted(std::move(o)));
    }
    d["ifaces"] = listOrNull(std::move(ifaces));

    auto count = [&](const std::string& path) {
        return static_cast<int64_t>(rows(r, path).size());
    };
    int64_t bound = 0;
    // The lease count takes only bound leases, so rows with another status are not counted.
    for (const ItemP& lease : rows(r, "/ip/dhcp-server/lease"))
        if (lease->get("status") == "bound") bound++;
    // Every factory configuration holds the hotspot user "default-trial", which is no user
    // anybody made.
    d["counts"] = sorted({{"hotspot", count("/ip/hotspot/active")},
                          {"ppp", count("/ppp/active")},
                          {"leases", bound},
                          {"users", count("/ip/hotspot/user") - 1}});

    ojson clients = ojson::array();
    for (const ItemP& c : rows(r, "/sim/client")) {
        // The traffic figures come from the simulation's running state for this client; the other
        // members come from its table row.
        const clientRT& rt = r.sim->crt(*c);
        clients.push_back(sorted({{"id", c->get(".id")},
                                  {"name", c->get("name")},
                                  {"kind", c->get("kind")},
                                  {"address", c->get("address")},
                                  {"mac", c->get("mac-address")},
                                  {"iface", c->get("interface")},
                                  {"port", c->get("port")},
                                  {"status", c->get("status")},
                                  {"user", c->get("hotspot-user")},
                                  {"pppoe", c->get("pppoe-secret")},
                                  {"auto", c->get("_auto")},
                                  {"down", rt.down},
                                  {"up", rt.up}}));
    }
    // Goes out as [] when there are no clients, unlike the health and interface lists, which
    // become null.
    d["clients"] = std::move(clients);

    d["wan"] = r.sim->wanUp();
    // The rfind from position 0 is a test for the prefix "via "; with any other text, or without a
    // lab, the member is left out.
    if (r.lab && r.lab->via.rfind("via ", 0) == 0) d["upstream"] = r.lab->via;
    d["model"] = r.model.Key;
    d["panel"] = r.model.Panel;
    d["lanSplit"] = r.model.LanSplit;
    d["cpu"] = r.sim->cpu;
    return sorted(std::move(d));
}

bool isBound(const Item& lease) { return lease.get("status") == "bound"; }

double bits(const std::string& text) {
    double v = 0;
    // The API delivers numbers as text; text that does not parse, an empty one included, counts as
    // 0.
    return parseDecimal(text, v) ? v : 0;
}

ojson remoteDash(APIClient& api) {
    // A failed call gives an empty list, just as an empty table does, so one menu the router lacks
    // or refuses does not cost the rest of the dashboard.
    auto call = [&](const std::string& path, const Args* args = nullptr) {
        APIResult res = api.Exec(path, args);
        return res.ok() ? std::move(res.rows) : std::vector<Item>{};
    };
    Sorted d;
    std::vector<Item> resource = call("/system/resource/print");
    // The resource menu holds a single record, so the first row is all of it; without one the
    // member is left out.
    if (!resource.empty()) d["resource"] = itemObject(resource.front());

    ojson health = ojson::array();
    for (const Item& h : call("/system/health/print")) health.push_back(itemObject(h));
    d["health"] = listOrNull(std::move(health));

    // The router returns just the fields named here; a field read from ifs below must be in this
    // list too, or it comes back empty.
    Args ifArgs{{".proplist", "name,type,running,disabled,mac-address,default-name,slave,comment"}};
    std::vector<Item> ifs = call("/interface/print", &ifArgs);
    std::string watched;
    for (const Item& it : ifs) {
        // Traffic is asked for physical ethernet and wlan interfaces alone; others get no rx and
        // tx.
        if (it.get("type") != "ether" && it.get("type") != "wlan") continue;
        // The comma goes in before every name but the first, giving one list such as
        // "ether1,ether2" for a single call.
        if (!watched.empty()) watched += ",";
        watched += it.get("name");
    }
    std::map<std::string, Item> traffic;
    // With no interface to watch, the call is skipped, as it would have nothing to name.
    if (!watched.empty()) {
        // With "once" the router sends one reading and ends the command; without it the readings
        // would keep coming.
        Args mon{{"once", ""}, {"interface", watched}};
        // Keyed by name, so the rows need not come back in the order of the interfaces.
        for (Item& row : call("/interface/monitor-traffic", &mon)) traffic[row.get("name")] = row;
    }
    ojson ifaces = ojson::array();
    for (const Item& it : ifs) {
        // The cable state is taken from "running", while colour and speed are fixed values and not
        // readings from the router.
        Sorted o{{"name", it.get("name")},
                 {"type", it.get("type")},
                 {"mac", it.get("mac-address")},
                 {"default", it.get("default-name")},
                 {"running", it.B("running")},
                 {"disabled", it.B("disabled")},
                 {"cable", it.B("running")},
                 {"color", "blue"},
                 {"speed", "1G"}};
        // An interface without a reading gets no rx and tx members at all, which sets it apart
        // from one whose traffic is 0.
        if (auto t = traffic.find(it.get("name")); t != traffic.end()) {
            o["rx"] = bits(t->second.get("rx-bits-per-second"));
            o["tx"] = bits(t->second.get("tx-bits-per-second"));
        }
        ifaces.push_back(sorted(std::move(o)));
    }
    d["ifaces"] = listOrNull(std::move(ifaces));

    std::vector<Item> hotspot = call("/ip/hotspot/active/print");
    std::vector<Item> ppp = call("/ppp/active/print");
    std::vector<Item> leases = call("/ip/dhcp-server/lease/print");
    // Sizes of the lists fetched above, which also serve the client list below; there is no
    // "users" member here, as the local record has.
    d["counts"] = sorted({{"hotspot", static_cast<int64_t>(hotspot.size())},
                          {"ppp", static_cast<int64_t>(ppp.size())},
                          {"leases", static_cast<int64_t>(leases.size())}});

    ojson clients = ojson::array();
    for (const Item& lease : leases) {
        // Leases that are not bound are passed over, so they do not show as connected clients.
        if (!isBound(lease)) continue;
        const std::string& mac = lease.get("mac-address");
        // A device that gave no host name is shown by its MAC address. The kind is only a default,
        // which a hotspot login below changes.
        Sorted c{{"name", lease.get("host-name").empty() ? mac : lease.get("host-name")},
                 {"kind", "laptop"},
                 {"address", lease.get("address")},
                 {"mac", mac},
                 {"iface", lease.get("server")},
                 {"status", "connected"}};
        for (const Item& h : hotspot) {
            // The two tables are joined by MAC address without regard to case, so "AA" and "aa"
            // match. If several logins have the same address, the last one gives the user.
            if (!equalFoldASCII(h.get("mac-address"), mac)) continue;
            c["user"] = h.get("user");
            c["kind"] = "phone";
        }
        clients.push_back(sorted(std::move(c)));
    }
    // PPP sessions are added after the leases, with the caller id as MAC address and the session's
    // name as both "name" and "pppoe".
    for (const Item& p : ppp)
        clients.push_back(sorted({{"name", p.get("name")},
                                  {"kind", "cpe"},
                                  {"address", p.get("address")},
                                  {"mac", p.get("caller-id")},
                                  {"iface", "pppoe"},
                                  {"status", "connected"},
                                  {"pppoe", p.get("name")}}));
    d["clients"] = std::move(clients);
    d["model"] = "";
    // A fixed plain panel with no port groups, since the model is left empty here.
    d["panel"] = ojson{{"groups", nullptr}, {"rows", 1}, {"look", "metal"}};
    return sorted(std::move(d));
}

}  // namespace

nlohmann::ordered_json Web::dash(const guiSession& s) {
    // A set remote pointer selects the API; the router's own tables and lock are then not touched.
    return s.remote ? remoteDash(*s.remote) : localDash(r);
}

}  // namespace nelvar
