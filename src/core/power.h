// The power actions that users give: reboot, shutdown, reset and power-on.
#pragma once

#include <string>

namespace nelvar {

struct Router;

// Registers /system/reboot, /system/shutdown, /system/reset-configuration,
// /sim/factory-defaults, /sim/power-on and /sim/change-model as stand-alone commands.
void registerPowerCommands();

// Calls powerCycle with the action 300 ms from now in a task of its own, so that the command
// that asked for it has answered first.
void powerCycleLater(Router& r, const std::string& action);

}  // namespace nelvar
