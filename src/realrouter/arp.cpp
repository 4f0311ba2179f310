#include "realrouter/arp.h"

#include <algorithm>
#include <regex>

#include "core/platform.h"

namespace nelvar {

namespace {

const std::regex& macPattern() {
    // Linux prints "aa:bb:…", Windows "aa-bb-…"; built once, only read afterwards.
    static const std::regex re("\\b([0-9a-f]{2}[:-]){5}[0-9a-f]{2}\\b",
                               std::regex::ECMAScript | std::regex::icase);
    return re;
}

// Whether a line of a listing is about ip: one of its words is the address, bare or in
// parentheses ("? (192.168.88.1) at ..."), so that 192.168.88.1 does not match 192.168.88.10.
bool namesAddress(const std::string& line, const std::string& ip) {
    size_t at = 0;
    while (at < line.size()) {
        size_t start = line.find_first_not_of(" \t\r()", at);
        if (start == std::string::npos) return false;
        size_t end = line.find_first_of(" \t\r()", start);
        if (end == std::string::npos) end = line.size();
        if (line.compare(start, end - start, ip) == 0) return true;
        at = end;
    }
    return false;
}

}  // namespace

ArpAnswer arpRead(const std::string& ip, const std::string& output, bool failed) {
    if (output.empty() && failed) return {};
    size_t at = 0;
    while (at <= output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        at = end + 1;
        if (ip.empty() || !namesAddress(line, ip)) continue;
        std::smatch m;
        if (!std::regex_search(line, m, macPattern())) continue;
        std::string mac = m.str(0);
        std::replace(mac.begin(), mac.end(), '-', ':');
        std::transform(mac.begin(), mac.end(), mac.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (mac == "00:00:00:00:00:00" || mac == "FF:FF:FF:FF:FF:FF") return {"", true};
        return {mac, true};
    }
    return {"", true};
}

ArpAnswer arpLookup(const std::string& ip) {
    bool failed = false;
    std::string table = arpTableText(ip, failed);
    return arpRead(ip, table, failed);
}

}  // namespace nelvar
