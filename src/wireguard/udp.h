// The datagram side of a WireGuard interface: one UDP socket that serves IPv4 and IPv6
// peers alike, and the peer addresses it sends to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// A datagram of an outgoing batch; sent tells whether it was written.
struct wgDatagram {
    wgAddr to;
    std::vector<uint8_t> data;
    bool sent = false;
};

// A place for one received datagram of a batch.
struct wgSlot {
    std::span<uint8_t> buf;
    size_t len = 0;
    wgAddr from;
};

// A socket as the engine uses it; tests put in their own.
struct wgConn {
    virtual ~wgConn() = default;
    // False when the datagram could not be written.
    virtual bool send(const wgAddr& to, std::span<const uint8_t> data) = 0;
    // Waits for one datagram: its length, or -1 on an error or once closed.
    virtual long recv(std::span<uint8_t> buf, wgAddr& from) = 0;
    // Writes the datagrams in order, each on its own as send does; a socket may hand the
    // system several at once.
    virtual void sendMany(std::span<wgDatagram> list) {
        for (wgDatagram& d : list) d.sent = send(d.to, d.data);
    }
    // Waits for one datagram and takes those already waiting behind it, one per slot: their
    // count, or -1 as recv. Without wait it takes only what is waiting already: 0 when
    // nothing is.
    virtual long recvMany(std::span<wgSlot> slots, bool wait = true) {
        if (slots.empty()) return -1;
        if (!wait) return 0;
        const long n = recv(slots[0].buf, slots[0].from);
        if (n < 0) return -1;
        slots[0].len = static_cast<size_t>(n);
        return 1;
    }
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
