// The link layer: which interfaces run, from disabled flags, cables, bridges, parents and
// the uplink; and where a new client plugs in.
#include <unordered_map>

#include "core/clock.h"
#include "core/lab_view.h"
#include "core/router.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// Works out which interfaces run and where clients attach. updateLinks goes from the bottom up:
// physical ports, then bridges from their members, then the bridge port rows, then vlan, eoip and
// pppoe-out from their parents and the uplink. Each stage reads flags the stages before it have
// written, so their order matters. A physical port that goes down also takes its clients with it
// through linkLost. pickPort and pickWireless choose a random running member of a bridge, while
// logical goes the other way, from a port to its bridge.
const char* flag(bool v) { return v ? "true" : "false"; }

bool physical(const std::string& type) {
    return type == "ether" || type == "wlan" || type == "wifi";
}

}  // namespace

ItemP Sim::portOf(const std::string& iface) {
    for (const ItemP& p : simrows::list(*r, "/sim/port"))
        if (p->get("interface") == iface) return p;
    return nullptr;
}

// An interface without a /sim/port row counts as plugged in, so only an existing row can hold it
// down.
bool Sim::cablePlugged(const std::string& iface) {
    ItemP p = portOf(iface);
    return !p || p->B("cable");
}

// Here a missing row means no, the reverse of cablePlugged. pickPort uses it to keep clients off
// ports cabled in the lab.
bool Sim::labCabled(const std::string& iface) {
    ItemP p = portOf(iface);
    return p && p->get("_labcable") == "1";
}

// Lets the router ask for a link pass; without a simulation attached it does nothing.
void Router::updateSimLinks() {
    if (sim) sim->updateLinks();
}

void Sim::updateLinks() {
    Router& R = *r;
    auto ifaces = R.T.find("/interface");
    if (ifaces == R.T.end()) return;
    // Copied: a client that loses its link may take dynamic interfaces with it.
    const std::vector<ItemP> rows = ifaces->second.Items;
    // The map shares its rows with the table, so a running flag written below is seen at once by
    // runs and parentUp.
    std::unordered_map<std::string, ItemP> byName;
    for (const ItemP& it : rows) byName[it->get("name")] = it;
    std::vector<ItemP> ports;
    if (auto t = R.T.find("/interface/bridge/port"); t != R.T.end()) ports = t->second.Items;
    auto runs = [&](const std::string& name) {
        auto m = byName.find(name);
        return m != byName.end() && m->second->B("running");
    };

    for (const ItemP& it : rows) {
        const std::string& type = it->get("type");
        if (!physical(type)) continue;
        // Only ether needs a cable; wlan and wifi run whenever they are enabled.
        bool up = !it->B("disabled") && (type != "ether" || cablePlugged(it->get("name")));
        bool was = it->B("running");
        (*it)["running"] = flag(up);
        // Stamps, the link-downs count, log lines and linkLost belong to a change of state;
        // without this exit they would repeat on every pass.
        if (up == was) continue;
        const std::string name = it->get("name");
        const std::string stamp = fmtStamp(R.now());
        if (up) {
            (*it)["last-link-up-time"] = stamp;
            // The first step of a boot brings the cabled ports up without a word.
            if (type == "ether" && tick > 1) {
                ItemP port = portOf(name);
                std::string speed = port ? port->get("speed") + "bps" : "1Gbps";
                R.log("interface,info", "%s link up (speed %s, full duplex)", name, speed);
            }
        } else {
            (*it)["last-link-down-time"] = stamp;
            addInt(*it, "link-downs", 1);
            // Disabling a port has written this line already, through the interface's hook.
            if (type == "ether" && !it->B("disabled"))
                R.log("interface,info", "%s link down", name);
            linkLost(name);
        }
    }

    std::unordered_map<std::string, bool> bridgeUp;
    // One enabled port on a running interface is enough to bring its bridge up. A bridge with no
    // such port is down even when enabled.
    for (const ItemP& p : ports)
        if (!p->B("disabled") && runs(p->get("interface"))) bridgeUp[p->get("bridge")] = true;
    for (const ItemP& it : rows)
        if (it->get("type") == "bridge")
            (*it)["running"] = flag(!it->B("disabled") && bridgeUp.count(it->get("name")));

    for (const ItemP& p : ports) {
        bool inactive = !runs(p->get("interface")) || p->B("disabled");
        (*p)["inactive"] = flag(inactive);
        (*p)["status"] = inactive ? "inactive" : "in-bridge";
        (*p)["role"] = inactive ? "disabled-port" : "designated-port";
    }

    // A parent that is missing counts as running; one later in the table is seen as the
    // previous pass left it.
    auto parentUp = [&](const Item& it) {
        auto m = byName.find(it.get("interface"));
        return m == byName.end() || m->second->B("running");
    };
    // WireGuard rows are left alone: their running flag says whether the UDP port is open,
    // which only the WireGuard task knows.
    for (const ItemP& it : rows) {
        // A vlan follows its parent alone and eoip the uplink alone. pppoe-out needs both and a
        // user name as well.
        const std::string& type = it->get("type");
        const bool on = !it->B("disabled");
        if (type == "vlan")
            (*it)["running"] = flag(on && parentUp(*it));
        else if (type == "eoip")
            (*it)["running"] = flag(on && wanUp());
        else if (type == "pppoe-out")
            (*it)["running"] = flag(on && parentUp(*it) && !it->get("user").empty() && wanUp());
    }
}

