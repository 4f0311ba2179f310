#include "core/boot.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "core/console.h"
#include "core/files.h"
#include "core/job.h"
#include "core/models.h"
#include "core/parts.h"
#include "core/persist.h"
#include "core/platform.h"
#include "core/random.h"
#include "core/router.h"
#include "core/saved_contents.h"
#include "core/services.h"
#include "core/tls.h"
#include "core/values.h"
#include "core/version.h"

namespace nelvar {

SimCalls simCalls;
RouterParts routerParts;
std::vector<RouterJob> routerJobs;

namespace {

namespace fs = std::filesystem;

}  // namespace

bool makeDataDir(const std::string& dir, std::string& err) {
    std::error_code ec;
    std::vector<fs::path> missing;
    for (fs::path p = fs::absolute(dir, ec); !ec && p.has_relative_path() && !fs::exists(p, ec);
         p = p.parent_path())
        missing.push_back(p);
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) {
        err = dir + ": " + (ec ? ec.message() : "not a folder");
        return false;
    }
    // A folder made now is found after a power loss only once its parent's entries are on
    // the disk: the files saved in it rely on that.
    for (const fs::path& p : missing) syncFolder(p.parent_path().string());
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    return true;
}

namespace {

// Loads config.json unless the boot is fresh; false when the configuration counts as not
// loaded (missing, unusable, or of another model than an explicitly asked one).
bool loadSaved(Router& r, const BootOptions& bo) {
    std::string model;
    if (bo.fresh || !r.load(&model)) return false;
    const Model* saved = lookupModel(model);
    if (!saved || saved->Key == r.model.Key) return true;
    if (bo.explicitModel) {
        if (!bo.quiet) conWrite("  - model changed - resetting configuration\n");
        return false;
    }
    r.model = *saved;
    r.model.Serial.clear();
    return true;
}

// holdFolder, but a lock file with other names (a hard link) is moved aside, named, and the
// folder held through a new one.
std::unique_ptr<FolderHold> holdDataFolder(const std::string& dir, std::string& err) {
    bool linked = false;
    std::unique_ptr<FolderHold> hold = holdFolder(dir, err, &linked);
    if (!linked) return hold;
    const std::string lock = (fs::path(dir) / "nelvar.lock").string();
    std::string why;
    const std::string aside = keepAside(lock, why);
    if (aside.empty()) {
        err += ", and it cannot be moved aside: " + why;
        return nullptr;
    }
    problem(err + "; it is kept as " + aside);
    return holdFolder(dir, err);
}

void startServices(Router& r, Services& svc) {
    for (const std::string& name : serviceStartOrder) {
        int port;
        bool disabled;
        {
            std::lock_guard<std::mutex> l(r.mu);
            ItemP it = r.byName("/ip/service", name);
            if (!it) continue;
            port = wholeOr(it->get("port"), 0);
            disabled = it->B("disabled");
        }
        if (disabled)
            svc.recordDisabled(name);
        else
            svc.start(name, port);
    }
}

}  // namespace

bool newBaseMAC(Router& r) {
    unsigned char b[3];
    if (!randomBytes(b, sizeof b)) return false;
    r.baseMAC[3] = b[0];
    r.baseMAC[4] = b[1];
    r.baseMAC[5] = b[2] & 0xC0;
    return true;
}

void settlePorts(Router& r, bool loaded, bool labPorts) {
    for (const std::string& name : serviceOrder) {
        ItemP it = r.byName("/ip/service", name);
        // A hand-made or partial configuration may lack the row; without it the service
        // would never start and the router could not be reached at all.
        const bool added = !it;
        if (added) it = r.addServiceRow(name);
        int want = 0;
        auto opt = r.Opt.portOpts.find(name);
        if (labPorts)
            want = defaultPort(name, r.Opt.Instance);
        else if (opt != r.Opt.portOpts.end() && opt->second > 0)
            want = opt->second;
        else if (loaded && it && !added && r.Opt.Instance == 0 && wholeOr(it->get("port"), 0) > 0)
            want = wholeOr(it->get("port"), 0);
        else
            want = defaultPort(name, r.Opt.Instance);
        r.Opt.Ports[name] = want;
        if (it) it->put("port", std::to_string(want));
    }
}

