/*
 * Reports the simulated rates of chosen interfaces, one round of items per second. The command
 * settles its targets and its end once, then in each cycle copies the rates into items under the
 * router lock and emits them after releasing it, so a slow receiver doesn't block the simulation.
 * The target "aggregate" stands for the sum over the ethernet ports. The run ends after one round,
 * after a given number of seconds, on an error or when it is interrupted.
 */
#include "sim/traffic.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>

#include "core/hooks.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"
#include "core/timing.h"
#include "core/values.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

std::string whole(double v) { return fmt::format("{}", wholeCount(v)); }

// Cuts spaces only, not tabs. Text of nothing but spaces becomes empty; without that test the
// substr below would start past the end and throw.
std::string trimBlanks(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

}  // namespace

Item rateItem(const std::string& name, const Rate& rate) {
    Item it;
    it["name"] = name;
    it["rx-bits-per-second"] = whole(rate.RxBps);
    it["tx-bits-per-second"] = whole(rate.TxBps);
    it["rx-packets-per-second"] = whole(rate.RxPps);
    it["tx-packets-per-second"] = whole(rate.TxPps);
    // The fp values are not measured but set to nine tenths of the plain ones: 1000000 gives
    // 900000.
    it["fp-rx-bits-per-second"] = whole(rate.RxBps * 0.9);
    it["fp-tx-bits-per-second"] = whole(rate.TxBps * 0.9);
    it["fp-rx-packets-per-second"] = whole(rate.RxPps * 0.9);
    it["fp-tx-packets-per-second"] = whole(rate.TxPps * 0.9);
    for (const char* k : {"rx-drops-per-second", "rx-errors-per-second", "tx-drops-per-second",
                          "tx-queue-drops-per-second", "tx-errors-per-second"})
        it[k] = "0";
    return it;
}

Out monitorTraffic(Router& r, Ctx& ctx, Args& args, const Emit& emit) {
    std::string list;
    // The first of these keys with a value wins; the others are then ignored, not merged.
    for (const char* key : {"interface", ".id", "numbers"}) {
        auto a = args.find(key);
        if (a != args.end() && !a->second.empty()) {
            list = a->second;
            break;
        }
    }
    std::vector<std::string> targets;
    for (const auto& t : splitAt(list, ',')) targets.push_back(trimBlanks(t));

    // Zero means no time limit. A duration that is missing, unreadable or shorter than a second
    // leaves it so, and the monitor runs until interrupted.
    int64_t seconds = 0;
    if (auto d = args.find("duration"); d != args.end()) {
        int64_t ns = 0;
        if (parseDur(d->second, ns)) seconds = ns / 1000000000;
    }
    const bool once = args.count("once") > 0;

    for (int64_t cycles = 1;; cycles++) {
        std::vector<Item> items;
        {
            std::lock_guard<std::mutex> l(r.mu);
            // Tested in each cycle, so a router that stops ends a running monitor.
            if (r.state != "running") return trap("router is not running");
            const Menu& ifaces = *menuAt("/interface");
            for (const auto& t : targets) {
                // Handled before the lookup, so the word always means the sum. Ports without a
                // rate entry add nothing, and without a simulation the sum is zero.
                if (t == "aggregate") {
                    Rate sum;
                    for (const ItemP& it : r.itemsOf(*menuAt("/interface/ethernet"))) {
                        if (it->get("type") != "ether" || !r.sim) continue;
                        auto rt = r.sim->rates.find(it->get("name"));
                        if (rt == r.sim->rates.end()) continue;
                        sum.RxBps += rt->second.RxBps;
                        sum.TxBps += rt->second.TxBps;
                        sum.RxPps += rt->second.RxPps;
                        sum.TxPps += rt->second.TxPps;
                    }
                    items.push_back(rateItem("aggregate", sum));
                    continue;
                }
                ItemP it = r.findRef(ifaces, t);
                if (!it) return trap("no such item");
                const std::string& name = it->get("name");
                // The index adds a zero entry for an interface that has no rates yet, a write that
                // the lock held here covers.
                items.push_back(rateItem(name, r.sim ? r.sim->rates[name] : Rate{}));
            }
        }
        for (const Item& it : items) emit(it);
        // Tested before the wait, so a duration of 3 seconds gives three reports with two pauses
        // between them.
        if (once || (seconds >= 1 && cycles >= seconds)) return Out();
        if (!sleepOrDone(ctx, std::chrono::seconds(1))) return interrupted();
    }
}

void registerTrafficMonitor() { specialCommands["/interface/monitor-traffic"] = monitorTraffic; }

}  // namespace nelvar
