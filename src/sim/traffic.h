// The traffic monitor: the simulated rates of interfaces, read once a second.
#pragma once

#include <string>

#include "core/types.h"

namespace nelvar {

struct Router;
struct Rate;

// The monitor item of an interface's current rates.
Item rateItem(const std::string& name, const Rate& rate);

// /interface/monitor-traffic: one item per watched interface and second.
Out monitorTraffic(Router& r, Ctx& ctx, Args& args, const Emit& emit);

// Registers /interface/monitor-traffic; at process start.
void registerTrafficMonitor();

}  // namespace nelvar
