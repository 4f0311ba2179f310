// The PC's own Wi-Fi as the access point of a router's simulated wireless network.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace nelvar {

struct Router;

struct HostWifi {
    Router& r;
    std::mutex mu;
    std::string state = "off";  // under mu
};

// The router's PC Wi-Fi controller, switched off; starts no task.
std::shared_ptr<HostWifi> newHostWifi(Router& r);

}  // namespace nelvar
