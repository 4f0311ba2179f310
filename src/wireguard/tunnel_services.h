// Which of the router's management services a tunnel peer reaches, and the hand-over of an
// established tunnel connection to the service's one entry for connections.
#pragma once

#include <cstdint>
#include <string>

#include "script/ros_addr.h"
#include "wireguard/ipstack.h"

namespace nelvar {

struct Router;

struct tunnelSvc {
    std::string name;     // empty when no enabled service uses the port
    std::string address;  // its address list
};
// The first enabled /ip/service row whose port text is the port; takes the router lock.
tunnelSvc tunnelService(Router& r, uint16_t port);
// An empty list allows everyone; a piece without "/" is one host; pieces that do not parse
// are passed over.
bool addrAllowed(const IPAddr& a, const std::string& list);
bool tunnelAccepts(Router& r, uint16_t port, uint32_t peer);
// Serves an established connection to its end: through a socketpair to Services::adopt,
// with a pump each way between the pair and the connection.
void tunnelServe(Router& r, const tcpConnP& c);
// The pump alone, for a connection and one end of a socketpair (which it takes over and
// closes once both directions have ended).
void tunnelPump(const tcpConnP& c, int fd);

}  // namespace nelvar
