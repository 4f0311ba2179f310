// The power actions that users give: reboot, shutdown, reset and power-on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/types.h"

namespace nelvar {

struct Router;

// Registers /system/reboot, /system/shutdown, /system/reset-configuration,
// /sim/factory-defaults, /sim/power-on and /sim/change-model as stand-alone commands.
void registerPowerCommands();

// Rebuilds the factory configuration around the stores that a caller keeps (a reset keeps
// /ip/service, a replacing import keeps users and files): each kept store that has a table
// survives with its id counter, without its dynamic items when dropDynamic is set. Missing
// /sim/port rows are added afterwards. The factory's admin goes on as the admin that was
// (the same /user row) when that admin held every right, while every other user that is not
// kept is new, so that only the sessions of a full admin outlive it. The caller holds the
// router lock.
void factoryKeeping(Router& r, const std::string& password, bool withDefaults,
                    const std::vector<std::string>& keep, bool dropDynamic);

// Calls powerCycle with the action after delay in a task of the router. A command that asks for
// it waits 300 ms, so that its answer has left first.
void powerCycleLater(Router& r, const std::string& action,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(300));

}  // namespace nelvar
