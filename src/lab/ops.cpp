// The changes a user makes to the lab: adding, renaming, removing, cabling and powering
// devices, and the calls made on behalf of end devices.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/access.h"
#include "core/models.h"
#include "core/random.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "lab/lab.h"
#include "sim/sim.h"

namespace nelvar {

// Carries out the lab's edits and the calls made for end devices, answering refusals as JSON with
// an "error" text. The lab's mutex mu guards the device and cable lists, and it is released before
// a router's own lock is taken, so the two are not held together here. Slow work such as booting
// or stopping a router runs with mu free, which is why methods look again afterwards at what may
// have changed. Calls for an end device first find its client row inside the serving router
// through labClient, then run commands on that router.
void labOwnLAN(Router& r, int index);

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

ojson refuse(const std::string& text) { return ojson{{"error", text}}; }
ojson ok() { return ojson{{"ok", true}}; }

// The first three bytes of the hardware address for each kind of device. A kind with no row here
// gets the 02:00:00 prefix set in randMACFor.
const std::vector<std::pair<std::string, std::vector<std::string>>> labOUIs = {
    {"phone", {"3C:28:6D", "A4:50:46", "F0:D7:AA", "C0:EE:FB", "60:AB:67"}},
    {"tablet", {"A4:50:46", "F0:D7:AA"}},
    {"laptop", {"54:E1:AD", "3C:A9:F4", "F8:59:71"}},
    {"pc", {"00:1E:68", "D4:BE:D9", "B4:2E:99"}},
    {"server", {"00:25:90", "0C:C4:7A"}},
    {"tv", {"7C:64:56", "A8:23:FE"}},
    {"printer", {"00:1B:A9", "3C:2A:F4"}},
    {"camera", {"BC:32:5F", "E0:50:8B"}},
    {"iot", {"84:F3:EB", "24:0F:9B"}},
};

std::string upperASCII(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool isEndDevice(const std::string& kind) { return labKindLabel(kind) != nullptr; }

// A body that is not an object, a missing key and a value that is not a string all give "", so a
// number sent as "usage" reads as empty.
std::string bodyText(const json& body, const char* key) {
    auto it = body.is_object() ? body.find(key) : body.end();
    return body.is_object() && it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Four random bytes make one address: three become its last part and the fourth picks the prefix.
// For a phone with bytes 0A, 1B, 2C and 07, 7 % 5 is 2, so the result is F0:D7:AA:0A:1B:2C. An
// empty result means that no random bytes could be had, and add then refuses.
std::string randMACFor(const std::string& kind) {
    std::vector<std::string> prefixes{"02:00:00"};
    for (const auto& [k, p] : labOUIs)
        if (k == kind) prefixes = p;
    unsigned char b[4];
    if (!randomBytes(b, sizeof b)) return "";
    return fmt::format("{}:{:02X}:{:02X}:{:02X}", prefixes[b[3] % prefixes.size()], b[0], b[1],
                       b[2]);
}

ojson Lab::add(const std::string& kind, const std::string& model, const std::string& name,
               bool ownLAN, int ports, double x, double y) {
    auto d = std::make_shared<LabDevice>();
    d->Kind = kind;
    d->Name = name;
    // NaN and infinity have no form in JSON, so such a coordinate becomes 0 before it is stored.
    d->X = std::isfinite(x) ? x : 0;
    d->Y = std::isfinite(y) ? y : 0;
    // Drawn before the lab changes: a device that cannot have its own address is not added.
    std::string mac;
    if (isEndDevice(kind) && (mac = randMACFor(kind)).empty()) return refuse(kNoRandom);
    {
        // The limits are checked and the device is added under one hold of the lock; otherwise two
        // adds at once could both pass the count.
        std::lock_guard<std::mutex> l(mu);
        size_t routers = 0;
        for (const LabDeviceP& o : Devices)
            if (o->Kind == "router") routers++;
        if (Devices.size() >= kLabMaxDevices || (kind == "router" && routers >= kLabMaxRouters))
            return refuse("the lab is full");
        if (kind == "router") {
            const Model* m = lookupModel(model);
            if (!m) return refuse("unknown model " + model);
            d->Model = m->Key;
            d->ID = nextID("r");
            // The lowest free index is taken, so with 1 and 3 in use the new router gets 2. The
            // index later decides the router's own networks and must differ between routers.
            int i = 1;
            while (usedIndex(i)) i++;
            d->Index = i;
            if (d->Name.empty()) d->Name = "MikroTik-" + upperASCII(d->ID);
        } else if (kind == "switch") {
            d->ID = nextID("sw");
            // A port count outside 4 to 48 becomes 8: 2 gives 8, while 48 is kept.
            d->Ports = ports >= 4 && ports <= 48 ? ports : 8;
            if (d->Name.empty()) d->Name = "Switch " + std::to_string(Seq);
        } else if (kind == "internet") {
            d->ID = nextID("inet");
            if (d->Name.empty()) d->Name = "Internet";
        } else {
            const std::string* label = labKindLabel(kind);
            if (!label) return refuse("unknown device " + kind);
            d->ID = nextID("d");
            d->MAC = mac;
            if (d->Name.empty()) {
                size_t same = 0;
                for (const LabDeviceP& o : Devices)
                    if (o->Kind == kind) same++;
                d->Name = *label + " " + std::to_string(same + 1);
            }
        }
        Devices.push_back(d);
        markDirty();
    }
    // The device is already in the list and mu is free at this point. Both are needed: bootRouter
    // locks mu itself, and it recognises a removal during the boot by the device being gone from
    // the list.
    if (kind == "router") {
        std::string err = bootRouter(d, true);
        if (!err.empty()) {
            std::lock_guard<std::mutex> l(mu);
            std::erase(Devices, d);
            return refuse(err);
        }
        std::shared_ptr<Router> r;
        int index;
        std::string devName;
        {
            std::lock_guard<std::mutex> l(mu);
            r = d->r;
            index = d->Index;
            devName = d->Name;
        }
        if (r) {
            if (ownLAN) labOwnLAN(*r, index);
            std::lock_guard<std::mutex> l(r->mu);
            r->log("system,info", "added to the network lab as %s", devName);
        }
    }
    bool present;
    {
        std::lock_guard<std::mutex> l(mu);
        present = std::find(Devices.begin(), Devices.end(), d) != Devices.end();
    }
    save();
    tickSoon();
    // A removal that came while this call finished has the last word.
    if (!present) return refuse("the router was removed while it started");
    return ojson{{"id", d->ID}, {"ok", true}};
}

ojson Lab::rename(const std::string& id, const std::string& name) {
    if (name.empty()) return refuse("enter a name");
    std::shared_ptr<Router> r;
    {
        std::lock_guard<std::mutex> l(mu);
        LabDeviceP d = deviceByID(id);
        if (!d) return refuse("no such device");
        d->Name = name;
        markDirty();
        r = d->r;
    }
    // The router's identity has to follow the new name. The tick copies an identity that differs
    // back onto the device, so without this step it would undo the rename.
    if (r) {
        std::lock_guard<std::mutex> l(r->mu);
        r->single("/system/identity")->put("name", name);
        r->markDirty();
    }
    return ok();
}

ojson Lab::remove(const std::string& id, bool mayDeleteRouters) {
    LabDeviceP d;
    {
        std::lock_guard<std::mutex> l(mu);
        d = deviceByID(id);
        if (!d) return refuse("no such device");
        if (d->Primary) return refuse("the main router stays in the lab");
        if (d->Kind == "router" && !mayDeleteRouters) return refuse("not enough permissions (9)");
        std::erase(Devices, d);
        // The cables at either end go in the same hold as the device, so no link is left naming a
        // device that is gone.
        std::erase_if(Links, [&](const LabLink& k) { return k.A.Dev == id || k.B.Dev == id; });
        markDirty();
    }
    if (d->Kind == "router") {
        // The router stops before its folder is deleted, so that it is not running on files being
        // removed. If it is still booting there is nothing to stop, and bootRouter cleans up when
        // it finds the device gone.
        stopRouter(d);
        removeRouterFolder(id);
    }
    save();
    tickSoon();
    return ok();
}

ojson Lab::link(const std::string& aDev, const std::string& aPort, const std::string& bDev,
                const std::string& bPort, const std::string& color) {
    // The checks sit in a lambda so that every outcome, refusals included, reaches the tickSoon
    // below with the lock already released.
    ojson answer = [&]() -> ojson {
        LabDeviceP a, b;
        {
            std::lock_guard<std::mutex> l(mu);
            a = deviceByID(aDev);
            b = deviceByID(bDev);
            if (!a || !b) return refuse("no such device");
            if (aDev == bDev) return refuse("a cable needs two different devices");
        }
        // portsOf locks mu and the router's lock, so it must run between the two holds of mu:
        // locking a std::mutex twice in one thread is undefined.
        std::vector<labPort> pa = portsOf(a), pb = portsOf(b);
        std::lock_guard<std::mutex> l(mu);
        auto find = [](const std::vector<labPort>& ps, const std::string& id) -> const labPort* {
            for (const labPort& p : ps)
                if (p.ID == id) return &p;
            return nullptr;
        };
        const labPort* A = find(pa, aPort);
        const labPort* B = find(pb, bPort);
        if (!A || !B) return refuse("no such port");
        // A router's radio has kind "wlan" and an end device's has "wifi". Both ends must be
        // radios or neither, and two radios of the same kind are refused, such as two phones or
        // two routers.
        auto radio = [](const labPort* p) { return p->Kind == "wlan" || p->Kind == "wifi"; };
        if (radio(A) != radio(B))
            return refuse("Wi-Fi connects to a radio (wlan/wifi), cables to Ethernet ports");
        if (radio(A) && A->Kind == B->Kind)
            return refuse("connect a Wi-Fi device (phone, laptop, ...) to the radio");
        std::string kind = radio(A) ? "wifi" : "cable";
        auto busy = [&](const LabDeviceP& d, const labPort* p) {
            // An internet device and a router's radio take any number of links; every other port
            // takes one.
            if (d->Kind == "internet" || p->Kind == "wlan") return false;
            for (const LabLink& k : Links)
                if ((k.A.Dev == d->ID && k.A.Port == p->ID) ||
                    (k.B.Dev == d->ID && k.B.Port == p->ID))
                    return true;
            return false;
        };
        if (busy(a, A) || busy(b, B))
            return refuse("that port already has a cable: remove it first");
        if (Links.size() >= kLabMaxDevices * 2) return refuse("the lab is full");
        // An end device has one link in total, whatever its ports: a laptop cabled by Ethernet is
        // refused Wi-Fi until that cable is removed.
        for (const LabDeviceP& d : {a, b}) {
            if (!isEndDevice(d->Kind)) continue;
            for (const LabLink& k : Links)
                if (k.A.Dev == d->ID || k.B.Dev == d->ID)
                    return refuse(d->Name + " is already connected");
        }
        std::string id = nextID("l");
        Links.push_back(
            LabLink{id, {aDev, aPort}, {bDev, bPort}, kind, color.empty() ? "blue" : color});
        markDirty();
        return ojson{{"id", id}, {"ok", true}};
    }();
    tickSoon();
    return answer;
}

ojson Lab::power(const std::string& id, const std::string& action) {
    LabDeviceP d;
    std::shared_ptr<Router> r;
    {
        std::lock_guard<std::mutex> l(mu);
        d = deviceByID(id);
        if (!d) return refuse("no such device");
        r = d->r;
    }
    if (d->Kind == "router") {
        if (!r) return refuse("router is not running");
        if (action == "on") {
            Ctx ctx = Ctx::forUser("admin", "lab");
            ctx.Internal = true;
            r->Exec("/sim/power-on", {}, {}, ctx);
        } else if (action == "off" || action == "reboot") {
            std::string cycle = action == "off" ? "shutdown" : "reboot";
            // The work holds its own shared pointer to the router, which keeps it alive until the
            // power cycle ends, even if the device leaves the lab meanwhile.
            r->spawn([r, cycle] { r->powerCycle(cycle); });
        }
        return ok();
    }
    {
        std::lock_guard<std::mutex> l(mu);
        // For devices other than routers any action but "off" means on, so "reboot" leaves them
        // switched on.
        d->Off = action == "off";
        markDirty();
    }
    tickSoon();
    return ok();
}

// Returns the serving router's device and a copy of the client row made under that router's lock,
// so callers can read the row with no lock held. With no match both are empty.
Lab::Served Lab::labClient(const std::string& id) {
    std::vector<LabDeviceP> routers;
    {
        std::lock_guard<std::mutex> l(mu);
        for (const LabDeviceP& d : Devices)
            if (d->Kind == "router" && d->r) routers.push_back(d);
    }
    const std::string dev = "dev:" + id;
    // These are the keys the tick writes into client rows. A router's key goes on with an
    // interface name, so it is matched as a prefix, and the closing colon keeps r1 from matching
    // r12.
    const std::string router = "router:" + id + ":";
    for (const LabDeviceP& d : routers) {
        std::shared_ptr<Router> r;
        {
            std::lock_guard<std::mutex> l(mu);
            // Read again because the router may have been stopped since the list was made.
            r = d->r;
        }
        if (!r) continue;
        std::lock_guard<std::mutex> l(r->mu);
        for (const ItemP& it : r->T["/sim/client"].Items) {
            const std::string& key = it->get("_lab");
            if (key == dev || key.rfind(router, 0) == 0) return {d, std::make_shared<Item>(*it)};
        }
    }
    return {};
}

ojson Lab::clientCall(const std::string& op, const std::string& id, const json& body,
                      bool sensitive) {
    Served s = labClient(id);
    if (!s.dev) return refuse("not connected to a router's network yet");
    std::shared_ptr<Router> r;
    std::string devID, devName;
    {
        std::lock_guard<std::mutex> l(mu);
        r = s.dev->r;
        devID = s.dev->ID;
        devName = s.dev->Name;
    }
    if (!r) return refuse("not connected to a router's network yet");
    const std::string& num = s.row->get(".id");
    if (op == "client") {
        ojson row = ojson::object();
        for (const auto& [k, v] : *s.row) row[k] = v;
        return ojson{{"client", row}, {"router", devID}, {"routerName", devName}};
    }
    if (op == "vouchers") {
        ojson users = ojson::array();
        std::lock_guard<std::mutex> l(r->mu);
        const Menu* m = menuAt("/ip/hotspot/user");
        if (m)
            for (const ItemP& it : r->itemsOf(*m)) {
                if (it->B("disabled") || it->get("name") == "default-trial") continue;
                users.push_back(ojson{{"comment", it->get("comment")},
                                      {"limit", it->get("limit-uptime")},
                                      {"name", it->get("name")},
                                      {"password", sensitive ? it->get("password") : ""},
                                      {"profile", it->get("profile")},
                                      {"uptime", it->get("uptime")}});
            }
        return ojson{{"router", devID}, {"routerName", devName}, {"users", users}};
    }
    Ctx ctx = Ctx::forUser("admin", "lab");
    ctx.Internal = true;
    Out res;
    if (op == "usage")
        res = r->Exec("/sim/client/set", {{"numbers", num}, {"usage", bodyText(body, "usage")}}, {},
                      ctx);
    else if (op == "hslogin")
        res = r->Exec("/sim/client/login",
                      {{"numbers", num},
                       {"user", bodyText(body, "user")},
                       {"password", bodyText(body, "password")}},
                      {}, ctx);
    else
        res = r->Exec("/sim/client/logout", {{"numbers", num}}, {}, ctx);
    // A command that fails passes its own message on and asks for no tick.
    if (res.err) return refuse(res.err->Msg);
    tickSoon();
    return ok();
}

}  // namespace nelvar
