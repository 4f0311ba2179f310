/*
 * Fixes the order of the services and computes their default ports; a service added to
 * serviceOrder needs an entry in portBases too, or defaultPort gives 0 for it.
 */
#include "core/options.h"

#include <map>

namespace nelvar {

const std::vector<std::string> serviceOrder = {"api",    "api-ssl", "www",    "www-ssl",
                                               "winbox", "ssh",     "telnet", "ftp"};

namespace {

struct PortBase {
    int first;   // instance 0
    int others;  // instance N adds 10 * N; the privileged ports move to unprivileged ones
};

const std::map<std::string, PortBase> portBases = {
    {"api", {8728, 8728}},    {"api-ssl", {8729, 8729}}, {"www", {80, 8080}},
    {"www-ssl", {443, 8443}}, {"winbox", {8291, 8291}},  {"ssh", {22, 2222}},
    {"telnet", {23, 2323}},   {"ftp", {21, 2121}},
};

}  // namespace

int defaultPort(const std::string& service, int instance) {
    auto it = portBases.find(service);
    if (it == portBases.end()) return 0;
    // For "www", instance 0 gets 80 and instance 2 gets 10 * 2 + 8080 = 8100.
    return instance == 0 ? it->second.first : 10 * instance + it->second.others;
}

}  // namespace nelvar
