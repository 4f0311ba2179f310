// Connected routes and the address arithmetic behind them. Router::rebuildRoutes (declared in
// core/router.h) keeps /ip/route in step with /ip/address.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace nelvar {

// An IPv4 or IPv6 address with a prefix length.
struct IPPrefix {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
    int len = 0;

    // The address with its host bits cleared.
    IPPrefix network() const;
    // The address alone, as text.
    std::string addrText() const;
    // True when the address ip (of the same family) lies inside this prefix.
    bool contains(const IPPrefix& ip) const;
};

// Reads "192.168.88.1/24" (a prefix length is required); false when it does not parse.
bool parsePrefix(const std::string& text, IPPrefix& out);
// Reads an address without a prefix length, as a full-length prefix.
bool parseAddr(const std::string& text, IPPrefix& out);

// The network address of "address/length" without the length ("192.168.88.0" for
// "192.168.88.1/24"); empty when the text is no address with a prefix length.
std::string networkOf(const std::string& addressWithLen);

}  // namespace nelvar
