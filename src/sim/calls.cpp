/*
 * Fills the slots of simCalls with small captureless lambdas, so that a holder of that table can
 * create, step, drain, reset or re-key a simulation.
 */
#include "sim/calls.h"

#include "core/parts.h"
#include "sim/sim.h"

namespace nelvar {

void registerSimCalls() {
    simCalls.make = [](Router& r) { return newSim(r); };
    simCalls.step = [](Sim& s) { s.step(); };
    simCalls.takeQueued = [](Sim& s) {
        std::vector<QueuedScript> out;
        out.reserve(s.pending.size());
        for (scriptJob& j : s.pending)
            out.push_back({std::move(j.src), std::move(j.who), std::move(j.name), std::move(j.by)});
        // The loop left emptied strings behind, so the jobs go too.
        s.pending.clear();
        return out;
    };
    simCalls.clearRuntime = [](Sim& s) {
        s.rt.clear();
        s.rates.clear();
        s.tick = 0;
    };
    simCalls.renameInterface = [](Sim& s, const std::string& from, const std::string& to) {
        auto r = s.rates.find(from);
        if (r == s.rates.end()) return;
        // Copied first, because the erase destroys the entry.
        Rate moved = r->second;
        s.rates.erase(r);
        s.rates[to] = moved;
    };
}

}  // namespace nelvar
