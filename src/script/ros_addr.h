// Address texts as scripts read and write them: IPv4 and IPv6 addresses, networks in CIDR
// notation, address arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/values.h"
#include "script/ros_value.h"

namespace nelvar {

// Dotted IPv4 with exactly four numbers of 0 to 255 and no leading zeros.
bool parseIPv4(std::string_view s, uint32_t& out);

// An IPv4 or IPv6 address as 16 bytes; an IPv4 address is kept in its IPv6-mapped form.
struct IPAddr {
    std::array<uint8_t, 16> b{};
    // An IPv4 address, written either way (1.2.3.4 or ::ffff:1.2.3.4).
    bool v4() const;
    uint32_t v4num() const;
};
// Either family; IPv6 text without a zone.
bool parseIP(std::string_view s, IPAddr& out);
bool parseIPv6(std::string_view s, IPAddr& out);
// Dotted for an IPv4 address, the shortest standard form otherwise.
std::string fmtIP(const IPAddr& a);

// A network: the address with its host bits cleared and the prefix length.
struct IPNet {
    IPAddr net;
    int bits = 0;  // counted over the 16 bytes, so an IPv4 network has at least 96
    bool v4 = false;
    // An address of the other family is never inside.
    bool contains(const IPAddr& a) const;
};

// The address moved by n, wrapping around modulo 2^32; none for text that is no IPv4.
std::optional<Value> ipAdd(std::string_view addr, int64_t n);
// An IPv4 address without "/" gets "/32"; everything else is returned unchanged.
std::string normPrefix(std::string_view text);

// An address with or without a prefix length: the address as written and its network (the
// host itself when there is no "/"). Returns the error text on failure.
struct CIDR {
    IPAddr addr;
    IPNet net;
};
std::optional<std::string> parseCIDRish(std::string_view text, CIDR& out);

}  // namespace nelvar
