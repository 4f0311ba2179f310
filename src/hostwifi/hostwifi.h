// The PC's own Wi-Fi as the access point of a router's simulated wireless network.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nelvar {

struct Router;

struct HostWifi {
    explicit HostWifi(Router& router) : r(router) {}

    Router& r;
    std::mutex mu;
    std::string state = "off";  // under mu: "off", "starting", "on", "stopping" or "failed"
    std::string PCIP;           // under mu: the PC's own address on its hotspot network
    std::map<std::string, std::string> macs;  // under mu: hotspot device address to its MAC

    // Whether an address is a device on the PC's running hotspot: another host of the PC
    // address's /24. Takes mu.
    bool FromHotspot(const std::string& addr);
    // The MAC address of a hotspot device by its address, "" when unknown. Takes mu.
    std::string MACForIP(const std::string& addr);
};

// The router's PC Wi-Fi controller, switched off; starts no task.
std::shared_ptr<HostWifi> newHostWifi(Router& r);

}  // namespace nelvar
