// What the WireGuard manager reads of a router's configuration each pass, and the public key
// it writes back at once.
#include <charconv>
#include <mutex>

#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "script/ros_time.h"
#include "wireguard/wireguard.h"

namespace nelvar {

namespace {

// from_chars takes no leading blanks or plus sign, and the pointer test refuses trailing text, so
// "51820" gives 51820 while "51820x", "" and a number too large for int all give 0.
int decimal(const std::string& text) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

// A path with no menu reads the same as a menu with no rows, so callers just loop over nothing.
std::vector<ItemP> listOf(Router& r, const char* path) {
    const Menu* m = menuAt(path);
    return m ? r.itemsOf(*m) : std::vector<ItemP>{};
}

}  // namespace

std::vector<IPNet> wgAllowed(const std::string& text) {
    std::vector<IPNet> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = trimSpace(std::string_view(text).substr(start, comma - start));
        start = comma + 1;
        CIDR c;
        // A piece without a length is one host of its family, so parseCIDRish's full-length
        // network is what is meant.
        if (!piece.empty() && !parseCIDRish(piece, c)) out.push_back(c.net);
    }
    return out;
}

// The router's own time notation is tried first and parseDur only if that fails. Unreadable, zero
// and negative values all come back as a zero duration.
wgDuration wgKeepalive(const std::string& text) {
    int64_t ns = 0;
    if (!parseROSTime(text, ns) && !parseDur(text, ns)) return {};
    if (ns <= 0) return {};
    return std::chrono::duration_cast<wgDuration>(std::chrono::nanoseconds(ns));
}

wgSnapshot wgConfig(Router& r) {
    wgSnapshot snap;
    // Held until the snapshot is returned, because rows are read throughout and public-key is
    // written on the way. The result holds the parsed settings, so the caller can work on it
    // without this lock.
    std::lock_guard<std::mutex> l(r.mu);
    snap.running = r.state == "running";
    std::vector<ItemP> addrs = listOf(r, "/ip/address");
    std::vector<ItemP> peerRows = listOf(r, "/interface/wireguard/peers");
    for (const ItemP& row : listOf(r, "/interface/wireguard")) {
        auto [priv, ok] = wgParseKey(row->get("private-key"));
        if (ok) {
            std::string pub = wgKeyText(wgPublic(priv));
            // Written only when it differs, so a pass over an unchanged configuration stores
            // nothing. A private key that does not parse leaves the row's public-key as it was.
            if (row->get("public-key") != pub) row->put("public-key", pub);
        }
        wgIfaceCfg c;
        c.name = row->get("name");
        c.priv = row->get("private-key");
        c.port = decimal(row->get("listen-port"));
        if (c.port < 0 || c.port > 65535) c.port = 0;
        const std::string& mtu = row->get("mtu");
        c.mtu = decimal(mtu.empty() ? "1420" : mtu);
        c.disabled = row->B("disabled");
        for (const ItemP& a : addrs) {
            if (a->get("interface") != c.name || a->B("disabled")) continue;
            const std::string& text = a->get("address");
            CIDR cidr;
            // The slash is tested first because parseCIDRish also accepts a bare address, which
            // would become a single-host network. It returns true on failure, hence the unnegated
            // call; IPv6 addresses are passed over.
            if (text.find('/') == std::string::npos || parseCIDRish(text, cidr) || !cidr.addr.v4())
                continue;
            c.addrs.push_back(cidr);
        }
        for (const ItemP& p : peerRows) {
            if (p->get("interface") != c.name) continue;
            wgPeerCfg pc;
            pc.id = p->get(".id");
            pc.pub = p->get("public-key");
            pc.psk = p->get("preshared-key");
            pc.host = p->get("endpoint-address");
            pc.port = decimal(p->get("endpoint-port"));
            pc.allowed = wgAllowed(p->get("allowed-address"));
            pc.keepalive = wgKeepalive(p->get("persistent-keepalive"));
            pc.disabled = p->B("disabled");
            c.peers.push_back(std::move(pc));
        }
        // Disabled interfaces and peers stay in the snapshot with their flag set; only disabled
        // addresses are left out.
        snap.ifaces.push_back(std::move(c));
    }
    return snap;
}

}  // namespace nelvar
