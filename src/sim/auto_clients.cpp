// The network that fills itself: LAN devices on the default LAN, hotspot guests with free
// vouchers who stay a while and leave (and may come back), a PPPoE box per secret, and the
// retries and dials of every client that is waiting.
#include <algorithm>
#include <unordered_set>

#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// A setting's text, or the schema's default when the row lacks it.
std::string setting(const Item& settings, const std::string& key) {
    // A key the row holds with an empty text gives that empty text, not the default. A key unknown
    // to the schema gives an empty text too, which `on` takes as off.
    if (settings.has(key)) return settings.get(key);
    const Menu* m = menuAt("/sim/settings");
    const Field* f = m ? m->field(key) : nullptr;
    return f ? f->Def : std::string();
}

bool on(const Item& settings, const std::string& key) { return setting(settings, key) == "true"; }

// Text that does not parse counts as 0, so a malformed limit makes no clients instead of failing.
int64_t count(const Item& settings, const std::string& key) {
    int64_t n = 0;
    return parseInt(setting(settings, key), n) ? n : 0;
}

// The most guests a router keeps in mind for coming back.
constexpr size_t kReturning = 20;

// The most clients of each kind that appear by themselves, whatever the settings ask: every
// one of them costs the step of every second, in every router of a lab.
constexpr int64_t kMaxAuto = 500;

}  // namespace

// Picks at random among the users a new guest could log in with, or returns an empty text when
// there is none. Nothing is reserved: a user drops out only once it shows in the active list or
// has used time.
std::string Sim::freeVoucher() {
    Router& R = *r;
    std::unordered_set<std::string> active;
    for (const ItemP& s : simrows::list(R, "/ip/hotspot/active")) active.insert(s->get("user"));
    std::vector<std::string> candidates;
    for (const ItemP& u : simrows::list(R, "/ip/hotspot/user")) {
        if (u->B("_default") || u->B("disabled") || active.count(u->get("name"))) continue;
        int64_t ns = 0;
        // From one second of recorded uptime a voucher counts as used. An uptime that does not
        // parse leaves the user a candidate.
        if (parseDur(u->get("uptime"), ns) && ns >= 1000000000) continue;
        candidates.push_back(u->get("name"));
    }
    if (candidates.empty()) return {};
    return candidates[static_cast<size_t>(below(static_cast<int>(candidates.size())))];
}

