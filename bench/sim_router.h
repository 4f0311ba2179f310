// A running router on the rb4011 with its factory configuration and the simulated network,
// as the benchmark programs measure it.
#pragma once

#include <mutex>

#include "core/models.h"
#include "core/router.h"
#include "sim/sim.h"

namespace nelvar {

// What the simulated network does before the measurement starts.
enum class SimStart { still, links, step };

// Makes r a running router, its links or a whole first step brought up when asked.
inline void startSimRouter(Router& r, SimStart start) {
    r.model = *lookupModel("rb4011");
    r.Ver = "7.18.2 (stable)";
    r.sim = newSim(r);
    std::lock_guard<std::mutex> l(r.mu);
    r.factoryDefaultsMode("", true);
    r.clearDynamic();
    r.state = "running";
    if (start == SimStart::links) r.sim->updateLinks();
    if (start == SimStart::step) r.sim->step();
}

}  // namespace nelvar
