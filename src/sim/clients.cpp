// Simulated clients: new devices, bringing them online on a port with a lease, and taking
// them offline with every row their connection made.
#include <cctype>
#include <cstdio>

#include "core/router.h"
#include "core/values.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// An unknown kind gets the "phone" list, so each table passed in must have that key, or at()
// throws. The result refers into the table itself, which is why both callers keep theirs static.
const std::vector<std::string>& byKind(const std::map<std::string, std::vector<std::string>>& t,
                                       const std::string& kind) {
    auto it = t.find(kind);
    return it == t.end() ? t.at("phone") : it->second;
}

const std::vector<std::string>& macPrefixes(const std::string& kind) {
    static const std::map<std::string, std::vector<std::string>> prefixes = {
        {"phone", {"F4:F5:24", "A4:50:46", "DC:2C:6E", "70:3A:51", "C8:94:02", "B4:CB:57"}},
        {"laptop", {"3C:A0:67", "8C:85:90", "F0:18:98", "54:E1:AD"}},
        {"desktop", {"00:1E:68", "D4:BE:D9"}},
        {"tablet", {"08:C5:E1", "60:F8:1D"}},
        {"tv", {"64:1C:AE", "B8:BC:5B"}},
        {"iot", {"24:0F:9B", "84:F3:EB"}},
        {"cpe", {"48:A9:8A", "DC:2C:6E", "64:D1:54", "CC:2D:E0"}},
    };
    return byKind(prefixes, kind);
}

const std::vector<std::string>& clientNames(const std::string& kind) {
    static const std::map<std::string, std::vector<std::string>> names = {
        {"phone",
         {"Galaxy-A14", "iPhone", "Redmi-Note-12", "TECNO-SPARK-10", "Infinix-HOT-30", "itel-A70",
          "Pixel-7", "OPPO-A57", "HUAWEI-Y9", "Galaxy-S23", "vivo-Y21", "Nokia-G21"}},
        {"laptop",
         {"DESKTOP-7QF2KLM", "LAPTOP-HP-ELITE", "MacBook-Air", "ThinkPad-T480", "DELL-LATITUDE",
          "LENOVO-IDEAPAD"}},
        {"desktop", {"OFFICE-PC1", "RECEPTION-PC", "ACCOUNTS-PC", "CASHIER-01"}},
        {"tablet", {"Galaxy-Tab-A8", "iPad", "Lenovo-Tab-M10"}},
        {"tv", {"Samsung-SmartTV", "LG-webOS-TV", "Android-TV-Box", "Hisense-TV"}},
        {"iot", {"HIKVISION-CAM", "ESP32-Sensor", "Tuya-Plug", "Printer-EPSON"}},
        {"cpe", {"CPE-Router"}},
    };
    return byKind(names, kind);
}

// Carried around, so they may pick a radio instead of a socket.
bool portable(const std::string& kind) {
    return kind == "phone" || kind == "tablet" || kind == "laptop";
}

// Whole seconds of a lease; a lease time that is missing, unreadable or zero is ten minutes.
int64_t leaseSeconds(const Item& server) {
    int64_t ns = 0;
    // The division drops fractions: 500ms comes out as 0 and so gives 600, while 90 seconds gives
    // 90. Negative times take the ten minutes too.
    if (!parseDur(server.get("lease-time"), ns) || ns / 1000000000 <= 0) return 600;
    return ns / 1000000000;
}

// Removes the rows a client's connection made in one store.
void dropOwned(Router& r, const char* store, const std::string& id) {
    // Rows are matched by the _client tag that clientConnect writes, not by MAC or address. A new
    // kind of connection row needs that tag, and its store in the list in clientDisconnect, to be
    // cleaned up.
    r.removeWhere(store, [&](const Item& it) { return it.get("_client") == id; });
}

}  // namespace

