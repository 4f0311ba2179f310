// A real response time for ping: the one measurement the tools make beyond the simulation.
#pragma once

#include <string>

namespace nelvar {

// A real response time of the address from this PC, in milliseconds: how long a TCP
// connection to its port 443, else 80, takes to open or be refused, each tried for at most
// 700 ms. 0 when neither answered, the text is no address, or the program may not reach the
// real network.
double realRTT(const std::string& host);

}  // namespace nelvar
