// Neighbour discovery (MNDP) of a router.
#pragma once

#include <memory>

namespace nelvar {

struct Router;

struct MNDP {
    MNDP() = default;
    ~MNDP();
    MNDP(const MNDP&) = delete;
    MNDP& operator=(const MNDP&) = delete;
    int conn = -1;  // the discovery socket (UDP 5678, else an ephemeral port); -1 without one
    // Closes the socket for good; harmless twice.
    void stop();
};

// Opens the router's discovery socket: UDP 5678 shared with other programs, else an ephemeral
// port with a problem line; a service without a socket when neither opens.
std::shared_ptr<MNDP> startMNDP(Router& r);

// The primary router's discovery, none when it is switched off.
extern std::shared_ptr<MNDP> globalMNDP;

}  // namespace nelvar
