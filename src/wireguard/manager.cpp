// The WireGuard manager of a router: once a second it brings the running interfaces in line
// with the configuration, drives their timers and writes their statistics back.
#include <fmt/format.h>

#include <set>
#include <thread>

#include "core/console.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "wireguard/netstack.h"
#include "wireguard/wireguard.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

// A peer without an endpoint is looked up again only after more than this long, so a name that
// fails is not asked for on each one-second run.
constexpr auto kResolveRetry = 10s;
// A configured MTU below this is ignored and the interface keeps the one it has.
constexpr int kMinMTU = 1280;

WgKey labelled(std::string_view label, const WgKey& pub) {
    return wgHash({wgBytes(label), wgBytes(pub)});
}

}  // namespace

// The router and the job's closures share the manager, so it lives as long as the last of them.
PeriodicJob wireguardJob(Router& r) {
    auto m = std::make_shared<WGManager>(r);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.wg = m;
    }
    PeriodicJob job;
    job.name = "wireguard";
    job.period = 1s;
    job.run = [m] { m->sync(); };
    // The first lock is released before the router's is taken, so the two are not nested here. A
    // running interface counts even when its row is gone, since sync still has to close it.
    job.apart = [m, &r] {
        {
            std::lock_guard<std::mutex> l(m->mu);
            if (!m->ifaces.empty()) return true;
        }
        std::lock_guard<std::mutex> l(r.mu);
        auto t = r.T.find("/interface/wireguard");
        return t != r.T.end() && !t->second.Items.empty();
    };
    job.atStop = [m] {
        std::lock_guard<std::mutex> l(m->mu);
        for (auto& [name, ifc] : m->ifaces) ifc->close();
    };
    return job;
}

void WGManager::sync() {
    wgSnapshot snap = wgConfig(*r);
    std::vector<wgIfaceP> list;
    {
        std::lock_guard<std::mutex> l(mu);
        std::set<std::string> wanted;
        // With the router not running, wanted stays empty and the second loop closes every
        // interface.
        if (snap.running) {
            for (const wgIfaceCfg& c : snap.ifaces) {
                if (c.disabled) continue;
                auto [priv, ok] = wgParseKey(c.priv);
                // A row whose key does not parse is not wanted either, so an interface already
                // running under that name is closed below.
                if (!ok) continue;
                wanted.insert(c.name);
                auto it = ifaces.find(c.name);
                if (it != ifaces.end()) {
                    // Port 0 accepts whatever port is bound. With 5000 configured, 5000 bound and
                    // no error, a change to 5001 restarts the interface; had 5000 been taken and
                    // 40000 bound instead, err is set and the difference is tolerated.
                    wgIface& ifc = *it->second;
                    // A port taken by someone else leaves the interface on a chosen one; it
                    // stays there until the key changes or it is disabled and enabled.
                    if (ifc.priv != priv ||
                        (c.port != 0 && c.port != ifc.port && ifc.err.empty())) {
                        ifc.close();
                        ifaces.erase(it);
                        // The erased iterator is invalid; the end value also makes the next test
                        // start the replacement.
                        it = ifaces.end();
                    }
                }
                if (it == ifaces.end())
                    it = ifaces.emplace(c.name, start(c.name, c.port, priv)).first;
                // This runs for new and existing interfaces alike, on each pass, so update must
                // leave unchanged peers and their sessions alone.
                it->second->update(c);
            }
        }
        for (auto it = ifaces.begin(); it != ifaces.end();) {
            if (wanted.count(it->first)) {
                ++it;
                continue;
            }
            it->second->close();
            it = ifaces.erase(it);
        }
        // The copied pointers keep the interfaces alive while tick and writeStats work without the
        // manager's lock.
        for (const auto& [name, ifc] : ifaces) list.push_back(ifc);
    }
    for (const wgIfaceP& ifc : list) ifc->tick();
    writeStats(list);
}