// Joins a three-byte prefix drawn from the kind's list with three random bytes, each as two
// upper-case hex digits. The text is 17 characters, well within the buffer.
std::string Sim::randMAC(const std::string& kind) {
    const auto& list = macPrefixes(kind);
    const std::string& prefix = list[static_cast<size_t>(below(static_cast<int>(list.size())))];
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s:%02X:%02X:%02X", prefix.c_str(), below(256), below(256),
                  below(256));
    return buf;
}

// Only adds the row, as disconnected; port, lease and connection rows come with clientConnect, and
// the runtime state when crt is first asked for it. The name is drawn from a short list and is not
// compared with existing rows here.
ItemP Sim::newClient(const std::string& kind, const std::string& iface,
                     const std::string& creator) {
    const auto& names = clientNames(kind);
    std::string name = names[static_cast<size_t>(below(static_cast<int>(names.size())))];
    if (portable(kind)) {
        char num[8];
        // A draw of 7 gives "-07". Draws stay below 100, so the suffix is three characters and
        // fits the buffer.
        std::snprintf(num, sizeof num, "-%02d", below(100));
        name += num;
    }
    return simrows::add(*r, "/sim/client",
                        {{"dynamic", "true"},
                         {"status", "disconnected"},
                         {"name", name},
                         {"kind", kind},
                         {"mac-address", randMAC(kind)},
                         {"interface", iface},
                         {"_auto", creator}});
}

// Runtime state is made on first use, keyed by the row's .id, with a random life of 600 to 2399.
// The reference points into rt, so it must not be kept past removeClient or a clearing of the
// runtime state.
clientRT& Sim::crt(const Item& client) {
    const std::string& id = client.get(".id");
    auto it = rt.find(id);
    if (it != rt.end()) return it->second;
    clientRT fresh;
    fresh.phase = "browsing";
    fresh.phaseLeft = 5;
    fresh.life = 600 + below(1800);
    return rt.emplace(id, fresh).first->second;
}

// Takes the first enabled server in table order and gives null when there is none. The interface
// is compared exactly, so callers pass the resolved name, as clientConnect does.
ItemP Sim::dhcpServerFor(const std::string& iface) {
    for (const ItemP& s : simrows::list(*r, "/ip/dhcp-server"))
        if (s->get("interface") == iface && !s->B("disabled")) return s;
    return nullptr;
}

ItemP Sim::hotspotFor(const std::string& iface) {
    for (const ItemP& s : simrows::list(*r, "/ip/hotspot"))
        if (s->get("interface") == iface && !s->B("disabled")) return s;
    return nullptr;
}

// Letter case is ignored, so "f4:f5:24:00:00:01" finds a row stored in upper case. The first match
// wins, and null means no client has the address.
ItemP Sim::clientByMAC(const std::string& mac) {
    for (const ItemP& c : simrows::list(*r, "/sim/client"))
        if (equalFoldASCII(c->get("mac-address"), mac)) return c;
    return nullptr;
}

