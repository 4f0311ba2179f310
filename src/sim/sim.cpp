#include "sim/sim.h"

#include <chrono>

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
    if (n <= 1) return 0;
    return std::uniform_int_distribution<int>(0, n - 1)(rnd);
}

double Sim::uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rnd); }

void Sim::step() {
    tick++;
    updateLinks();
    // What the guest and traffic stages work from: inside the lab the lab decides whether
    // the uplink carries traffic.
    [[maybe_unused]] ItemP settings = r->single("/sim/settings");
    [[maybe_unused]] std::vector<ItemP> clients = simrows::list(*r, "/sim/client");
    [[maybe_unused]] const bool online = wanUp();
    // The DHCP client follows the router's own uplink even inside the lab.
    updateDHCPClient(physWanUp());
    netwatch();
    radiusTick();
    scheduler();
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
    row[field] = std::to_string(v + n);
}

int64_t simrows::unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace nelvar
