#include "wireguard/netstack.h"

#include "wireguard/ipstack.h"
#include "wireguard/tunnel_services.h"
#include "wireguard/wireguard.h"

namespace nelvar {

std::shared_ptr<ipStack> newIPStack(Router& r, wgIface& ifc, int mtu) {
    stackHooks h;
    // Connections may outlive the interface by a little (their pumps still write): the
    // interface is reached only while it exists.
    h.send = [w = ifc.weak_from_this()](std::span<const uint8_t> d) {
        if (auto i = w.lock()) i->sendIP(d);
    };
    h.accepts = [&r](uint16_t port, uint32_t peer) { return tunnelAccepts(r, port, peer); };
    h.serve = [&r](const tcpConnP& c) { tunnelServe(r, c); };
    return std::make_shared<userStack>(std::move(h), mtu);
}

}  // namespace nelvar