std::shared_ptr<Router> boot(const BootOptions& bo, std::string* err) {
    std::string why;
    const std::string dir = bo.opt.Data.empty() ? "." : bo.opt.Data;
    if (!bo.model) why = "no model";
    if (why.empty()) makeDataDir(dir, why);
    // Two processes on one folder would write over each other's files: the second one ends
    // here, before it reads or writes anything there.
    std::unique_ptr<FolderHold> hold;
    if (why.empty()) hold = holdDataFolder(dir, why);
    if (why.empty()) settleContentsDir(dir, why);
    if (!why.empty()) {
        if (err) *err = why;
        return nullptr;
    }
    auto rp = std::make_shared<Router>();
    Router& r = *rp;
    r.hold = std::move(hold);
    r.Opt = bo.opt;
    r.Ver = bo.opt.Version;
    r.dataDir = bo.opt.Data;
    r.model = *bo.model;
    r.model.Serial.clear();
    if (simCalls.make) r.sim = simCalls.make(r);

    if (!bo.quiet)
        conWrite(fmt::format("\n  Nelvar {} - RouterOS router simulator\n  {}\n", kVersion,
                             std::string(45, '-')));

    // Nothing else reaches the router before its services start, so the configuration is
    // made without the lock; it is taken anyway for the hooks and the prepare call.
    bool loaded;
    {
        std::lock_guard<std::mutex> l(r.mu);
        // Made before the load, which replaces it when the file holds one. Without random
        // bytes every router of every PC would get the same addresses: no start at all.
        bool drawn = newBaseMAC(r);
        loaded = drawn && loadSaved(r, bo);
        if (drawn && !loaded) drawn = newBaseMAC(r);
        if (!drawn) {
            if (err) *err = std::string(kNoRandom) + " for the router's MAC addresses";
            return nullptr;
        }
        r.model.Serial =
            fmt::format("HD{:02X}{:02X}{:02X}", r.baseMAC[3], r.baseMAC[4], r.baseMAC[5]);
        if (loaded) {
            if (!bo.quiet)
                conWrite("  - configuration loaded from " + configPath(r.dataDir) + "\n");
            r.syncSimPorts();
        } else {
            r.factoryDefaultsMode(bo.opt.Password, true);
            if (!bo.quiet) conWrite("  - fresh configuration created (" + r.model.Board + ")\n");
        }
        if (bo.prepare) bo.prepare(r, loaded);
        r.loadedAtBoot = loaded;
        r.single("/sim/settings");
        r.clearDynamic();
        r.boot = Clock::now();
        r.state = "running";
        r.log("system,info", "router rebooted");
        if (!bo.quiet)
            r.log("system,info", "%s simulating RouterOS %s on %s", kAppName, r.Ver, r.model.Board);
    }

    std::shared_ptr<MNDP> mndp;
    if (!bo.opt.NoMNDP && routerParts.startDiscovery) mndp = routerParts.startDiscovery(r);
    std::shared_ptr<Web> web = routerParts.newWeb ? routerParts.newWeb(r, mndp) : nullptr;
    // The web services read the controller from their first request on.
    std::shared_ptr<HostWifi> hw = routerParts.newHostWifi ? routerParts.newHostWifi(r) : nullptr;
    // The key material is read in tasks of its own: only the services that use it wait.
    auto spawn = [&r](std::function<void()> fn) { return r.spawn(std::move(fn)); };
    auto svc = std::make_shared<Services>(r, web, bo.opt.Bind,
                                          tlsConfigLater(r.dataDir, certHostName, spawn),
                                          sshHostKeysLater(r.dataDir, spawn));
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.mndp = mndp;
        r.web = web;
        r.hw = hw;
        r.svc = svc;
        r.onSvc = [svc](const std::string& name) { svc->apply(name); };
        settlePorts(r, loaded, bo.labPorts);
    }
    startServices(r, *svc);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.syncServices();
        r.markDirty();
    }
    r.startLoops();
    return rp;
}

namespace {

// How long the kicks of a stop may write to their peers before every connection is shut.
constexpr std::chrono::milliseconds kickGrace{500};

}  // namespace

void Router::stopTakingWork() {
    std::vector<std::function<void()>> kicks;
    std::shared_ptr<Services> services;
    {
        std::lock_guard<std::mutex> l(mu);
        stopping = true;
        state = "off";
        for (auto& [id, job] : jobs) job->stop();
        T["/system/script/job"].clear();
        kicks = kickCopies();
        services = svc;
    }
    // The kicks come first, so that a web terminal shows why it closes and sends its close
    // frame, as at a reboot. A peer that takes nothing holds its kick up only until the
    // connections are shut a moment later, which ends the write it waits in.
    auto kicked = std::make_shared<Done>();
    std::thread cutOff([services, kicked] {
        if (!kicked->waitFor(kickGrace) && services) services->shutConnections();
    });
    for (auto& kick : kicks) {
        try {
            kick();
        } catch (const std::exception&) {
        }
    }
    kicked->close();
    cutOff.join();
    // Web requests have no kick callback: a request still on its way must not answer after
    // the save has been taken.
    if (services) services->shutConnections();
}

void Router::stop() {
    stopTakingWork();
    std::shared_ptr<Services> services;
    std::shared_ptr<MNDP> discovery;
    {
        std::lock_guard<std::mutex> l(mu);
        services = svc;
        discovery = mndp;
    }
    quit->close();
    if (services) services->closeAll();
    if (discovery && routerParts.stopDiscovery) routerParts.stopDiscovery(*discovery);
    tasks.closeAndJoin();
    // The folder is free for the next router (a lab router powered on again) at once.
    std::lock_guard<std::mutex> l(saveMu);
    hold.reset();
}

}  // namespace nelvar