// Works in stages: interface, port, address, connection rows, hotspot. A stage that fails returns
// a trap and leaves its reason in status, such as link-down, no-dhcp or no-address. A client that
// is already connected returns at once without error, which keeps a repeated call from adding a
// second set of rows.
Err Sim::clientConnect(const ItemP& cp) {
    Router& R = *r;
    Item& c = *cp;
    if (c.B("disabled")) return trap("client is disabled");
    if (c.get("status") == "connected") return std::nullopt;

    // The stored interface takes precedence over the port. The resolved name is written back
    // because the DHCP server, ARP row, bridge host and hotspot below are all tied to this one
    // name.
    const std::string iface =
        logical(c.get("interface").empty() ? c.get("port") : c.get("interface"));
    c.put("interface", iface);
    const std::string& kind = c.get("kind");
    // A port that still belongs to the interface is kept, so a reconnecting client returns to the
    // same place. Otherwise a new one is picked, and portable kinds then try for a radio in seven
    // draws out of ten; if no radio is found, the port picked first stands.
    if (c.get("port").empty() || logical(c.get("port")) != iface) {
        c.put("port", pickPort(iface));
        if (portable(kind) && below(10) < 7) {
            std::string radio = pickWireless(iface);
            if (!radio.empty()) c.put("port", radio);
        }
    }
    const std::string port = c.get("port");
    ItemP portRow = port.empty() ? nullptr : R.byName("/interface", port);
    // Covers three cases at once: no port was found, the port has no interface row, or its link is
    // down. No address has been taken yet, so nothing needs undoing.
    if (!portRow || !portRow->B("running")) {
        c["status"] = "link-down";
        return trap("no running port on %s (plug a cable in first)", iface.c_str());
    }
    // A cpe stops here without a lease or any connection rows. It is left as "connecting" with a
    // wait of 1 to 4, and the caller sees success although the client is not online yet.
    if (kind == "cpe") {
        c["status"] = "connecting";
        crt(c).wait = 1 + below(4);
        return std::nullopt;
    }

    const std::string mac = c.get("mac-address");
    // A client with a _static-ip skips the whole DHCP part: it needs no server, gets no lease row
    // and takes nothing from a pool.
    std::string address = c.get("_static-ip");
    if (address.empty()) {
        ItemP server = dhcpServerFor(iface);
        if (!server) {
            c["status"] = "no-dhcp";
            return trap("no DHCP server on %s", iface.c_str());
        }
        const std::string srvName = server->get("name");
        ItemP lease;
        for (const ItemP& l : simrows::list(R, "/ip/dhcp-server/lease"))
            if (equalFoldASCII(l->get("mac-address"), mac)) lease = l;
        // Tested before allocIP, so a refused device takes no address and this path has nothing to
        // give back.
        if (lease && lease->B("disabled")) {
            c["status"] = "blocked";
            return trap("lease disabled");
        }
        if (!lease) {
            const std::string pool = server->get("address-pool");
            // From here on the address counts as taken. Any new failure path added after this call
            // must release it with freeIP, as the one below does; an empty string means that
            // nothing was allocated.
            std::string ip = allocIP(pool, srvName, mac);
            if (ip.empty()) {
                c["status"] = "no-address";
                R.log("dhcp,warning", "%s failed to give out IP address: pool <%s> is empty",
                      srvName, pool);
                return trap("dhcp pool exhausted");
            }
            auto added = R.addItem(*menuAt("/ip/dhcp-server/lease"),
                                   {{"dynamic", "true"},
                                    {"status", "bound"},
                                    {"address", ip},
                                    {"mac-address", mac},
                                    {"server", srvName}},
                                   true);
            if (added.err) {
                // The address was never handed out after all.
                freeIP(ip);
                c["status"] = "no-address";
                return trap("dhcp: %s", added.err->Msg.c_str());
            }
            lease = added.item;
        }
        address = lease->get("address");
        // The client id is "1:" and the MAC in lower case, so F4:F5:24:0A:1B:2C becomes
        // 1:f4:f5:24:0a:1b:2c.
        const std::string clientID = "1:" + lowerASCII(mac);
        // Runs for new and existing leases alike. A static lease that clientDisconnect left as
        // "waiting" therefore becomes bound again, with its active fields filled in anew.
        Item& l = *lease;
        l["status"] = "bound";
        l.put("host-name", c.get("name"));
        l.put("active-address", address);
        l.put("active-mac-address", mac);
        l["active-client-id"] = clientID;
        l["client-id"] = clientID;
        l["active-server"] = srvName;
        l["last-seen"] = "0s";
        // An absolute time in Unix seconds, from which leaseAgeing works out the remaining time.
        // With the clock at 1000 and a ten-minute lease it holds 1600.
        l["_exp"] = std::to_string(simrows::unixNow() + leaseSeconds(*server));
        R.log("dhcp,info", "%s assigned %s for %s %s", srvName, address, mac, c.get("name"));
    }

    c.put("address", address);
    c["status"] = "connected";
    // The state may survive from an earlier connection, so the login flag and the wait, now 2 to
    // 7, are set afresh. Its other fields carry on as they were.
    clientRT& state = crt(c);
    state.triedAuth = false;
    state.wait = 2 + below(6);

    const std::string& id = c.get(".id");
    simrows::add(R, "/ip/arp",
                 {{"dynamic", "true"},
                  {"DHCP", "true"},
                  {"complete", "true"},
                  {"status", "reachable"},
                  {"address", address},
                  {"mac-address", mac},
                  {"interface", iface},
                  {"_client", id}});
    // Here on-interface is the port the client hangs on, while bridge is the resolved interface
    // that the ARP row also names.
    simrows::add(R, "/interface/bridge/host",
                 {{"age", "0s"},
                  {"dynamic", "true"},
                  {"mac-address", mac},
                  {"on-interface", port},
                  {"bridge", iface},
                  {"_client", id}});
    const std::string& portType = portRow->get("type");
    const std::string started = std::to_string(simrows::unixNow());
    // Only radios get a registration row; a client on any other port type has just the ARP and
    // bridge host rows. The start time in _t0 is what registrationCounters measures the uptime
    // from.
    if (portType == "wifi") {
        simrows::add(R, "/interface/wifi/registration-table",
                     {{"uptime", "0s"},
                      {"last-activity", "10ms"},
                      {"auth-type", "wpa2-psk"},
                      {"tx-rate", "573.5Mbps-80MHz/2S/HE-MCS5"},
                      {"rx-rate", "432.3Mbps-80MHz/2S/HE-MCS4"},
                      {"packets", "0,0"},
                      {"bytes", "0,0"},
                      {"authorized", "true"},
                      {"interface", port},
                      {"ssid", portRow->get("configuration.ssid")},
                      {"mac-address", mac},
                      {"signal", std::to_string(-38 - below(40))},
                      {"band", portRow->get("channel.band")},
                      {"_client", id},
                      {"_t0", started}});
    } else if (portType == "wlan") {
        // One draw sets both signal and noise margin, so that they agree: d = 10 gives -48dBm and
        // 47dB, d = 39 gives -77dBm and 18dB. The two always lie 95 apart.
        int d = below(40);
        char strength[32], noise[16], ccq[16];
        std::snprintf(strength, sizeof strength, "%ddBm@HT20-7", -38 - d);
        std::snprintf(noise, sizeof noise, "%ddB", 57 - d);
        std::snprintf(ccq, sizeof ccq, "%d%%", 60 + below(39));
        simrows::add(R, "/interface/wireless/registration-table",
                     {{"ap", "false"},
                      {"wds", "false"},
                      {"bridge", "false"},
                      {"rx-rate", "144.4Mbps-20MHz/2S/SGI"},
                      {"tx-rate", "130Mbps-20MHz/2S"},
                      {"uptime", "0s"},
                      {"last-activity", "10ms"},
                      {"authentication-type", "wpa2-psk"},
                      {"encryption", "aes-ccm"},
                      {"packets", "0,0"},
                      {"bytes", "0,0"},
                      {"interface", port},
                      {"mac-address", mac},
                      {"radio-name", c.get("name")},
                      {"signal-strength", strength},
                      {"signal-to-noise", noise},
                      {"tx-ccq", ccq},
                      {"p-throughput", std::to_string(60000 + below(40000))},
                      {"_client", id},
                      {"_t0", started}});
    }

    if (ItemP hs = hotspotFor(iface)) {
        ItemP host = simrows::add(R, "/ip/hotspot/host",
                                  {{"uptime", "0s"},
                                   {"idle-time", "0s"},
                                   {"found-by", "DHCP-request"},
                                   {"DHCP", "true"},
                                   {"dynamic", "true"},
                                   {"authorized", "false"},
                                   {"bypassed", "false"},
                                   {"mac-address", mac},
                                   {"address", address},
                                   {"to-address", address},
                                   {"server", hs->get("name")},
                                   {"idle-timeout", hs->get("idle-timeout")},
                                   {"keepalive-timeout", hs->get("keepalive-timeout")},
                                   {"_client", id}});
        // A binding applies if either its MAC or its address matches. The loop does not stop at
        // the first match, so several bindings can each leave their mark, and types other than
        // these two change nothing.
        for (const ItemP& b : simrows::list(R, "/ip/hotspot/ip-binding")) {
            if (b->B("disabled")) continue;
            if (!equalFoldASCII(b->get("mac-address"), mac) && b->get("address") != address)
                continue;
            const std::string& type = b->get("type");
            if (type == "bypassed" && host) {
                (*host)["bypassed"] = "true";
                (*host)["authorized"] = "true";
            } else if (type == "blocked") {
                // Only the status changes; the rows made above stay. clientDisconnect does not
                // look at the status, so it still clears them away.
                c["status"] = "blocked";
            }
        }
        // A device that kept its cookie is let in again without a password; whether it
        // still may is the login's affair, and its refusal is no failure of the connect.
        std::vector<std::string> users;
        // The user names are copied out before the first login, so the logins walk this list and
        // not the cookie table. A name without a row in /ip/hotspot/user is passed over.
        for (const ItemP& k : simrows::list(R, "/ip/hotspot/cookie"))
            if (equalFoldASCII(k->get("mac-address"), mac)) users.push_back(k->get("user"));
        for (const std::string& name : users)
            if (ItemP u = R.byName("/ip/hotspot/user", name))
                hotspotLoginAuth(cp, u->get("name"), u->get("password"), "cookie", true);
    }
    return std::nullopt;
}