// Called with mu held. It always returns an interface, even without a socket, so that the map has
// an entry to report as not running.
wgIfaceP WGManager::start(const std::string& name, int port, const WgKey& priv) {
    wgIfaceP ifc = wgIface::create(name, priv);
    ifc->mgr = this;
    ifc->clock = clock;
    ifc->verbose = r->Opt.Verbose;

    std::string err;
    // Port 5000 gives the tries 5000, then 0, where the system picks a free port; port 0 gives
    // just that one try.
    for (int p : port != 0 ? std::vector<int>{port, 0} : std::vector<int>{0}) {
        int bound = 0;
        if (auto c = openUDP(p, bound, err)) {
            ifc->conn = c;
            ifc->port = bound;
            if (p == 0 && port != 0)
                ifc->err =
                    fmt::format("listen-port {} is in use on this PC, using {}", port, bound);
            break;
        }
    }
    if (!ifc->conn) {
        ifc->err = err;
        ifc->closed = true;
        problem(fmt::format("wireguard {}: {}", name, ifc->err));
        return ifc;
    }
    if (!ifc->err.empty()) problem(fmt::format("wireguard {}: {}", name, ifc->err));
    // The stack is set before the reading task starts, so that readLoop finds it in place. The
    // task's own pointer keeps the interface alive after the map drops it.
    ifc->stack = newIPStack(*r, *ifc, ifc->mtu);
    // A router that is stopping takes no new task: the interface then closes at once.
    if (!r->spawn([ifc] {
            nameTask(("wg " + ifc->name).c_str());
            ifc->readLoop();
        }))
        ifc->close();
    return ifc;
}

wgIfaceP wgIface::create(const std::string& name, const WgKey& priv) {
    auto ifc = std::make_shared<wgIface>();
    ifc->name = name;
    ifc->priv = priv;
    ifc->pub = wgPublic(priv);
    // Both keys come from the interface's own public key, as WireGuard keys these MACs by the
    // receiver; the ones for sending are derived per peer in update.
    ifc->mac1Key = labelled("mac1----", ifc->pub);
    ifc->cookies.setKey(labelled("cookie--", ifc->pub));
    return ifc;
}

void wgIface::update(const wgIfaceCfg& c) {
    // Names are resolved after the locks are released: a slow resolver must not hold up
    // the interface's traffic.
    struct lookup {
        wgPeerP peer;
        std::string host;
        int port;
    };
    std::vector<lookup> lookups;
    {
        std::lock_guard<std::mutex> li(mu);
        if (c.mtu >= kMinMTU) mtu = c.mtu;
        addrs = c.addrs;
        if (stack) stack->setAddrs(addrs, mtu);

        // Peers are matched by public key to keep their sessions. The queue handles duplicates:
        // two rows with one key take the first and second old peer in order, and a peer no row
        // takes is dropped below.
        std::map<WgKey, std::deque<wgPeerP>> old;
        for (const wgPeerP& p : peers) old[p->pub].push_back(p);
        std::vector<wgPeerP> kept;
        const wgInstant now = clock.mono();
        for (const wgPeerCfg& pc : c.peers) {
            auto [pub, ok] = wgParseKey(pc.pub);
            if (!ok) continue;
            wgPeerP p;
            if (auto it = old.find(pub); it != old.end() && !it->second.empty()) {
                p = it->second.front();
                it->second.pop_front();
            } else {
                p = std::make_shared<wgPeer>();
                p->ifc = this;
                p->pub = pub;
                // Computed once per peer, as neither key changes in its lifetime: sync replaces
                // the whole interface when the private key changes.
                p->ss = wgDH(priv, pub).first;
                p->mac1Key = labelled("mac1----", pub);
                p->cookieKey = labelled("cookie--", pub);
            }
            std::lock_guard<std::mutex> lp(p->mu);
            p->id = pc.id;
            auto [psk, pskOK] = wgParseKey(pc.psk);
            p->psk = pskOK ? psk : WgKey{};
            p->allowed = pc.allowed;
            p->keepalive = pc.keepalive;
            // Only the change to disabled drops the keys, not each later pass.
            if (pc.disabled && !p->disabled) p->dropKeys();
            p->disabled = pc.disabled;
            // A lookup is due when the host or port changed, or when there is still no endpoint
            // and the retry time has passed.
            if (!pc.host.empty() && pc.port > 0 &&
                (pc.host != p->epHost || pc.port != p->epPort ||
                 (!p->endpoint && now - p->resolvedAt > kResolveRetry))) {
                p->epHost = pc.host;
                p->epPort = pc.port;
                // Set before the lookup, so that a failed one also waits out the retry time.
                p->resolvedAt = now;
                lookups.push_back({p, pc.host, pc.port});
            }
            kept.push_back(p);
        }
        for (const auto& [key, left] : old) {
            for (const wgPeerP& p : left) {
                // The index holds peers too, so a removed peer's entries must go before its keys
                // are wiped.
                std::erase_if(index, [&](const auto& e) { return e.second.peer == p; });
                std::lock_guard<std::mutex> lp(p->mu);
                p->cur.reset();
                p->prev.reset();
                p->next.reset();
                p->hs.wipe();
            }
        }
        peers = std::move(kept);
    }
    const bool v6 = conn && conn->dualStack();
    for (const lookup& q : lookups) {
        std::optional<wgAddr> a = resolveEndpoint(q.host, q.port, v6);
        if (!a) continue;
        std::lock_guard<std::mutex> lp(q.peer->mu);
        // The lock was free during the lookup, so the answer counts only if the peer still has the
        // host and port asked for.
        if (q.peer->epHost == q.host && q.peer->epPort == q.port) q.peer->endpoint = *a;
    }
}

