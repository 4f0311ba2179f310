// Problems of the process as a whole, such as a library that cannot be loaded: the code that
// meets one knows no router and may hold a router's lock, so each router's log takes them up
// on its own time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nelvar {

// Prints the problem line "  ! " and the message once, however often the same message comes,
// and keeps it for the routers' logs.
void processProblem(const std::string& message);
// The problems kept since `next`, which moves past them; a router keeps its own `next`, so
// that each writes every problem into its log once.
std::vector<std::string> processProblemsSince(size_t& next);

}  // namespace nelvar