// Ends the sessions first, then removes the tagged rows, then releases the lease. Hotspot sessions
// are found by MAC and PPP sessions by the client's id. The given cause reaches the hotspot logout
// only; PPP sessions end with "peer-request".
void Sim::clientDisconnect(const ItemP& cp, const std::string& cause) {
    Router& R = *r;
    Item& c = *cp;
    const std::string id = c.get(".id");
    const std::string mac = c.get("mac-address");

    for (const ItemP& s : simrows::list(R, "/ip/hotspot/active"))
        if (equalFoldASCII(s->get("mac-address"), mac)) hotspotLogout(*s, cause);
    for (const ItemP& s : simrows::list(R, "/ppp/active"))
        if (s->get("_client") == id) pppDisconnect(*s, "peer-request");
    for (const char* store :
         {"/ip/hotspot/host", "/ip/arp", "/interface/bridge/host",
          "/interface/wireless/registration-table", "/interface/wifi/registration-table"})
        dropOwned(R, store, id);

    for (const ItemP& l : simrows::list(R, "/ip/dhcp-server/lease")) {
        if (!equalFoldASCII(l->get("mac-address"), mac)) continue;
        (*l)["status"] = "waiting";
        for (const char* k :
             {"active-address", "active-mac-address", "active-server", "active-client-id"})
            l->erase(k);
        // A dynamic lease disappears and its address returns to the pool, with the address copied
        // out before its row goes. A static lease keeps its row and address, and waits for the
        // device to return.
        if (l->B("dynamic")) {
            const std::string address = l->get("address");
            simrows::remove(R, "/ip/dhcp-server/lease", l);
            freeIP(address);
        }
        break;
    }

    // The interface and port stay on the row, so the next connect can reuse them.
    c["status"] = "disconnected";
    c.erase("address");
    c.erase("hotspot-user");
}

// The disconnect comes first because it needs the row's id and MAC. The state is erased after it,
// since any call to crt on the way would create the entry again.
void Sim::removeClient(const ItemP& client) {
    clientDisconnect(client, "lost dhcp lease");
    rt.erase(client->get(".id"));
    simrows::remove(*r, "/sim/client", client);
}

}  // namespace nelvar
