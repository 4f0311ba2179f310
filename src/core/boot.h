// Booting and stopping a router as a unit: the primary router of the process and every router
// of the lab come up through boot and end through Router::stop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/options.h"

namespace nelvar {

struct Router;
struct Model;

struct BootOptions {
    // The router's options: data folder (used as it is, made when missing), identity and
    // administrator password of a fresh configuration, bind address, reported version,
    // instance number, port options, verbose and no-discovery.
    Options opt;
    // The catalogue's record of the model asked for.
    const Model* model = nullptr;
    // A saved configuration of another model is discarded ("model changed") instead of
    // bringing its own model along.
    bool explicitModel = false;
    // config.json is not read: a fresh configuration.
    bool fresh = false;
    // Ports by the lab's rule (10 x instance + base port), whatever the port options or the
    // saved /ip/service ports say; otherwise the primary's settlement.
    bool labPorts = false;
    // Prints nothing: no banner, no configuration line, and no second boot log line.
    bool quiet = false;
    // Runs once the configuration stands (loaded or fresh) and before the runtime state is
    // cleared, with the router lock held; the lab adjusts a fresh router here.
    std::function<void(Router&, bool loaded)> prepare;
};

// Builds a router, loads or makes its configuration, starts its discovery, web side,
// services and background tasks, and hands it over running. Null with the reason in err when
// its data folder cannot be made.
std::shared_ptr<Router> boot(const BootOptions& bo, std::string* err = nullptr);

// Settles the wanted port of every service and writes it into /ip/service; the caller holds
// the router lock. The primary's rule: the port option, else the saved port of a loaded
// configuration (instance 0 only), else the default; the lab's rule: the default of its
// instance number.
void settlePorts(Router& r, bool loaded, bool labPorts);

// Makes a data folder with its missing parents (mode 0755); false with the reason in err.
bool makeDataDir(const std::string& dir, std::string& err);

// A new base MAC address: 48:A9:8A and three random bytes, the last one a multiple of 64;
// false, and the address unchanged, when no random bytes could be drawn.
bool newBaseMAC(Router& r);

}  // namespace nelvar
