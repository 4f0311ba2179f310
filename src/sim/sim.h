// The network simulation of one router. What stands here is what the router core and the
// configuration hooks rely on: the record with its random source, rates, client runtime
// state, tick counter and queued scripts, the link state of bridge ports, random client MAC
// addresses, the ending of hotspot and PPP sessions, and the PC's own address.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/types.h"

namespace nelvar {

struct Router;

// The traffic of one interface over the last simulated second, seen from the router.
struct Rate {
    double RxBps = 0;
    double TxBps = 0;
    double RxPps = 0;
    double TxPps = 0;
};

// A script that the simulation queues instead of running it inside a step; the 1 s tick
// starts it as a job once the router lock is released.
struct scriptJob {
    std::string src;
    std::string user;
    std::string name;
    Rights limit = ~Rights(0);  // the most of the user's rights the job may use
};

// The runtime state of one simulated client; never saved, emptied at every boot.
struct clientRT {
    int wait = 0;            // seconds before the client tries to connect again
    bool triedAuth = false;  // the automatic guest logic leaves this client logged out
};

struct Sim {
    Router* r = nullptr;
    std::mt19937_64 rnd;
    // Interface name to its current rate; a renamed interface takes its entry along.
    std::map<std::string, Rate> rates;
    // .id of a /sim/client row to its runtime state.
    std::map<std::string, clientRT> rt;
    int64_t tick = 0;
    std::vector<scriptJob> pending;

    // One simulated second; the caller holds the router lock.
    void step();
    // Recomputes the link state of the bridge ports from their members' running flags.
    void updateLinks();
    // A random MAC address with a vendor prefix typical of the client kind.
    std::string randMAC(const std::string& kind);
    // Ends a hotspot session (an /ip/hotspot/active row); the row is gone on return.
    void hotspotLogout(const Item& session, const std::string& cause);
    // Ends a PPP session (a /ppp/active row) and what it made; the row is gone on return.
    void pppDisconnect(const Item& session, const std::string& cause);
    // Gives an address back to its pool.
    void freeIP(const std::string& address);

    // A whole number from 0 to n - 1, each equally likely.
    int below(int n);
};

// A new simulation for the router; starts no task.
std::shared_ptr<Sim> newSim(Router& r);

// The PC's own IPv4 address and, when known, the network of the interface that carries it.
struct hostAddr {
    uint32_t ip = 0;
    bool hasNet = false;
    uint32_t net = 0;
    uint32_t mask = 0;

    // "192.168.1.37/24"; "192.168.1.100/24" when no network is known.
    std::string String() const;
};

// This PC's own address, or none when it has none; a found address is reused for 30 s.
// Reads only the PC's own interface list and routing table. Takes a lock of its own, which
// may be taken while the router lock is held.
std::optional<hostAddr> hostNet();

}  // namespace nelvar
