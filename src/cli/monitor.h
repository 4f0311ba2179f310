// Live monitors: the console's redraw of monitoring commands.
#pragma once

#include <string>

#include "core/types.h"

namespace nelvar {

// Registers the console's monitor; at process start.
void registerMonitors();

}  // namespace nelvar
