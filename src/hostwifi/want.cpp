// What a router asks the PC's Wi-Fi to broadcast: the access-point radio a phone would most
// likely want, the one behind a hotspot server, 2.4 GHz before 5 GHz.
#include <sodium.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/router.h"
#include "core/schema.h"
#include "hostwifi/hostwifi.h"

namespace nelvar {

namespace {

// hs and is24 are filled in a second pass, once both radio menus have been read, and serve only
// the sorting.
struct cand {
    std::string name, ssid, pass, band;
    bool open = false;
    bool hs = false;
    bool is24 = false;
};

// An unknown menu path gives an empty list, so the loops over it simply do not run. The callers
// already hold r.mu.
std::vector<ItemP> rowsOf(Router& r, const std::string& path) {
    const Menu* m = menuAt(path);
    return m ? r.itemsOf(*m) : std::vector<ItemP>{};
}

bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

// Holds the router's lock throughout, so all menus are read in one consistent state. Each early
// return gives a reason; on is set only once a radio has been picked.
wifiWant pcWifiWant(Router& r) {
    std::lock_guard<std::mutex> l(r.mu);
    wifiWant w;
    ItemP settings = r.single("/sim/settings");
    if (!settings || !settings->B("pc-wifi")) {
        w.reason = "switched off";
        return w;
    }
    // Read before the state check, so the choice is reported even while the router is not running.
    w.captive = settings->B("pc-wifi-captive");
    if (r.state != "running") {
        w.reason = std::string("the simulated router is ") +
                   (r.state == "booting" ? "starting" : "switched off");
        return w;
    }

    std::set<std::string> hotspotIfaces;
    for (const ItemP& h : rowsOf(r, "/ip/hotspot"))
        if (!h->B("disabled")) hotspotIfaces.insert(h->get("interface"));
    std::map<std::string, std::string> bridgeOf;
    for (const ItemP& p : rowsOf(r, "/interface/bridge/port"))
        if (!p->B("disabled")) bridgeOf[p->get("interface")] = p->get("bridge");

    std::vector<cand> cands;
    std::vector<ItemP> profiles = rowsOf(r, "/interface/wireless/security-profiles");
    for (const ItemP& it : rowsOf(r, "/interface/wireless")) {
        if (it->B("disabled") || !startsWith(it->get("mode"), "ap")) continue;
        cand c{it->get("name"), it->get("ssid"), "", it->get("band")};
        // Stays open unless the named profile is found in dynamic-keys mode with a WPA2 key; a
        // missing profile therefore means an open network.
        c.open = true;
        for (const ItemP& p : profiles) {
            if (p->get("name") != it->get("security-profile")) continue;
            if (p->get("mode") == "dynamic-keys" && !p->get("wpa2-pre-shared-key").empty()) {
                c.pass = p->get("wpa2-pre-shared-key");
                c.open = false;
            }
            break;
        }
        cands.push_back(std::move(c));
    }
    for (const ItemP& it : rowsOf(r, "/interface/wifi")) {
        const std::string& mode = it->get("configuration.mode");
        // An unset mode counts as access point here, unlike in the older menu above, where the
        // mode has to start with "ap".
        if (it->B("disabled") || !(mode.empty() || mode == "ap")) continue;
        cand c{it->get("name"), it->get("configuration.ssid"), it->get("security.passphrase"),
               it->get("channel.band")};
        c.open = c.pass.empty();
        cands.push_back(std::move(c));
    }
    auto bridged = [&bridgeOf](const std::string& name) -> std::string {
        auto b = bridgeOf.find(name);
        return b == bridgeOf.end() ? "" : b->second;
    };
    for (cand& c : cands) {
        std::string b = bridged(c.name);
        // The hotspot server may sit on the bridge the radio belongs to or on the radio itself.
        c.hs = (!b.empty() && hotspotIfaces.count(b)) || hotspotIfaces.count(c.name);
        c.is24 = startsWith(c.band, "2ghz");
    }
    if (cands.empty()) {
        w.reason = "the simulated router has no enabled Wi-Fi access point";
        return w;
    }
    // A hotspot outweighs the band: a 5 GHz radio behind one comes before a 2.4 GHz radio without.
    // Stable, so equal radios keep the router's order, the wireless menu ahead of the wifi menu.
    std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
        if (a.hs != b.hs) return a.hs;
        return a.is24 && !b.is24;
    });
    const cand* pick = &cands.front();
    const std::string& wanted = settings->get("pc-wifi-interface");
    // A radio chosen by name beats the sorting. If that name matches no candidate, the first one
    // stays picked.
    for (const cand& c : cands)
        if (c.name == wanted) {
            pick = &c;
            break;
        }
    w.on = true;
    w.iface = pick->name;
    w.ssid = pick->ssid.empty() ? "MikroTik" : pick->ssid;
    w.pass = pick->pass;
    w.open = pick->open;
    // Everything that does not start with "5ghz", an empty band included, is broadcast on 2.4 GHz.
    w.band = startsWith(pick->band, "5ghz") ? "5" : "2.4";
    std::string b = bridged(pick->name);
    // A bridged radio has its addresses on the bridge, so the bridge is the layer 3 interface.
    w.l3 = b.empty() ? pick->name : b;
    return w;
}

// Takes r.mu itself, and the mutex is not recursive, so a caller must not hold it already.
std::string pcPassword(Router& r) {
    std::lock_guard<std::mutex> l(r.mu);
    ItemP settings = r.single("/sim/settings");
    const std::string& stored = settings->get("pc-wifi-password");
    // WPA2 passphrases need at least 8 characters, so a shorter stored value is replaced.
    if (stored.size() >= 8) return stored;
    // Ten of 34 signs (no 0 or 1, which read as o and l when typed off a screen): about 51
    // bits, where four digits would fall to a handful of tries over the air.
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz23456789";
    std::string pass = "nelvar";
    for (int i = 0; i < 10; i++)
        pass += alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
    // Stored and marked as changed, so later calls return this password and phones that joined
    // once can join again.
    settings->put("pc-wifi-password", pass);
    r.markDirty();
    return pass;
}

}  // namespace nelvar
