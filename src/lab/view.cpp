// The lab view: one picture of the whole lab per tick, encoded once and handed out as it is.
// It is written straight as text, members in byte order of their keys, from the tick's
// snapshots alone: a view of a hundred routers costs no router lock and no document tree.
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/jsonout.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "lab/tick.h"

namespace nelvar {

namespace {

// A JSON object written member by member; the caller gives the keys in byte order.
class obj {
  public:
    // The object's text lasts as long as its scope: the constructor writes the opening brace and
    // the destructor the closing one. A nested obj must therefore end before its parent gets its
    // next key, which is what the bare blocks in buildView are for.
    explicit obj(std::string& out) : out_(out) { out_ += '{'; }
    ~obj() { out_ += '}'; }
    obj(const obj&) = delete;
    obj& operator=(const obj&) = delete;

    // Returns the output buffer itself, so the caller must append exactly one value right after
    // the call. The key goes out unescaped and has to be text that JSON can hold as it is.
    std::string& key(const char* k) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += k;
        out_ += "\":";
        return out_;
    }
    void str(const char* k, const std::string& v) { appendJSONString(key(k), v, false); }
    void boolean(const char* k, bool v) { key(k) += v ? "true" : "false"; }
    void integer(const char* k, int64_t v) { key(k) += std::to_string(v); }
    // A number as the saved files write it: whole numbers without a fraction.
    void number(const char* k, double v) {
        std::string& o = key(k);
        // Below 9e15 a double still holds whole numbers exactly and the cast fits an int64_t, so
        // 3.0 is written as 3, while 2.5 goes through the JSON encoder. JSON has no NaN or
        // infinity, so these become 0.
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
            o += std::to_string(static_cast<int64_t>(v));
        else if (std::isfinite(v))
            o += encodeJSON(nlohmann::ordered_json(v), -1, false);
        else
            o += '0';
    }

  private:
    std::string& out_;
    bool first_ = true;
};

int64_t roundRate(double v) {
    // Casting NaN or infinity to an integer is undefined, so it must be caught before the cast.
    // For finite rates 2.5 gives 3 and -2.5 gives -3.
    if (!std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::round(v));  // halves away from zero
}

}  // namespace

std::vector<liveTunnel> tunnelUp(Router& r) {
    std::vector<liveTunnel> out;
    const Menu* m = menuAt("/interface/wireguard/peers");
    if (!m) return out;
    for (const ItemP& it : r.itemsOf(*m)) {
        const std::string& hs = it->get("last-handshake");
        int64_t ns = 0;
        // The handshake field is read as an age: 179 seconds counts as live, exactly 180 does not.
        // A peer with an empty or unreadable age is skipped.
        if (hs.empty() || !parseDur(hs, ns) || ns >= 180LL * 1000000000LL) continue;
        out.push_back({it->get("interface"), it->get("endpoint-address"), it->get("comment")});
    }
    return out;
}

