// What the lab tells one of its routers once a second; the router's simulation reads it in
// its next step. Rewritten by the lab tick under the router lock.
#pragma once

#include <map>
#include <string>

namespace nelvar {

// A lease that the lab offers a router's DHCP client.
struct labLease {
    std::string Mode;  // "none", "isp" or "router"
    std::string Addr;  // address with prefix length
    std::string GW;
    std::string DNS;   // may be empty
    std::string From;  // id of the serving lab device
};

struct LabView {
    // The interface of an /ip/dhcp-client row to the lease the lab offers there.
    std::map<std::string, labLease> dhcp;
    // Whether the lab gives this router an internet uplink.
    bool online = false;
    // The way out: "via " and a device name, or why there is none.
    std::string via;
};

}  // namespace nelvar
