/*
 * Turns the PC's capabilities and one hotspot device into the JSON objects that the controller's
 * snapshot carries, with the keys in the order written here.
 */
#include "hostwifi/backend.h"

#include <nlohmann/json.hpp>

namespace nelvar {

nlohmann::ordered_json capsJSON(const HostWifiCaps& c) {
    nlohmann::ordered_json o{{"os", c.OS}, {"supported", c.Supported}, {"method", c.Method}};
    if (!c.Reason.empty()) o["reason"] = c.Reason;
    if (!c.Devices.empty()) o["devices"] = c.Devices;
    o["captive"] = c.Captive;
    if (!c.CaptiveWhy.empty()) o["captiveWhy"] = c.CaptiveWhy;
    return o;
}

nlohmann::ordered_json clientJSON(const HostClient& c) {
    // Each pair begins with a string, so the library builds an object and not an array.
    return {
        {"mac", c.MAC},   {"ip", c.IP},       {"name", c.Name},        {"simAddress", c.SimAddr},
        {"user", c.User}, {"since", c.Since}, {"loggedIn", c.LoggedIn}};
}

}  // namespace nelvar
