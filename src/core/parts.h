// What the core asks of the subsystems above it. The core holds a router's simulation,
// discovery, web side and PC Wi-Fi controller without looking inside them; the calls here,
// filled in once at process start by the subsystems that own those parts, make and drive
// them. A call left empty leaves its part out (tests build routers without some parts).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/periodic.h"
#include "core/types.h"

namespace nelvar {

struct Router;
struct Sim;
struct Web;
struct MNDP;
struct HostWifi;
class Done;

// A script that the simulation queued during its step; the tick starts it as a job once the
// router lock is released.
struct QueuedScript {
    std::string src;
    Identity who;  // who the job acts as
    std::string name;
    std::string by = {};  // who started it, for its row; who's user when empty
};

// The network simulation of a router. Every call but make runs with the router lock held.
struct SimCalls {
    std::function<std::shared_ptr<Sim>(Router&)> make;
    // One simulated second.
    std::function<void(Sim&)> step;
    // The scripts the steps queued, in order; the queue is left empty.
    std::function<std::vector<QueuedScript>(Sim&)> takeQueued;
    // Forgets the runtime state of a boot: client states, rates and the tick counter.
    std::function<void(Sim&)> clearRuntime;
    // An interface was renamed: its rate moves with it.
    std::function<void(Sim&, const std::string& from, const std::string& to)> renameInterface;
};
extern SimCalls simCalls;

// The other parts a booted router gets. Each runs without the router lock.
struct RouterParts {
    // Neighbour discovery; null when it cannot run at all.
    std::function<std::shared_ptr<MNDP>(Router&)> startDiscovery;
    std::function<void(MNDP&)> stopDiscovery;
    // The HTTP side shared by the www, www-ssl and winbox services.
    std::function<std::shared_ptr<Web>(Router&, std::shared_ptr<MNDP>)> newWeb;
    // The PC Wi-Fi controller, switched off.
    std::function<std::shared_ptr<HostWifi>(Router&)> newHostWifi;
};
extern RouterParts routerParts;

// A periodic job of every router besides the simulation tick and the save (the PC Wi-Fi
// controller, the WireGuard interfaces): made for each router as it starts, and run by the
// router's timer task until its stop signal closes.
using RouterJob = std::function<PeriodicJob(Router&)>;
extern std::vector<RouterJob> routerJobs;

}  // namespace nelvar
