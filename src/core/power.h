// The power actions that users give: reboot, shutdown, reset and power-on.
#pragma once

#include <chrono>
#include <string>

namespace nelvar {

struct Router;

// Registers /system/reboot, /system/shutdown, /system/reset-configuration,
// /sim/factory-defaults, /sim/power-on and /sim/change-model as stand-alone commands.
void registerPowerCommands();

// Calls powerCycle with the action after delay in a task of its own. A command that asks for
// it waits 300 ms, so that its answer has left first.
void powerCycleLater(Router& r, const std::string& action,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(300));

}  // namespace nelvar
