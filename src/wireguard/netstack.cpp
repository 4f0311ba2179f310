#include "wireguard/netstack.h"

#include <fmt/format.h>

#include "core/console.h"
#include "core/router.h"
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
    // The interface's receive path runs in a task of the router, so the router is still
    // there to take the connection; its own task keeps the router's stop waiting for it.
    h.serve = [&r](const tcpConnP& c) {
        return r.spawn([&r, c] {
            try {
                tunnelServe(r, c);
            } catch (const std::exception& e) {
                conWrite(fmt::format("  ! tunnel connection error: {}\n", e.what()));
                c->abort(tcpErr::eof);
            }
        });
    };
    return std::make_shared<userStack>(std::move(h), mtu);
}

}  // namespace nelvar
