// The datagram side of a WireGuard interface: one UDP socket that serves IPv4 and IPv6
// peers alike, and the peer addresses it sends to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "script/ros_addr.h"

namespace nelvar {

// A UDP address of either family; IPv4 is kept in its IPv6-mapped form.
struct wgAddr {
    IPAddr ip;
    uint16_t port = 0;
    bool operator==(const wgAddr& o) const { return ip.b == o.ip.b && port == o.port; }
    // The plain address as users know it (an IPv4 peer shows without the mapping).
    std::string host() const { return fmtIP(ip); }
};

// A socket as the engine uses it; tests put in their own.
struct wgConn {
    virtual ~wgConn() = default;
    // False when the datagram could not be written.
    virtual bool send(const wgAddr& to, std::span<const uint8_t> data) = 0;
    // Waits for one datagram: its length, or -1 on an error or once closed.
    virtual long recv(std::span<uint8_t> buf, wgAddr& from) = 0;
    // Frees the port at once and wakes a waiting recv; harmless more than once.
    virtual void close() = 0;
    // Whether IPv6 peers can be reached through it.
    virtual bool dualStack() const = 0;
};

// A socket on every local address and the port (0: one the system chooses); both families
// when the PC has IPv6, else IPv4 alone. Null with the error text when it cannot bind;
// bound receives the port.
std::shared_ptr<wgConn> openUDP(int port, int& bound, std::string& err);

// The endpoint of a configured host and port: an address literal at once, a name through the
// resolver. IPv6 results only when the socket serves IPv6.
std::optional<wgAddr> resolveEndpoint(const std::string& host, int port, bool v6);

}  // namespace nelvar