// One pass adds at most one client of each kind, judged by the counts in `clients`, the caller's
// list. Rows added or removed on the way do not change that list, so the last loop lists the
// clients afresh.
void Sim::autoClients(const Item& settings, const std::vector<ItemP>& clients) {
    Router& R = *r;
    std::map<std::string, int64_t> made;
    for (const ItemP& c : clients)
        if (c->B("dynamic")) made[c->get("_auto")]++;

    // LAN devices on the default LAN.
    std::string lan;
    // The server named defconf wins even if its interface has a hotspot; otherwise the first
    // server without one is taken. With neither, `lan` stays empty and no device is added.
    if (ItemP defconf = R.byName("/ip/dhcp-server", "defconf")) {
        lan = defconf->get("interface");
    } else {
        for (const ItemP& s : simrows::list(R, "/ip/dhcp-server"))
            if (!hotspotFor(s->get("interface"))) {
                lan = s->get("interface");
                break;
            }
    }
    // The ceiling bounds the removal below as well: a setting of 2000 acts as 500, and devices
    // beyond 500 are taken away.
    const int64_t lanDevices = std::min(count(settings, "lan-devices"), kMaxAuto);
    // The draw lets a device in on about one pass in four, so a LAN with room fills gradually.
    if (!lan.empty() && made["lan"] < lanDevices && below(4) == 0 && !pickPort(lan).empty()) {
        static const char* const kinds[] = {"laptop", "desktop", "tv", "phone", "iot", "laptop"};
        if (ItemP c = newClient(kinds[below(6)], lan, "lan")) clientConnect(c);
    }
    // Surplus devices leave one per pass: lowering the setting from 10 to 7 takes three passes.
    // Both tests use the same count, so a pass never adds and removes a LAN device.
    if (made["lan"] > lanDevices) {
        for (const ItemP& c : clients)
            if (c->get("_auto") == "lan") {
                removeClient(c);
                break;
            }
    }

    // Hotspot guests.
    std::string hotspot;
    for (const ItemP& h : simrows::list(R, "/ip/hotspot"))
        if (!h->B("disabled")) {
            hotspot = h->get("interface");
            break;
        }
    // Switching guests off removes them all at once. Lowering max-hotspot-clients only stops new
    // ones; those present stay until their time runs out.
    if (!on(settings, "auto-hotspot-clients")) {
        for (const ItemP& c : clients)
            if (c->get("_auto") == "hotspot") removeClient(c);
    } else if (!hotspot.empty() &&
               made["hotspot"] < std::min(count(settings, "max-hotspot-clients"), kMaxAuto) &&
               below(12) == 0) {
        static const char* const kinds[] = {"phone", "phone", "phone", "laptop", "tablet"};
        const std::string kind = kinds[below(5)];
        // About one arrival in three is a former guest when any is remembered, the
        // longest-remembered first. It keeps its MAC address and name, and `_voucher` makes it log
        // in with the user it had before.
        if (!returning.empty() && below(3) == 0) {
            // The member `returning` hides the type of the same name here, hence the qualified
            // name. The entry is copied because the erase that follows destroys the original.
            const nelvar::returning back = returning.front();
            returning.erase(returning.begin());
            if (ItemP c = simrows::add(R, "/sim/client",
                                       {{"dynamic", "true"},
                                        {"_auto", "hotspot"},
                                        {"name", back.name},
                                        {"kind", back.kind},
                                        {"mac-address", back.mac},
                                        {"interface", hotspot},
                                        {"_voucher", back.user}}))
                clientConnect(c);
        } else if (ItemP c = newClient(kind, hotspot, "hotspot")) {
            clientConnect(c);
        }
    }

    // PPPoE boxes: one secret looked at per second, so they appear one by one.
    const bool pppoe = on(settings, "auto-pppoe-clients");
    if (pppoe && made["pppoe"] < kMaxAuto) {
        std::unordered_set<std::string> dialled;
        // Boxes not made here count too, so a secret that already has a box of kind cpe gets no
        // second one.
        for (const ItemP& c : clients)
            if (c->get("kind") == "cpe") dialled.insert(c->get("pppoe-secret"));
        ItemP secret;
        for (const ItemP& s : simrows::list(R, "/ppp/secret")) {
            const std::string& service = s->get("service");
            if (!dialled.count(s->get("name")) && (service == "any" || service == "pppoe")) {
                secret = s;
                break;
            }
        }
        ItemP server;
        for (const ItemP& s : simrows::list(R, "/interface/pppoe-server/server"))
            if (!s->B("disabled")) {
                server = s;
                break;
            }
        if (secret && server) {
            if (ItemP c = simrows::add(R, "/sim/client",
                                       {{"kind", "cpe"},
                                        {"dynamic", "true"},
                                        {"_auto", "pppoe"},
                                        {"name", "CPE-" + secret->get("name")},
                                        {"mac-address", randMAC("cpe")},
                                        {"interface", server->get("interface")},
                                        {"pppoe-secret", secret->get("name")}})) {
                clientConnect(c);
                // Set after connecting, so that this wait of 2 to 13 stands. The loop at the end
                // already takes one off in this same pass.
                crt(*c).wait = 2 + below(12);
            }
        }
    }
    // Boxes go when the setting is off or their secret is gone; a renamed secret counts as gone,
    // since the match is by name.
    for (const ItemP& c : clients)
        if (c->get("_auto") == "pppoe" &&
            (!pppoe || !R.byName("/ppp/secret", c->get("pppoe-secret"))))
            removeClient(c);

    // Every client as it is now: guests log in and leave, the stranded retry, boxes dial.
    const bool vouchers = on(settings, "auto-login-vouchers");
    for (const ItemP& cp : simrows::list(R, "/sim/client")) {
        Item& c = *cp;
        clientRT& st = crt(c);
        if (st.wait > 0) st.wait--;
        const std::string& status = c.get("status");
        if (status == "connected" && c.get("_auto") == "hotspot") {
            // Time runs only while the guest is connected; a guest stranded without link or
            // address does not use up its stay.
            st.life--;
            if (!st.triedAuth && st.wait == 0 && c.get("hotspot-user").empty() && vouchers) {
                // Marked before the attempt, so a login that fails is not repeated on every pass.
                st.triedAuth = true;
                std::string voucher = c.get("_voucher");
                if (voucher.empty()) voucher = freeVoucher();
                if (voucher.empty()) {
                    // With no voucher to be had, the guest lingers 30 to 89 more passes and then
                    // leaves.
                    st.life = 30 + below(60);
                } else if (ItemP u = R.byName("/ip/hotspot/user", voucher)) {
                    // A local user: the login never waits on RADIUS, so the lock stays held.
                    hotspotLoginAuth(cp, u->get("name"), u->get("password"), "http-chap", false);
                }
            }
            if (st.life > 0) continue;
            // Read only now, because the login above may have just filled it in.
            const std::string user = c.get("hotspot-user");
            if (!user.empty()) {
                if (ItemP u = R.byName("/ip/hotspot/user", user)) {
                    // Only a guest whose user still exists is remembered. The 21st entry pushes
                    // out the oldest.
                    returning.push_back({user, u->get("password"), c.get("mac-address"),
                                         c.get("name"), c.get("kind")});
                    if (returning.size() > kReturning) returning.erase(returning.begin());
                }
                for (const ItemP& s : simrows::list(R, "/ip/hotspot/active"))
                    if (equalFoldASCII(s->get("mac-address"), c.get("mac-address")))
                        hotspotLogout(*s, "keepalive timeout");
            }
            // Comes last, since the steps above still read the guest's row to remember it and to
            // find its sessions by MAC address.
            removeClient(cp);
        } else if (status == "link-down" || status == "no-dhcp" || status == "no-address") {
            if (st.wait == 0 && !c.B("disabled")) {
                // Set before connecting, so a client that stays stranded is tried again on the
                // fifth pass from here, not on each one.
                st.wait = 5;
                clientConnect(cp);
            }
        } else if (status == "connecting" && st.wait == 0 && c.get("kind") == "cpe") {
            ItemP port = R.byName("/interface", c.get("port"));
            if (!port || !port->B("running")) {
                // A box without a running port does not dial; the new status hands it to the retry
                // branch above, which reconnects it once the wait is over.
                c["status"] = "link-down";
                st.wait = 5;
            } else if (pppConnect(cp)) {
                st.wait = 30 + below(30);
                st.failCount++;
            }
        }
    }
}

}  // namespace nelvar
