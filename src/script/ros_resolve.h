// Host name look-ups of :resolve, through the system's resolver or one given name server.
#pragma once

#include <atomic>
#include <string>

namespace nelvar {

// Whether look-ups may reach real name servers; the tests turn it off.
extern std::atomic<bool> allowDNSLookups;

// The name's first IPv4 address, else its first IPv6 address, as text; "" when the name has
// none, nothing answered within 6 s, or look-ups are off. A non-empty server is asked over
// UDP port 53 instead of the system's servers.
std::string lookupHost(const std::string& name, const std::string& server);

}  // namespace nelvar
