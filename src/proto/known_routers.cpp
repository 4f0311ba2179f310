#include "proto/known_routers.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include "core/console.h"
#include "core/persist.h"
#include "core/platform.h"
#include "core/saved_contents.h"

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

// A line is some hundred bytes: thousands of routers' lines fit.
constexpr uint64_t kFileBound = 4 << 20;

// The file as it stands, or "" with the file moved aside and named when it cannot serve (no
// plain file, unreadable, far too large): only a file the trust decisions can be read from
// again is kept and added to. False when it stays in the way, as it is.
bool readKept(const std::string& path, std::string& text) {
    std::string why;
    const PlainRead read = readPlainFile(path, text, why, kFileBound);
    if (read == PlainRead::ok || read == PlainRead::missing) return true;
    std::string err;
    const std::string aside = keepAside(path, err);
    const std::string what =
        read == PlainRead::notPlain ? "is " + why + ", not a file" : "cannot be read (" + why + ")";
    if (aside.empty()) {
        problem(
            fmt::format("{} {}, and it cannot be moved aside ({}): the keys of routers "
                        "trusted from now on are kept for this run only",
                        path, what, err));
        return false;
    }
    problem(
        fmt::format("{} {}; it is kept as {}, and the routers it named are trusted anew at "
                    "their next connection",
                    path, what, aside));
    return true;
}

// Adds one line. The file holds nothing secret but is the user's trust decision, so only the
// owner may change it; it is written anew beside the old one and renamed into place, never
// through a link or into a file of several names. A failure is told, and leaves the key
// trusted for this run only.
void keepLine(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    std::string text;
    if (!readKept(path, text)) return;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line + "\n";
    if (std::string err = writeFileAtomic(path, text, 0600); !err.empty())
        problem("known-routers: " + err + "; a key is trusted for this run only");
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
    keepLine(s.path, name + " " + type + " " + value);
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
    std::string text;
    s.path = readKept(path, text) ? path : "";
    std::istringstream in(text);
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
