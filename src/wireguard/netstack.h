// The IPv4 side of a WireGuard interface: what it does with the packets that arrive through
// the tunnel. The engine sees only this; tests put in their own.
#pragma once

#include <memory>
#include <vector>

#include "script/ros_addr.h"

namespace nelvar {

struct Router;
struct wgIface;

struct ipStack {
    virtual ~ipStack() = default;
    // One inner packet, already checked against the peer's allowed addresses. Called with no
    // engine lock held; it may answer at once through sendIP of the interface.
    virtual void input(std::vector<uint8_t> packet) = 0;
    // The interface's addresses and MTU; called under the interface lock.
    virtual void setAddrs(const std::vector<CIDR>& addrs, int mtu) = 0;
    // Ends everything the stack holds; called once, when the interface closes.
    virtual void close() = 0;
};

std::shared_ptr<ipStack> newIPStack(Router& r, wgIface& ifc, int mtu);

}  // namespace nelvar
