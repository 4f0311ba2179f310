// Host name look-ups of :resolve, through the system's resolver or one given name server.
#pragma once

#include <atomic>
#include <string>

namespace nelvar {

// Whether the program may reach beyond this machine on its own: name look-ups through real
// name servers, and the round-trip probes with which ping measures a real response time.
// The tests turn it off; then every answer comes from the simulation and the router's own
// static DNS table.
extern std::atomic<bool> allowRealNetwork;

// The name's first IPv4 address, else its first IPv6 address, as text; "" when the name has
// none, nothing answered within 6 s, or look-ups are off. A non-empty server is asked over
// UDP port 53 instead of the system's servers.
std::string lookupHost(const std::string& name, const std::string& server);

}  // namespace nelvar