// Figures are gathered under the interface and peer locks and written under the router's, so that
// these are not held together.
void WGManager::writeStats(const std::vector<wgIfaceP>& list) {
    struct stat {
        wgInstant last;
        uint64_t rx, tx;
        std::string epAddr, epPt;
    };
    std::map<std::string, stat> stats;
    std::map<std::string, std::string> running;
    for (const wgIfaceP& ifc : list) {
        {
            std::lock_guard<std::mutex> li(ifc->mu);
            for (const wgPeerP& p : ifc->peers) {
                std::lock_guard<std::mutex> lp(p->mu);
                stat s{p->lastHS, p->rx.load(), p->tx.load(), "", ""};
                if (p->endpoint) {
                    s.epAddr = p->endpoint->host();
                    s.epPt = std::to_string(p->endpoint->port);
                }
                stats[p->id] = std::move(s);
            }
        }
        running[ifc->name] = ifc->closed.load() ? "false" : "true";
    }
    const wgInstant now = clock.mono();

    std::lock_guard<std::mutex> l(r->mu);
    if (const Menu* m = menuAt("/interface/wireguard/peers")) {
        for (const ItemP& row : r->itemsOf(*m)) {
            auto it = stats.find(row->get(".id"));
            if (it == stats.end()) continue;
            const stat& s = it->second;
            // A peer with no handshake yet leaves the field untouched. Otherwise the age is cut to
            // whole seconds, 75.9 s becoming 75 s, then turned into nanoseconds for fmtDur.
            if (s.last != wgInstant{}) {
                auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - s.last);
                row->put(
                    "last-handshake",
                    fmtDur(std::chrono::duration_cast<std::chrono::nanoseconds>(secs).count()));
            }
            row->put("rx", std::to_string(s.rx));
            row->put("tx", std::to_string(s.tx));
            // Without an endpoint both texts are empty, which clears an older address.
            row->put("current-endpoint-address", s.epAddr);
            row->put("current-endpoint-port", s.epPt);
        }
    }
    if (const Menu* m = menuAt("/interface/wireguard")) {
        for (const ItemP& row : r->itemsOf(*m)) {
            // A disabled interface is no longer in the list, so its state comes from the row
            // itself.
            if (auto it = running.find(row->get("name")); it != running.end())
                row->put("running", it->second);
            else if (row->B("disabled"))
                row->put("running", "false");
        }
    }
}

}  // namespace nelvar
