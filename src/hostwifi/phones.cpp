// The real devices on the PC's hotspot as simulated clients of the router: each gets a phone
// row that the simulation connects like any other client, and loses it when it leaves.
#include <algorithm>
#include <cctype>
#include <set>

#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "hostwifi/hostwifi.h"
#include "realrouter/arp.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

std::string upperASCII(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "AA:BB:CC:DD:EE:FF" (upper case already).
bool isMAC(const std::string& s) {
    // Six pairs of digits and five colons make 17 characters; the colons fall at 2, 5, 8, 11 and
    // 14, where i % 3 is 2.
    if (s.size() != 17) return false;
    for (size_t i = 0; i < s.size(); i++) {
        if (i % 3 == 2) {
            if (s[i] != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

std::string phoneName(const HostClient& c, const std::string& mac) {
    if (!c.Name.empty() && c.Name != "*") return c.Name;
    // Needs a MAC that passed isMAC, since substr throws on a text shorter than 9.
    // "AA:BB:CC:DD:EE:FF" leaves "DD:EE:FF" and gives "Phone-DDEEFF".
    std::string tail = mac.substr(9);
    tail.erase(std::remove(tail.begin(), tail.end(), ':'), tail.end());
    return "Phone-" + tail;
}

// The rows of the PC's hotspot, collected before any is removed so that each is handled
// once whatever its place in the table.
std::vector<ItemP> pcRows(Router& r) {
    std::vector<ItemP> out;
    for (const ItemP& c : simrows::list(r, "/sim/client"))
        if (c->B("pc-wifi")) out.push_back(c);
    return out;
}

}  // namespace

// Lets follow count a device as logged in although it has no hotspot user; a disabled binding does
// not count.
bool HostWifi::bypassed(const std::string& mac) {
    for (const ItemP& b : simrows::list(r, "/ip/hotspot/ip-binding"))
        if (equalFoldASCII(b->get("mac-address"), mac) && b->get("type") == "bypassed" &&
            !b->B("disabled"))
            return true;
    return false;
}

void HostWifi::follow(const wifiWant& want) {
    std::vector<HostClient> list;
    std::string err;
    // A failed listing changes nothing. Going on with an empty list would remove the row of every
    // phone still joined.
    if (!be->clients(list, err)) return;
    Time at = now();
    {
        std::lock_guard<std::mutex> l(r.mu);
        std::set<std::string> present;
        for (HostClient& c : list) {
            std::string mac = upperASCII(c.MAC);
            if (!isMAC(mac)) continue;
            c.MAC = mac;
            // Noted before anything below can skip the device, so that a missing simulation or a
            // row that could not be added never makes it look as if it had left.
            present.insert(mac);
            if (!r.sim) continue;
            ItemP row = r.sim->clientByMAC(mac);
            if (!row) {
                std::string name = uniqueClientName(r, phoneName(c, mac));
                row = simrows::add(r, "/sim/client",
                                   {{"name", name},
                                    {"kind", "phone"},
                                    {"mac-address", mac},
                                    {"interface", want.l3},
                                    {"port", want.iface},
                                    {"usage", "browsing"},
                                    {"dynamic", "true"},
                                    {"pc-wifi", "true"},
                                    {"_auto", "pc-wifi"},
                                    {"pc-address", c.IP}});
                // The device stays in the list without a simulated address, and the next pass
                // tries to add its row again.
                if (!row) continue;
                r.log("wireless,info", "%s (%s) joined %s on this PC", name, mac,
                      quoteText(want.ssid));
            }
            // Also runs for a row that already had this MAC: it takes on the current address and
            // the mark that pcRows looks for, so it is removed like the others when the device
            // leaves.
            row->put("pc-address", c.IP);
            row->put("pc-wifi", "true");
            // Tested on each pass, so a phone that the simulation has dropped is connected again
            // while it is still on the hotspot.
            if (row->get("status") != "connected") r.sim->clientConnect(row);
            c.Name = row->get("name");
            c.SimAddr = row->get("address");
            c.User = row->get("hotspot-user");
            c.LoggedIn = !c.User.empty() || bypassed(mac);
        }
        const Menu* m = menuAt("/sim/client");
        // Runs after the loop above, when present is complete; a marked row whose MAC is not in it
        // belongs to a device that has gone.
        for (const ItemP& row : pcRows(r)) {
            std::string mac = upperASCII(row->get("mac-address"));
            if (present.count(mac)) continue;
            if (r.sim) r.sim->clientDisconnect(row, "left the PC's Wi-Fi");
            std::string name = row->get("name");
            if (m) r.removeItem(*m, row, true);
            r.log("wireless,info", "%s (%s) left the PC's Wi-Fi", name, row->get("mac-address"));
        }
    }
    // Caps locks mu itself and the mutex is not recursive, so this must come before the block
    // below.
    HostWifiCaps c = Caps(false);
    std::vector<std::string> allowed;
    {
        std::lock_guard<std::mutex> l(mu);
        // Rebuilt on each pass, so that an address handed to another phone does not keep its
        // former MAC; entries added by MACForIP go too.
        ipByMAC.clear();
        macByIP.clear();
        for (HostClient& h : list) {
            if (!h.IP.empty()) {
                ipByMAC[h.MAC] = h.IP;
                macByIP[h.IP] = h.MAC;
            }
            // emplace leaves an existing entry alone, so the time counts from the first pass that
            // saw the MAC and not from this one.
            seen.emplace(h.MAC, at);
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(at - seen[h.MAC]);
            // Whole seconds turned into nanoseconds: 90.7 s is cut to 90 and passed as
            // 90000000000.
            h.Since = fmtDur(static_cast<int64_t>(secs.count()) * 1000000000);
        }
        std::stable_sort(list.begin(), list.end(),
                         [](const HostClient& a, const HostClient& b) { return a.Name < b.Name; });
        // Must read the list before it is moved into Clients.
        for (const HostClient& h : list)
            if (h.LoggedIn) allowed.push_back(h.MAC);
        Clients = std::move(list);
        Captive = want.captive && c.Captive;
    }
    // Called with mu released, because firewall calls Caps, which locks it.
    firewall(allowed, want.captive);
}

// Part of stopBroadcast. The router lock is dropped before mu is taken, and each row is
// disconnected while it is still in the table.
void HostWifi::clearClients() {
    {
        std::lock_guard<std::mutex> l(r.mu);
        const Menu* m = menuAt("/sim/client");
        for (const ItemP& row : pcRows(r)) {
            if (r.sim) r.sim->clientDisconnect(row, "the PC's Wi-Fi was switched off");
            if (m) r.removeItem(*m, row, true);
        }
    }
    std::lock_guard<std::mutex> l(mu);
    Clients.clear();
    ipByMAC.clear();
    macByIP.clear();
}

std::string HostWifi::MACForIP(const std::string& ip) {
    std::lock_guard<std::mutex> l(mu);
    if (auto it = macByIP.find(ip); it != macByIP.end()) return it->second;
    if (State != "on" || !inSubnet(ip)) return "";
    // Reached when the last pass did not list the address, such as a phone that joined since; the
    // answer is kept until the next pass rebuilds the map.
    ArpAnswer a = arpLookup(ip);
    if (!a.readable || a.mac.empty()) return "";
    macByIP[ip] = a.mac;
    return a.mac;
}

}  // namespace nelvar
