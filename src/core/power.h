// The power actions that users give: reboot, shutdown, reset and power-on.
#pragma once

namespace nelvar {

// Registers /system/reboot, /system/shutdown, /system/reset-configuration,
// /sim/factory-defaults and /sim/power-on as stand-alone commands.
void registerPowerCommands();

}  // namespace nelvar
