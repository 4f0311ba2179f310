// Live monitors: the console's redraw of monitoring commands, and the traffic monitor.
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

// Registers the console's monitor and the traffic monitor command; at process start.
void registerMonitors();

}  // namespace nelvar
