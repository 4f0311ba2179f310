/*
 * Drives the simulated network: each call of step advances tick by one second and runs the stages
 * in a fixed order. One trafficSums is filled by the client pass and handed on to the counters and
 * the CPU load. The random helpers draw from a generator that newSim seeds from the host clock, so
 * runs differ. The counting helpers stop at the limits of int64_t instead of overflowing.
 */
#include "sim/sim.h"

#include <chrono>
#include <limits>

#include "core/router.h"
#include "core/values.h"
#include "sim/rows.h"

namespace nelvar {

std::shared_ptr<Sim> newSim(Router& r) {
    auto s = std::make_shared<Sim>();
    s->r = &r;
    s->rnd.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    return s;
}

int Sim::below(int n) {
    // A uniform distribution needs its upper bound to be no less than its lower one, so an n of
    // zero or less must not reach it.
    if (n <= 1) return 0;
    return std::uniform_int_distribution<int>(0, n - 1)(rnd);
}

double Sim::uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rnd); }

void Sim::step() {
    tick++;
    updateLinks();
    ItemP settings = r->single("/sim/settings");
    // Inside the lab the lab decides whether the uplink carries traffic.
    const bool online = wanUp();
    autoClients(*settings, simrows::list(*r, "/sim/client"));
    // Read again: the automatic clients came and went.
    const std::vector<ItemP> clients = simrows::list(*r, "/sim/client");
    trafficSums sums;
    clientTraffic(clients, online, sums);
    queueCounters(sums);
    interfaceCounters(sums);
    registrationCounters();
    firewallCounters(sums);
    // Must follow interfaceCounters, the one counter stage that can write to sums.
    cpuLoad(sums.etherMbps);
    leaseAgeing();
    cookieAgeing();
    // The DHCP client follows the router's own uplink even inside the lab.
    updateDHCPClient(physWanUp());
    // Runs on ticks 1, 6, 11 and so on, so the first step already builds the table.
    if (tick % 5 == 1) rebuildConnections();
    netwatch();
    radiusTick();
    scheduler();
    neighbourAgeing();
}

double Sim::level() {
    const std::string& l = r->single("/sim/settings")->get("traffic-level");
    if (l == "low") return 0.4;
    if (l == "high") return 1.6;
    if (l == "extreme") return 3.0;
    return 1.0;
}

bool Sim::isWAN(const std::string& name) {
    for (const ItemP& m : simrows::list(*r, "/interface/list/member"))
        if (m->get("list") == "WAN" && m->get("interface") == name) return true;
    return false;
}

std::pair<int64_t, int64_t> parsePair(const std::string& text) {
    size_t slash = text.find('/');
    if (slash == std::string::npos) {
        int64_t v = parseRate(text);
        return {v, v};
    }
    return {parseRate(text.substr(0, slash)), parseRate(text.substr(slash + 1))};
}

void addInt(Item& row, const std::string& field, int64_t n) {
    int64_t v = 0;
    if (!parseInt(row.get(field), v)) v = 0;
    row[field] = std::to_string(countUp(v, n));
}

int64_t countUp(int64_t v, int64_t n) {
    int64_t out = 0;
    if (!__builtin_add_overflow(v, n, &out)) return out;
    // A sum can overflow only when both numbers have the same sign, so the sign of n tells which
    // limit was passed.
    return n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t wholeCount(double v) {
    // 2^63 itself is the first double past the largest count.
    constexpr double top = 9223372036854775808.0;
    // Written as a negation so that NaN, for which every ordered comparison is false, also lands
    // here and becomes 0.
    if (!(v > -top)) return v != v ? 0 : std::numeric_limits<int64_t>::min();
    // Casting a double outside the range of int64_t is undefined behaviour, so both ends are
    // handled before the cast.
    if (v >= top) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

int64_t simrows::unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace nelvar
