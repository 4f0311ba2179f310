// The lab's further routers: each a complete router of its own inside this process.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/boot.h"
#include "core/console.h"
#include "core/models.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/schema.h"
#include "hostwifi/hostwifi.h"
#include "http/web.h"
#include "lab/lab.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

namespace fs = std::filesystem;

// Lab folders hold private keys and configurations: readable by the owner only.
void ownerOnly(const fs::path& p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_all, ec);
}

// Moves the factory LAN and hotspot networks of a new lab router to networks of its own,
// so that routers cabled together do not all serve 192.168.88.0/24.
void ownLAN(Router& r, int index) {
    std::string L = fmt::format("192.168.{}", 88 + index);
    std::string H = fmt::format("10.5.{}", 50 + index);
    std::string dnsName;
    {
        std::lock_guard<std::mutex> l(r.mu);
        for (const ItemP& it : r.T["/ip/dns/static"].Items)
            if (it->get("address") == "192.168.88.1" && !it->get("name").empty()) {
                dnsName = it->get("name");
                break;
            }
    }
    std::string script;
    auto line = [&](const char* menu, const char* key, const std::string& val,
                    const std::string& values) {
        script += fmt::format("{} set [find {}=\"{}\"] {}\n", menu, key, val, values);
    };
    line("/ip address", "address", "192.168.88.1/24", "address=" + L + ".1/24");
    line("/ip address", "address", "10.5.50.1/24", "address=" + H + ".1/24");
    line("/ip pool", "name", "dhcp_pool0", "ranges=" + L + ".10-" + L + ".254");
    line("/ip pool", "name", "hs-pool-1", "ranges=" + H + ".2-" + H + ".254");
    line("/ip dhcp-server network", "address", "192.168.88.0/24",
         "address=" + L + ".0/24 gateway=" + L + ".1 dns-server=" + L + ".1");
    line("/ip dhcp-server network", "address", "10.5.50.0/24",
         "address=" + H + ".0/24 gateway=" + H + ".1 dns-server=" + H + ".1");
    line("/ip dns static", "name", dnsName, "address=" + L + ".1");
    line("/ip firewall nat", "src-address", "10.5.50.0/24", "src-address=" + H + ".0/24");
    line("/ip hotspot profile", "name", "hsprof1", "hotspot-address=" + H + ".1");
    line("/queue simple", "name", "LAN-total", "target=" + L + ".0/24");
    r.runJob(script, {"admin"}, "", nullptr, 0);
}

}  // namespace

std::string Lab::bootRouter(const LabDeviceP& d, bool fresh) {
    std::string id, name, model;
    int index;
    {
        std::lock_guard<std::mutex> l(mu);
        id = d->ID;
        name = d->Name;
        model = d->Model;
        index = d->Index;
    }
    const Model* m = lookupModel(model);
    if (!m) m = lookupModel("hap-ac2");
    fs::path labDir = fs::path(dir) / "lab";
    fs::path data = labDir / id;
    // The router's keys and files go where its folder is: a link would carry them, and the
    // owner-only mode it is given, out of the data folder.
    for (const fs::path& p : {labDir, data}) {
        std::error_code ec;
        if (fs::is_symlink(p, ec))
            return fmt::format("{} is a link, not a folder of the lab's own; the router does not "
                               "start (remove the link)",
                               p.string());
    }
    BootOptions bo;
    bo.opt = opts;
    bo.opt.Data = data.string();
    bo.opt.Instance = index;
    bo.opt.Identity = name;
    bo.opt.Password.clear();
    bo.opt.portOpts.clear();
    bo.opt.given.clear();
    bo.opt.Reset = false;
    bo.model = m;
    bo.fresh = fresh;
    bo.labPorts = true;
    bo.quiet = true;
    bo.prepare = [name](Router& r, bool loaded) {
        r.emptyPasswordLocalOnly = true;
        if (loaded) return;
        r.setS("/system/identity", {"name", name});
        // Its clients come from the lab, not from the router's own simulation.
        r.setS("/sim/settings", {"lan-devices", "0", "auto-pppoe-clients", "false",
                                 "auto-hotspot-clients", "false"});
        for (const ItemP& p : r.T["/sim/port"].Items) p->put("cable", "false");
    };
    std::string err;
    std::shared_ptr<Router> r = boot(bo, &err);
    if (r) {
        ownerOnly(labDir);
        ownerOnly(data);
    }
    bool removed;
    {
        std::lock_guard<std::mutex> l(mu);
        removed = std::find(Devices.begin(), Devices.end(), d) == Devices.end();
        // Once the process stops, a router that finished its boot late would take work that
        // no save holds.
        if (r && !removed && !stopping) {
            d->Model = r->model.Key;
            d->r = r;
            d->web = r->web;
            d->mndp = r->mndp;
            return "";
        }
    }
    // A removal while it started found no router to stop, and the boot may have written its
    // folder after the removal cleared it: both are done here, once the boot is over.
    if (r) stopLabRouter(*r);
    if (removed || fresh) removeRouterFolder(id);
    if (removed) return "the router was removed while it started";
    if (r) return "the lab stopped while the router started";
    return err.empty() ? "the router could not start" : err;
}

