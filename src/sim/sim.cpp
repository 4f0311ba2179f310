#include "sim/sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "core/clock.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

namespace {

// The stored row of a store with this .id, or null.
ItemP rowByID(Router& r, const std::string& store, const std::string& id) {
    auto t = r.T.find(store);
    if (t == r.T.end() || id.empty()) return nullptr;
    for (const auto& it : t->second.Items)
        if (it->get(".id") == id) return it;
    return nullptr;
}

void removeRow(Router& r, const std::string& menuPath, const std::string& id) {
    const Menu* m = menuAt(menuPath);
    if (ItemP row = m ? rowByID(r, m->Store(), id) : nullptr) r.removeItem(*m, row, true);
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
    auto it = prefixes.find(kind);
    return it == prefixes.end() ? prefixes.at("phone") : it->second;
}

std::string dotted(uint32_t ip) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                  ip & 255);
    return buf;
}

}  // namespace

std::shared_ptr<Sim> newSim(Router& r) {
    auto s = std::make_shared<Sim>();
    s->r = &r;
    s->rnd.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    return s;
}

int Sim::below(int n) {
    if (n <= 1) return 0;
    return std::uniform_int_distribution<int>(0, n - 1)(rnd);
}

void Sim::step() {}

void Sim::updateLinks() {
    Router& R = *r;
    std::unordered_map<std::string, ItemP> byName;
    if (auto t = R.T.find("/interface"); t != R.T.end())
        for (const auto& it : t->second.Items) byName[it->get("name")] = it;
    auto ports = R.T.find("/interface/bridge/port");
    if (ports == R.T.end()) return;
    for (const auto& p : ports->second.Items) {
        auto m = byName.find(p->get("interface"));
        bool inactive = m == byName.end() || !m->second->B("running") || p->B("disabled");
        p->put("inactive", inactive ? "true" : "false");
        p->put("status", inactive ? "inactive" : "in-bridge");
        p->put("role", inactive ? "disabled-port" : "designated-port");
    }
}

std::string Sim::randMAC(const std::string& kind) {
    const auto& list = macPrefixes(kind);
    const std::string& prefix = list[static_cast<size_t>(below(static_cast<int>(list.size())))];
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s:%02X:%02X:%02X", prefix.c_str(), below(256), below(256),
                  below(256));
    return buf;
}

void Sim::hotspotLogout(const Item& session, const std::string& cause) {
    Router& R = *r;
    const Item s = session;  // the row itself goes away first
    const std::string& id = s.get(".id");
    removeRow(R, "/ip/hotspot/active", id);

    if (auto hosts = R.T.find("/ip/hotspot/host"); hosts != R.T.end())
        for (const auto& h : hosts->second.Items)
            if (equalFoldASCII(h->get("mac-address"), s.get("mac-address")) && !h->B("bypassed"))
                h->put("authorized", "false");

    if (ItemP client = rowByID(R, "/sim/client", s.get("_client"))) {
        client->erase("hotspot-user");
        if (cause == "admin reset" || cause == "user request")
            rt[s.get("_client")].triedAuth = true;
    }

    auto ownedBySession = [&](const Item& it) { return it.get("_hs") == id; };
    R.removeWhere("/queue/simple", ownedBySession);
    R.removeWhere("/ip/firewall/address-list", ownedBySession);

    R.log("hotspot,account,info,debug", "%s (%s): logged out: %s", s.get("user"), s.get("address"),
          cause);

    ItemP user = R.byName("/ip/hotspot/user", s.get("user"));
    const std::string profileName = user ? user->get("profile") : "";
    ItemP profile =
        profileName.empty() ? nullptr : R.byName("/ip/hotspot/user/profile", profileName);
    if (profile && !profile->get("on-logout").empty())
        pending.push_back({profile->get("on-logout"), "admin", "hotspot on-logout"});
}

void Sim::pppDisconnect(const Item& session, const std::string& cause) {
    Router& R = *r;
    const Item s = session;  // the row itself goes away first
    const std::string& id = s.get(".id");
    const std::string& name = s.get("name");
    const std::string iface = "<pppoe-" + name + ">";

    removeRow(R, "/ppp/active", id);
    auto ownedBySession = [&](const Item& it) { return it.get("_ppp") == id; };
    for (const char* store : {"/interface", "/ip/address", "/queue/simple"})
        R.removeWhere(store, ownedBySession);

    freeIP(s.get("address"));
    if (!s.get("_local").empty()) freeIP(s.get("_local"));

    if (ItemP secret = R.byName("/ppp/secret", name)) {
        secret->put("last-logged-out", fmtStamp(R.now()));
        secret->put("last-disconnect-reason", cause);
        R.markDirty();
    }

    int64_t ns = 0;
    if (!parseDur(s.get("uptime"), ns) || ns < 0) ns = 0;
    const int64_t second = 1000000000;
    R.log("pppoe,ppp,info", "%s: terminating... - %s", iface, cause);
    R.log("pppoe,ppp,info,account", "%s logged out, %s", name, fmtDur(ns / second * second));
    R.log("pppoe,ppp,info", "%s: disconnected", iface);

    if (ItemP client = rowByID(R, "/sim/client", s.get("_client"))) {
        client->put("status", "connecting");
        client->erase("address");
        rt[s.get("_client")].wait = 5 + below(10);
    }
}

void Sim::freeIP(const std::string& address) {
    if (address.empty()) return;
    r->removeWhere("/ip/pool/used", [&](const Item& it) { return it.get("address") == address; });
}

std::string hostAddr::String() const {
    if (!hasNet) return "192.168.1.100/24";
    int len = 0;
    uint32_t m = mask;
    while (m & 0x80000000u) {
        len++;
        m <<= 1;
    }
    if (m != 0) len = 0;  // not a single run of ones
    return dotted(ip) + "/" + std::to_string(len);
}

std::optional<hostAddr> hostNet() {
    static std::mutex mu;
    static std::optional<hostAddr> cached;
    static std::chrono::steady_clock::time_point when;
    std::lock_guard<std::mutex> lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (cached && now - when < std::chrono::seconds(30)) return cached;

    // The address of the interface that carries the default route is the one the PC uses
    // towards the outside; without a default route the first address will do.
    const auto addrs = hostIPv4();
    const std::string out = defaultRouteIface();
    const HostAddr4* pick = nullptr;
    for (const auto& a : addrs) {
        if (!pick) pick = &a;
        if (!out.empty() && a.iface == out) {
            pick = &a;
            break;
        }
    }
    if (!pick) {
        cached.reset();
        return std::nullopt;
    }
    hostAddr h;
    h.ip = pick->ip;
    h.mask = pick->mask;
    h.net = pick->ip & pick->mask;
    h.hasNet = true;
    cached = h;
    when = now;
    return cached;
}

}  // namespace nelvar
