#include "hostwifi/hostwifi.h"

#include <arpa/inet.h>

namespace nelvar {

namespace {

bool parseIPv4(const std::string& text, uint32_t& out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
}

}  // namespace

bool HostWifi::FromHotspot(const std::string& addr) {
    std::lock_guard<std::mutex> l(mu);
    uint32_t pc = 0, ip = 0;
    if (state != "on" || !parseIPv4(PCIP, pc) || !parseIPv4(addr, ip)) return false;
    return (ip >> 8) == (pc >> 8) && ip != pc;
}

std::string HostWifi::MACForIP(const std::string& addr) {
    std::lock_guard<std::mutex> l(mu);
    auto it = macs.find(addr);
    return it == macs.end() ? "" : it->second;
}

std::shared_ptr<HostWifi> newHostWifi(Router& r) { return std::make_shared<HostWifi>(r); }

}  // namespace nelvar
