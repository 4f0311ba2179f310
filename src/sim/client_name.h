// The naming rule for new simulated clients.
#pragma once

#include <string>

namespace nelvar {

struct Router;

// The name itself when no /sim/client row has it, else the first free of name-2, name-3 and
// so on. The caller holds the router lock.
std::string uniqueClientName(Router& r, const std::string& name);

}  // namespace nelvar
