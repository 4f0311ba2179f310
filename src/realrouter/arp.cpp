#include "realrouter/arp.h"

#include <algorithm>
#include <chrono>
#include <regex>

#include "core/program.h"

namespace nelvar {

namespace {

const std::regex& macPattern() {
    // Linux prints "aa:bb:…", Windows "aa-bb-…"; built once, only read afterwards.
    static const std::regex re("\\b([0-9a-f]{2}[:-]){5}[0-9a-f]{2}\\b",
                               std::regex::ECMAScript | std::regex::icase);
    return re;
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
        if (line.find(ip) == std::string::npos) continue;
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
    ProgramResult r = runProgram({"arp", "-a", ip}, std::chrono::seconds(3));
    return arpRead(ip, r.output, !r.ok());
}

}  // namespace nelvar
