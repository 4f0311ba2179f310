// The core's built-in commands (power, backup, password and the commands that have nothing to
// act on here); the subsystems above register their own. Once per process before the first
// router exists.
#pragma once

namespace nelvar {

void registerCommands();

}  // namespace nelvar