void Lab::stopLabRouter(Router& r) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        // A router that broadcast on the PC's Wi-Fi gives it up.
        r.single("/sim/settings")->put("pc-wifi", "false");
    }
    r.stop();
}

void Lab::removeRouterFolder(const std::string& id) {
    // Only a folder the lab made for this id goes, and never what a link inside points at.
    static const std::string digits = "0123456789";
    if (id.size() < 2 || id[0] != 'r' || id.find_first_not_of(digits, 1) != std::string::npos)
        return;
    std::error_code ec;
    const fs::path lab = fs::path(dir) / "lab", p = lab / id;
    // Every step is looked at, the lab folder too: through a link the removal would reach a
    // folder elsewhere.
    const fs::file_type labType = fs::symlink_status(lab, ec).type();
    if (labType != fs::file_type::directory) {
        if (labType != fs::file_type::not_found)
            conWrite(
                fmt::format("  ! {} is {}, not a folder of the lab's own: the folder of "
                            "router {} is left as it is\n",
                            lab.string(), entryKindText(lab.string()), id));
        return;
    }
    const fs::file_type type = fs::symlink_status(p, ec).type();
    if (type == fs::file_type::directory)
        fs::remove_all(p, ec);
    else if (type != fs::file_type::not_found)
        fs::remove(p, ec);
}

void Lab::stopRouter(const LabDeviceP& d) {
    std::shared_ptr<Router> r;
    {
        std::lock_guard<std::mutex> l(mu);
        if (d->Primary) return;
        r = d->r;
    }
    if (!r) return;
    stopLabRouter(*r);
    std::lock_guard<std::mutex> l(mu);
    d->r.reset();
    d->web.reset();
    d->mndp.reset();
}

std::vector<labPort> routerPorts(Router& r) {
    std::vector<labPort> out;
    auto itemsOf = [&](const char* path) {
        const Menu* m = menuAt(path);
        return m ? r.itemsOf(*m) : std::vector<ItemP>{};
    };
    auto idOf = [](const Item& it) {
        const std::string& dn = it.get("default-name");
        return dn.empty() ? it.get("name") : dn;
    };
    for (const ItemP& it : itemsOf("/interface/ethernet")) {
        std::string pid = idOf(*it);
        bool sfp = pid.rfind("sfp", 0) == 0 || pid.rfind("qsfp", 0) == 0;
        std::string speed;
        if (r.sim)
            if (ItemP p = r.sim->portOf(it->get("name"))) speed = p->get("speed");
        out.push_back({pid, it->get("name"), sfp ? "sfp" : "ether", speed});
    }
    for (const char* path : {"/interface/wireless", "/interface/wifi"})
        for (const ItemP& it : itemsOf(path))
            out.push_back({idOf(*it), it->get("name"), "wlan", ""});
    return out;
}

std::vector<labPort> Lab::portsOf(const LabDeviceP& d) {
    std::string kind;
    int ports;
    std::shared_ptr<Router> r;
    {
        std::lock_guard<std::mutex> l(mu);
        kind = d->Kind;
        ports = d->Ports;
        r = d->r;
    }
    if (kind == "router") {
        if (!r) return {};
        std::lock_guard<std::mutex> l(r->mu);
        return routerPorts(*r);
    }
    return devicePorts(kind, ports);
}

std::vector<labPort> devicePorts(const std::string& kind, int ports) {
    std::vector<labPort> out;
    if (kind == "switch") {
        int n = ports ? ports : 8;
        for (int i = 1; i <= n; i++)
            out.push_back({fmt::format("p{}", i), fmt::format("port {}", i), "ether", ""});
    } else if (kind == "internet") {
        out.push_back({"net", "internet", "net", ""});
    } else if (kind == "phone" || kind == "tablet") {
        out.push_back({"wifi", "Wi-Fi", "wifi", ""});
    } else if (kind == "laptop" || kind == "tv" || kind == "iot" || kind == "camera") {
        out.push_back({"eth", "Ethernet", "nic", ""});
        out.push_back({"wifi", "Wi-Fi", "wifi", ""});
    } else {
        out.push_back({"eth", "Ethernet", "nic", ""});
    }
    return out;
}

// Used by add: a function here keeps the script beside the router's boot.
void labOwnLAN(Router& r, int index) { ownLAN(r, index); }

}  // namespace nelvar