// Works in three stages: it sorts out under the lab lock which routers changed since their
// snapshot, asks the late ones for their ports, then writes the text without taking a lock. The
// maps filled by the tick's earlier steps must be complete by then, as an id missing from them is
// simply written as offline, down or without a status.
std::string TickData::buildView(Lab& lab) {
    // A router stopped or removed since its snapshot keeps its snapshot's values but offers
    // no ports any more; one that finished booting since offers its ports already.
    std::set<std::string> gone;
    // Holding shared pointers keeps these routers alive once the lab lock is released.
    std::map<std::string, std::shared_ptr<Router>> late;
    {
        std::lock_guard<std::mutex> l(lab.mu);
        for (const TickDev& d : devs) {
            if (d.kind != "router") continue;
            if (!d.p->r)
                gone.insert(d.id);
            else if (!snap(d.id))
                late[d.id] = d.p->r;
        }
    }
    std::map<std::string, std::vector<labPort>> latePorts;
    for (const auto& [id, r] : late) {
        // Each router is locked only after the lab lock has been let go, so this function never
        // holds the two together.
        std::lock_guard<std::mutex> l(r->mu);
        latePorts[id] = routerPorts(*r);
    }
    std::string out;
    // A size guess that spares repeated growth: 10 devices and 20 links reserve 1024 + 10240 +
    // 3200 = 14464 bytes. A longer view still grows the string.
    out.reserve(1024 + devs.size() * 1024 + links.size() * 160);
    {
        // This block ends before the return so that the final brace is already in the text when it
        // is handed back.
        obj top(out);
        top.integer("at", std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
        top.key("devices") += '[';
        bool firstDev = true;
        for (const TickDev& d : devs) {
            if (!firstDev) out += ',';
            firstDev = false;
            // Null when the device has no snapshot. Members such as identity and online are then
            // left out, not written empty.
            const rSnap* s = snap(d.id);
            obj o(out);
            if (s) {
                o.str("base", d.primary ? "" : "/r/" + d.id);
                o.str("board", s->board);
            }
            o.str("id", d.id);
            if (s) o.str("identity", s->identity);
            o.str("kind", d.kind);
            o.str("mac", d.mac);
            o.str("model", d.kind == "router" ? d.model : "");
            o.str("name", d.name);
            o.boolean("off", d.off);
            if (s) {
                auto on = onlineOf.find(d.id);
                o.boolean("online", on != onlineOf.end() && on->second);
            }
            o.key("ports") += '[';
            // The pointer avoids copying a list that already exists; own must outlive it, as it
            // holds the ports made up for devices that are no routers. For a router the late list
            // comes first, then the snapshot's unless the router is gone, and otherwise the list
            // stays empty.
            std::vector<labPort> own;
            const std::vector<labPort>* ports = &own;
            if (d.kind != "router")
                own = devicePorts(d.kind, d.ports);
            else if (auto lp = latePorts.find(d.id); lp != latePorts.end())
                ports = &lp->second;
            else if (s && !gone.count(d.id))
                ports = &s->labPorts;
            bool firstPort = true;
            for (const labPort& p : *ports) {
                if (!firstPort) out += ',';
                firstPort = false;
                const rPort* rp = nullptr;
                const std::vector<std::string>* addrs = nullptr;
                if (s)
                    if (auto sp = s->ports.find(p.ID); sp != s->ports.end()) {
                        rp = &sp->second;
                        // Addresses are kept by interface name, so the lookup uses the port's l3
                        // interface: a port whose l3 is "bridge1" shows the first address of
                        // bridge1.
                        if (auto a = s->addrs.find(rp->l3);
                            a != s->addrs.end() && !a->second.empty())
                            addrs = &a->second;
                    }
                // The snapshot's values are tested for in several places because the optional
                // members have to fall between the fixed ones to keep the keys in byte order.
                obj e(out);
                if (addrs) e.str("addr", addrs->front());
                if (rp) e.boolean("disabled", rp->disabled);
                e.str("id", p.ID);
                e.str("kind", p.Kind);
                e.str("name", p.Name);
                if (rp) e.number("rx", rp->rx);
                e.str("speed", p.Speed);
                if (rp) {
                    e.number("tx", rp->tx);
                    e.boolean("up", rp->running);
                    e.boolean("virtual", rp->cable && !rp->labCable && !rp->radio);
                }
            }
            out += ']';
            o.boolean("primary", d.primary);
            if (s && s->hasSvc) {
                // Both objects write to the same string, so svc has to close before o goes on. The
                // map's own order supplies the byte order of the service names.
                obj svc(o.key("services"));
                for (const auto& [name, port] : s->svcPorts) svc.integer(name.c_str(), port);
            }
            // Booting wins over the running flag, and other states shrink to running or off. A
            // device that is neither a router nor has a snapshot gets no state at all.
            if (s)
                o.str("state", s->state == "booting" ? "booting" : s->running ? "running" : "off");
            else if (d.kind == "router")
                o.str("state", "failed");
            if (auto st = devStates.find(d.id); st != devStates.end()) {
                const labDevState& ds = st->second;
                obj so(o.key("status"));
                if (!ds.Addr.empty()) so.str("addr", ds.Addr);
                so.integer("down", 0);
                so.boolean("online", ds.Online);
                so.str("status", ds.Status);
                so.integer("up", 0);
                if (!ds.User.empty()) so.str("user", ds.User);
                if (!ds.Via.empty()) so.str("via", ds.Via);
            }
            if (s) {
                o.key("tunnel") += '[';
                bool first = true;
                for (const liveTunnel& tu : s->tunnels) {
                    if (!first) out += ',';
                    first = false;
                    obj te(out);
                    te.str("comment", tu.comment);
                    te.str("endpoint", tu.endpoint);
                    te.str("iface", tu.iface);
                }
                out += ']';
                o.key("uplinks") += '[';
                // The flag is shared with the tunnel list above; without this reset the first
                // uplink would follow a stray comma.
                first = true;
                if (auto v = views.find(d.id); v != views.end() && v->second)
                    for (const auto& [iface, lease] : v->second->dhcp) {
                        if (!first) out += ',';
                        first = false;
                        obj u(out);
                        u.str("addr", lease.Addr);
                        u.str("from", lease.From);
                        u.str("iface", iface);
                        u.str("mode", lease.Mode);
                    }
                out += ']';
                auto via = viaOf.find(d.id);
                o.str("via", via != viaOf.end() ? via->second : "");
            }
            o.number("x", d.x);
            o.number("y", d.y);
        }
        out += ']';
        top.key("links") += '[';
        bool firstLink = true;
        for (const LabLink& k : links) {
            auto lu = linkUp.find(k.ID);
            bool up = lu != linkUp.end() && lu->second;
            double ab = 0, ba = 0;
            // Gives the port at one end only if it belongs to a router with a snapshot and is
            // running, and null otherwise, which lets the other end supply the rates.
            auto runningPort = [&](const LabEnd& e) -> const rPort* {
                const rSnap* s = snap(e.Dev);
                if (!s) return nullptr;
                auto p = s->ports.find(e.Port);
                return p != s->ports.end() && p->second.running ? &p->second : nullptr;
            };
            // ab is the flow from end a to end b, so it is what A sends or what B receives. If
            // only B's port runs, with rx 800 and tx 200, ab is 800 and ba is 200. When both run,
            // A's figures are used.
            if (const rPort* p = runningPort(k.A)) {
                ab = p->tx;
                ba = p->rx;
            } else if (const rPort* q = runningPort(k.B)) {
                ab = q->rx;
                ba = q->tx;
            } else {
                // With no running router port at either end, the rates come from the router that
                // serves the device, found through Via and the client key. They are the client's
                // own down and up: a client at end b with 900 down and 100 up gives ab 900 and ba
                // 100. If both ends have such rates, those of b stand, as it is visited last.
                for (int end = 0; end < 2; end++) {
                    const LabEnd& e = end == 0 ? k.A : k.B;
                    auto st = devStates.find(e.Dev);
                    if (st == devStates.end()) continue;
                    const rSnap* s = snap(st->second.Via);
                    if (!s) continue;
                    auto cr = s->clRate.find("dev:" + e.Dev);
                    if (cr == s->clRate.end()) continue;
                    auto [down, upRate] = cr->second;
                    ab = end == 0 ? upRate : down;
                    ba = end == 0 ? down : upRate;
                }
            }
            // A port can run and show traffic while the link itself is down, so the rates are
            // cleared after they are found.
            if (!up) ab = ba = 0;
            if (!firstLink) out += ',';
            firstLink = false;
            obj l(out);
            {
                obj a(l.key("a"));
                a.str("dev", k.A.Dev);
                a.str("port", k.A.Port);
            }
            l.integer("ab", roundRate(ab));
            {
                obj b(l.key("b"));
                b.str("dev", k.B.Dev);
                b.str("port", k.B.Port);
            }
            l.integer("ba", roundRate(ba));
            l.str("color", k.Color);
            l.str("id", k.ID);
            l.str("kind", k.Kind);
            l.boolean("up", up);
        }
        out += ']';
    }
    return out;
}

}  // namespace nelvar
