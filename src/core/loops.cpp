#include "core/loops.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/console.h"
#include "core/parts.h"
#include "core/periodic.h"
#include "core/platform.h"
#include "core/process_problems.h"
#include "core/router.h"
#include "core/schema.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Stores emptied at every boot; /ip/arp keeps its static entries.
const char* const clearedStores[] = {
    "/ip/hotspot/active",
    "/ip/hotspot/host",
    "/ppp/active",
    "/ip/arp",
    "/interface/bridge/host",
    "/interface/wireless/registration-table",
    "/interface/wifi/registration-table",
    "/ip/pool/used",
    "/user/active",
    "/ip/firewall/connection",
    "/ip/neighbor",
};

// Stores whose dynamic items go at every boot.
const char* const dynamicStores[] = {
    "/interface",
    "/ip/address",
    "/ip/route",
    "/queue/simple",
    "/ip/dhcp-server/lease",
    "/sim/client",
    "/ip/firewall/address-list",
};

const char* const counterMenus[] = {
    "/ip/firewall/filter", "/ip/firewall/nat", "/ip/firewall/mangle",
    "/ip/firewall/raw",    "/queue/simple",    "/queue/tree",
};

void dropWhere(Table& t, bool (*pred)(const Item&)) {
    t.eraseIf([&](const ItemP& it) { return pred(*it); });
}

bool isDynamic(const Item& it) { return it.B("dynamic"); }
bool always(const Item&) { return true; }

void resetAll(Router& r, const char* path) {
    const Menu* m = menuAt(path);
    if (!m) return;
    for (const ItemP& it : r.T[path].Items) r.resetCounters(*m, *it);
}

// How far each router's log has taken up the process's problems since it last booted, which
// emptied its log. Kept beside the routers, one entry for each that ever ran.
std::mutex problemsMu;
std::map<const Router*, std::pair<Clock::time_point, size_t>> problemsLogged;

// The caller holds the router lock.
void logProcessProblems(Router& r) {
    std::vector<std::string> fresh;
    {
        std::lock_guard<std::mutex> l(problemsMu);
        auto& [boot, next] = problemsLogged[&r];
        if (boot != r.boot) {
            boot = r.boot;
            next = 0;
        }
        fresh = processProblemsSince(next);
    }
    for (const std::string& p : fresh) r.logMsg("system,error", p);
}

}  // namespace

void guardedStep(Router& r) {
    if (!r.sim || !simCalls.step) return;
    try {
        simCalls.step(*r.sim);
    } catch (const std::exception& e) {
        conWrite(fmt::format("  ! simulation error: {}\n", e.what()));
    } catch (...) {
        conWrite("  ! simulation error: unknown failure\n");
    }
}

void simTick(Router& r) {
    std::vector<QueuedScript> jobs;
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (r.state != "running") return;
        logProcessProblems(r);
        if (!r.sim) return;
        guardedStep(r);
        if (simCalls.takeQueued) jobs = simCalls.takeQueued(*r.sim);
    }
    // A job that gets no task is dropped like one that runJob refuses.
    for (QueuedScript& j : jobs)
        r.spawn([&r, j = std::move(j)] {
            nameTask("script job");
            r.runJob(j.src, j.who, j.name, {}, 0, j.by);
        });
}

void Router::startLoops() {
    std::vector<PeriodicJob> jobs;
    jobs.push_back({"simulation", 1s, -1ms, [this] { simTick(*this); }, nullptr, nullptr});
    // Only a save with something to write waits on the disk.
    jobs.push_back({"save", 3s, -1ms, [this] { save(); },
                    [this] {
                        std::lock_guard<std::mutex> l(mu);
                        return dirty;
                    },
                    nullptr});
    for (const RouterJob& make : routerJobs) jobs.push_back(make(*this));
    spawn([this, jobs = std::move(jobs)]() mutable {
        nameTask("timers");
        runPeriodic(*quit, std::move(jobs), spawner());
    });
}

void Router::clearDynamic() {
    for (const char* path : clearedStores)
        dropWhere(T[path], std::string_view(path) == "/ip/arp" ? isDynamic : always);
    for (const char* path : dynamicStores) dropWhere(T[path], isDynamic);
    for (const ItemP& it : T["/ip/dhcp-server/lease"].Items) it->put("status", "waiting");
    for (const ItemP& it : T["/sim/client"].Items) {
        it->put("status", "disconnected");
        it->erase("address");
        it->erase("hotspot-user");
    }
    for (const ItemP& it : T["/ip/dhcp-client"].Items) it->put("status", "stopped");
    // Start-up entries run at every boot, as on a real router.
    for (const ItemP& it : T["/system/scheduler"].Items) it->erase("_ran");
    if (const Menu* m = menuAt("/interface")) {
        for (const ItemP& it : T["/interface"].Items) {
            resetCounters(*m, *it);
            it->put("running", "false");
            it->put("link-downs", "0");
        }
    }
    for (const char* path : counterMenus) resetAll(*this, path);
    // Log ids go on rising across boots.
    T["/log"].clear();
    if (sim && simCalls.clearRuntime) simCalls.clearRuntime(*sim);
    rebuildRoutes();
}

}  // namespace nelvar
