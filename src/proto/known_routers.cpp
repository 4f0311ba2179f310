#include "proto/known_routers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

namespace nelvar {

namespace {

constexpr const char* kTLS = "tls-sha256";

struct Store {
    std::mutex mu;
    std::string path;
    // (name, "ssh" or "tls") to the kept line's type and value
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> keys;
};

Store& store() {
    static Store s;
    return s;
}

const char* kindOf(const std::string& type) { return type == kTLS ? "tls" : "ssh"; }

// Appends one line; the file holds nothing secret but is the user's trust decision, so only
// the owner may change it. Failures leave the key trusted for this run only.
void appendLine(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    std::string data = line + "\n";
    ssize_t n = ::write(fd, data.data(), data.size());
    (void)n;
    ::close(fd);
}

std::string check(const std::string& addr, const std::string& type, const std::string& value,
                  const std::string& refusal) {
    Store& s = store();
    const std::string name = knownHostName(addr);
    std::lock_guard<std::mutex> l(s.mu);
    auto key = std::make_pair(name, std::string(kindOf(type)));
    auto it = s.keys.find(key);
    if (it != s.keys.end()) {
        if (it->second.first == type && it->second.second == value) return "";
        return refusal;
    }
    s.keys[key] = {type, value};
    appendLine(s.path, name + " " + type + " " + value);
    return "";
}

}  // namespace

std::string knownHostName(const std::string& addr) {
    // known_hosts writes the standard SSH port as the bare host.
    std::string host = addr, port;
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close != std::string::npos) {
            host = addr.substr(1, close - 1);
            if (close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
        }
    } else if (size_t colon = addr.rfind(':'); colon != std::string::npos) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    if (port.empty() || port == "22") return host;
    return "[" + host + "]:" + port;
}

void setKnownRoutersFile(const std::string& path) {
    Store& s = store();
    std::lock_guard<std::mutex> l(s.mu);
    s.path = path;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, type, value;
        if (!(words >> name >> type >> value) || name[0] == '#') continue;
        s.keys[{name, kindOf(type)}] = {type, value};
    }
}

namespace {
constexpr std::string_view kChanged = " has changed since this PC first connected to it (";
}

std::string trustSSHKey(const std::string& addr, const std::string& type, const std::string& blob) {
    return check(addr, type, blob,
                 "the SSH host key of " + addr + std::string(kChanged) +
                     "remove its line from known-routers to trust the new key)");
}

std::string trustTLSCert(const std::string& addr, const std::string& sha256Hex) {
    return check(addr, kTLS, sha256Hex,
                 "the TLS certificate of " + addr + std::string(kChanged) +
                     "remove its line from known-routers to trust the new certificate)");
}

bool isKeyChange(const std::string& text) { return text.find(kChanged) != std::string::npos; }

}  // namespace nelvar
