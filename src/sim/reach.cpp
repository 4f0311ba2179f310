// Whether an address would answer a probe from the router, worked out from the simulated
// network without sending anything.
#include <openssl/evp.h>

#include "config/routes.h"
#include "core/router.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

bool isLoopback(const IPPrefix& a) {
    if (a.v4) return a.bytes[0] == 127;
    // For IPv6 just one address counts as loopback, so all sixteen bytes are compared rather than
    // a prefix.
    IPPrefix one;
    one.bytes[15] = 1;
    return a.bytes == one.bytes;
}

bool isPrivate(const IPPrefix& a) {
    const auto& b = a.bytes;
    // Masking with 0xFE ignores the lowest bit, so first bytes 0xFC and 0xFD both match: the range
    // fc00::/7.
    if (!a.v4) return (b[0] & 0xFE) == 0xFC;
    // The mask 0xF0 keeps the high half of the second byte: 172.31 matches since 31 & 0xF0 is 16,
    // while 172.32 gives 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

bool privateAddress(const std::string& text) {
    IPPrefix a;
    return parseAddr(text, a) && isPrivate(a);
}

probe Sim::reach(const std::string& text) {
    Router& R = *r;
    IPPrefix a;
    if (!parseAddr(text, a)) return {};
    if (isLoopback(a)) return {true, 64, 0.05};

    for (const ItemP& row : simrows::list(R, "/ip/address")) {
        const std::string& addr = row->get("address");
        if (addr.substr(0, addr.find('/')) == text) return {true, 64, 0.08};
    }
    for (const ItemP& c : simrows::list(R, "/sim/client")) {
        if (c->get("address") != text || c->get("status") != "connected") continue;
        ItemP port = R.byName("/interface", c->get("port"));
        const std::string type = port ? port->get("type") : "";
        double base = type == "wlan" || type == "wifi" ? 3.0 : 0.6;
        return {true, 64, base + 3 * uniform()};
    }
    for (const ItemP& route : simrows::list(R, "/ip/route")) {
        if (!route->B("connect")) continue;
        IPPrefix dst;
        if (!parsePrefix(route->get("dst-address"), dst) || !dst.contains(a)) continue;
        // The PC's own network lies behind the WAN port; nothing else answers there.
        if (route->get("gateway").rfind("ether1", 0) == 0) return {true, 64, 0.5 + uniform()};
        // The first connected network that holds the address settles the answer: no own address or
        // connected client matched above, so nobody is there to reply.
        return {};
    }
    if (isPrivate(a) || !wanUp()) return {};

    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest of the text fixes the TTL and base delay, so repeated probes of one address
    // differ only in loss and jitter.
    EVP_Digest(text.data(), text.size(), h, &len, EVP_md5(), nullptr);
    const int n = below(100);
    const double u = uniform();
    // One probe in a hundred is lost (n is 0). With h[0] = 51 and h[1] = 45 the TTL is 117 - 5 =
    // 112 and the delay 8 + 18 = 26 ms plus under 6 ms of jitter.
    return {n != 0, 117 - h[1] % 20, 8 + h[0] / 255.0 * 90 + 6 * u};
}

}  // namespace nelvar
