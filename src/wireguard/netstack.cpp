#include "wireguard/netstack.h"

namespace nelvar {

namespace {

// Packets reach the interface and stop: nothing behind the tunnel answers yet.
struct dropStack : ipStack {
    void input(std::vector<uint8_t>) override {}
    void setAddrs(const std::vector<CIDR>&, int) override {}
    void close() override {}
};

}  // namespace

std::shared_ptr<ipStack> newIPStack(Router&, wgIface&, int) {
    return std::make_shared<dropStack>();
}

}  // namespace nelvar