bool Sim::physWanUp() {
    if (r->single("/sim/settings")->get("wan-online") != "true") return false;
    // The uplink is ether1 by name; only if no interface has that name does the first ethernet row
    // stand in. With neither, the uplink is down.
    ItemP wan = r->byName("/interface", "ether1");
    if (!wan) {
        auto ether = simrows::list(*r, "/interface/ethernet");
        if (!ether.empty()) wan = ether.front();
    }
    return wan && wan->B("running");
}

// In a lab its online flag decides alone, and the port and the wan-online setting are not looked
// at.
bool Sim::wanUp() { return r->lab ? r->lab->online : physWanUp(); }

// Disconnects the clients on this port. The status is written after clientDisconnect, so that
// "link-down" is the value that remains.
void Sim::linkLost(const std::string& iface) {
    for (const ItemP& c : simrows::list(*r, "/sim/client")) {
        if (c->get("port") != iface || c->get("status") == "disconnected") continue;
        clientDisconnect(c, "link down");
        (*c)["status"] = "link-down";
    }
}

// Gives the bridge an interface belongs to, or the interface itself when it is in none. A disabled
// port row does not count as membership.
std::string Sim::logical(const std::string& iface) {
    for (const ItemP& p : simrows::list(*r, "/interface/bridge/port"))
        if (p->get("interface") == iface && !p->B("disabled")) return p->get("bridge");
    return iface;
}

// Takes a bridge or a plain interface. Running members not cabled in the lab are preferred;
// failing those, the interface itself is used if it runs, but never a bridge. An empty string
// means there is nowhere to plug in.
std::string Sim::pickPort(const std::string& name) {
    std::vector<std::string> candidates;
    for (const ItemP& p : simrows::list(*r, "/interface/bridge/port")) {
        if (p->get("bridge") != name || p->B("disabled")) continue;
        const std::string& member = p->get("interface");
        ItemP m = r->byName("/interface", member);
        if (m && m->B("running") && !labCabled(member)) candidates.push_back(member);
    }
    if (!candidates.empty())
        return candidates[static_cast<size_t>(below(static_cast<int>(candidates.size())))];
    ItemP self = r->byName("/interface", name);
    if (self && self->B("running") && self->get("type") != "bridge" && !labCabled(name))
        return name;
    return "";
}

// Unlike pickPort, this has no fallback to the name itself: a bridge without a running wireless
// member gives an empty string.
std::string Sim::pickWireless(const std::string& bridge) {
    std::vector<std::string> candidates;
    for (const ItemP& p : simrows::list(*r, "/interface/bridge/port")) {
        if (p->get("bridge") != bridge || p->B("disabled")) continue;
        ItemP m = r->byName("/interface", p->get("interface"));
        if (!m || !m->B("running")) continue;
        const std::string& type = m->get("type");
        if (type == "wlan" || type == "wifi") candidates.push_back(m->get("name"));
    }
    if (candidates.empty()) return "";
    return candidates[static_cast<size_t>(below(static_cast<int>(candidates.size())))];
}

}  // namespace nelvar
