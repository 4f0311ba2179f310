// The lab view: one picture of the whole lab per tick, encoded once and handed out as it is.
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

using json = nlohmann::json;

int64_t roundRate(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::round(v));  // halves away from zero
}

// The router's WireGuard peers that completed a handshake within the last three minutes.
json tunnelUp(Router& r) {
    json out = json::array();
    std::lock_guard<std::mutex> l(r.mu);
    const Menu* m = menuAt("/interface/wireguard/peers");
    if (!m) return out;
    for (const ItemP& it : r.itemsOf(*m)) {
        const std::string& hs = it->get("last-handshake");
        int64_t ns = 0;
        if (hs.empty() || !parseDur(hs, ns) || ns >= 180LL * 1000000000LL) continue;
        out.push_back(json{{"iface", it->get("interface")},
                           {"endpoint", it->get("endpoint-address")},
                           {"comment", it->get("comment")}});
    }
    return out;
}

json number(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
        return static_cast<int64_t>(v);
    return std::isfinite(v) ? json(v) : json(0);
}

}  // namespace

std::string TickData::buildView(Lab& lab) {
    json devices = json::array();
    for (const TickDev& d : devs) {
        json o{{"id", d.id},
               {"kind", d.kind},
               {"name", d.name},
               {"x", number(d.x)},
               {"y", number(d.y)},
               {"primary", d.primary},
               {"model", d.kind == "router" ? d.model : ""},
               {"mac", d.mac},
               {"off", d.off}};
        const rSnap* s = snap(d.id);
        json ports = json::array();
        for (const labPort& p : lab.portsOf(d.p)) {
            json e{{"id", p.ID}, {"name", p.Name}, {"kind", p.Kind}, {"speed", p.Speed}};
            if (s)
                if (auto sp = s->ports.find(p.ID); sp != s->ports.end()) {
                    const rPort& rp = sp->second;
                    e["up"] = rp.running;
                    e["disabled"] = rp.disabled;
                    e["virtual"] = rp.cable && !rp.labCable && !rp.radio;
                    e["rx"] = number(rp.rx);
                    e["tx"] = number(rp.tx);
                    if (auto a = s->addrs.find(rp.l3); a != s->addrs.end() && !a->second.empty())
                        e["addr"] = a->second.front();
                }
            ports.push_back(std::move(e));
        }
        o["ports"] = std::move(ports);
        if (s) {
            o["identity"] = s->identity;
            o["state"] = s->state == "booting" ? "booting" : s->running ? "running" : "off";
            o["online"] = onlineOf.count(d.id) ? onlineOf[d.id] : false;
            o["via"] = viaOf.count(d.id) ? viaOf[d.id] : "";
            o["board"] = s->board;
            o["base"] = d.primary ? "" : "/r/" + d.id;
            if (s->hasSvc) o["services"] = s->svcPorts;
            json uplinks = json::array();
            if (auto v = views.find(d.id); v != views.end() && v->second)
                for (const auto& [iface, lease] : v->second->dhcp)
                    uplinks.push_back(json{{"iface", iface},
                                           {"mode", lease.Mode},
                                           {"addr", lease.Addr},
                                           {"from", lease.From}});
            o["uplinks"] = std::move(uplinks);
            o["tunnel"] = tunnelUp(*s->r);
        } else if (d.kind == "router") {
            o["state"] = "failed";
        }
        if (auto st = devStates.find(d.id); st != devStates.end()) {
            const labDevState& ds = st->second;
            json so{{"status", ds.Status}, {"online", ds.Online}, {"down", 0}, {"up", 0}};
            if (!ds.Addr.empty()) so["addr"] = ds.Addr;
            if (!ds.Via.empty()) so["via"] = ds.Via;
            if (!ds.User.empty()) so["user"] = ds.User;
            o["status"] = std::move(so);
        }
        devices.push_back(std::move(o));
    }
    json linkList = json::array();
    for (const LabLink& k : links) {
        bool up = linkUp[k.ID];
        double ab = 0, ba = 0;
        auto runningPort = [&](const LabEnd& e) -> const rPort* {
            const rSnap* s = snap(e.Dev);
            if (!s) return nullptr;
            auto p = s->ports.find(e.Port);
            return p != s->ports.end() && p->second.running ? &p->second : nullptr;
        };
        if (const rPort* p = runningPort(k.A)) {
            ab = p->tx;
            ba = p->rx;
        } else if (const rPort* q = runningPort(k.B)) {
            ab = q->rx;
            ba = q->tx;
        } else {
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
        if (!up) ab = ba = 0;
        linkList.push_back(json{{"id", k.ID},
                                {"a", json{{"dev", k.A.Dev}, {"port", k.A.Port}}},
                                {"b", json{{"dev", k.B.Dev}, {"port", k.B.Port}}},
                                {"kind", k.Kind},
                                {"color", k.Color},
                                {"up", up},
                                {"ab", roundRate(ab)},
                                {"ba", roundRate(ba)}});
    }
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    json v{{"devices", std::move(devices)}, {"links", std::move(linkList)}, {"at", at}};
    return encodeJSON(nlohmann::ordered_json(v), -1, false);
}

}  // namespace nelvar
