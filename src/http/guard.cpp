#include "http/guard.h"

#include <arpa/inet.h>

#include <mutex>
#include <vector>

#include "core/platform.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "hostwifi/hostwifi.h"
#include "http/pages.h"
#include "http/web.h"

namespace nelvar {

namespace {

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The canonical text of an IP address ("" when the text is none), so that "::0001" and
// "::1" are the same address. Only the dotted form of IPv4 counts: it is what browsers send.
std::string canonicalIP(const std::string& s) {
    unsigned char raw[16];
    char buf[INET6_ADDRSTRLEN] = {};
    int family = s.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(family, s.c_str(), raw) != 1) return "";
    return inet_ntop(family, raw, buf, sizeof buf) ? std::string(buf) : "";
}

bool loopback(const std::string& ip) {
    return ip.rfind("127.", 0) == 0 || ip == "::1" || ip.rfind("::ffff:127.", 0) == 0;
}

// The routers this web side speaks for: its own and, on the primary, every lab router.
std::vector<std::shared_ptr<Router>> routersOf(Web& web) {
    // Aliasing without ownership: the Web does not outlive its router.
    std::vector<std::shared_ptr<Router>> out{
        std::shared_ptr<Router>(std::shared_ptr<Router>(), &web.r)};
    for (auto& r : web.labRouters()) out.push_back(std::move(r));
    return out;
}

bool routerHasIP(Router& r, const std::string& ip) {
    std::lock_guard<std::mutex> l(r.mu);
    for (const char* path : {"/ip/address", "/ipv6/address"}) {
        const Menu* m = menuAt(path);
        if (!m) continue;
        for (const ItemP& it : r.itemsOf(*m)) {
            const std::string& a = it->get("address");
            if (canonicalIP(a.substr(0, a.find('/'))) == ip) return true;
        }
    }
    return false;
}

bool ownIP(Web& web, const std::string& ip) {
    if (ip.empty()) return false;
    if (loopback(ip)) return true;
    for (const std::string& a : hostAddressTexts())
        if (a == ip) return true;
    // The PC's address on its own Wi-Fi hotspot, where phones find the portal.
    if (std::shared_ptr<HostWifi> hw = web.r.hw) {
        std::lock_guard<std::mutex> l(hw->mu);
        if (!hw->PCIP.empty() && canonicalIP(hw->PCIP) == ip) return true;
    }
    for (const auto& r : routersOf(web))
        if (routerHasIP(*r, ip)) return true;
    return false;
}

// A name is written without a final dot here, and compared without regard to case.
std::string bareName(std::string_view s) {
    std::string n = lowerASCII(s);
    if (!n.empty() && n.back() == '.') n.pop_back();
    return n;
}

bool ownName(Web& web, const std::string& name) {
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    if (name == kPortalHostName) return true;
    if (std::string pc = bareName(pcHostName());
        !pc.empty() && (name == pc || name == pc + ".local"))
        return true;
    // A static DNS name counts when it points at an address that is the router's own.
    std::vector<std::string> pointsAt;
    for (const auto& r : routersOf(web)) {
        std::lock_guard<std::mutex> l(r->mu);
        if (const Menu* m = menuAt("/ip/hotspot/profile"))
            for (const ItemP& it : r->itemsOf(*m))
                if (bareName(it->get("dns-name")) == name) return true;
        if (const Menu* m = menuAt("/ip/dns/static"))
            for (const ItemP& it : r->itemsOf(*m))
                if (!it->B("disabled") && bareName(it->get("name")) == name)
                    pointsAt.push_back(canonicalIP(it->get("address")));
    }
    for (const std::string& ip : pointsAt)
        if (ownIP(web, ip)) return true;
    return false;
}

bool validName(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

// Whether a host (as splitAuthority gives it) names this router.
bool ownHost(Web& web, const std::string& host) {
    if (std::string ip = canonicalIP(host); !ip.empty()) return ownIP(web, ip);
    return validName(host) && ownName(web, host);
}

// What a browser may not do from another site's page: anything but reading, and opening a
// WebSocket (whose handshake is a GET).
bool changesState(const Request& req) {
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") return true;
    return findHeader(req.headers, "Upgrade") != nullptr;
}

// The console's calls, also as a lab router's under "/r/<id>": the portal and the files
// stay open to pages of other sites, as a hotspot's external login pages need.
bool consolePath(std::string_view p) {
    while (p.rfind("/r/", 0) == 0) {
        size_t slash = p.find('/', 3);
        if (slash == std::string_view::npos) return false;
        p.remove_prefix(slash);
    }
    auto under = [&](std::string_view root) {
        return p == root || (p.rfind(root, 0) == 0 && p[root.size()] == '/');
    };
    return under("/gui") || under("/rest") || under("/lab");
}

// Whether an Origin header names the site the request went to.
bool sameOrigin(Web& web, const Request& req, std::string_view origin) {
    std::string_view scheme;
    for (std::string_view s : {"http://", "https://"})
        if (origin.rfind(s, 0) == 0) scheme = s;
    if (scheme.empty()) return false;  // "null" among them: a sandboxed or local page
    std::string ohost;
    int oport = 0;
    if (!splitAuthority(origin.substr(scheme.size()), ohost, oport)) return false;
    if (oport == 0) oport = scheme == "https://" ? 443 : 80;
    std::string host = req.host();
    if (host.empty()) return ownHost(web, ohost);
    std::string hhost;
    int hport = 0;
    if (!splitAuthority(host, hhost, hport)) return false;
    if (hport == 0) hport = req.tls ? 443 : 80;
    return hhost == ohost && hport == oport;
}

}  // namespace

bool splitAuthority(std::string_view text, std::string& host, int& port) {
    port = 0;
    std::string_view h = text, p;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        h = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            p = rest.substr(1);
            if (p.empty()) return false;
        }
        if (h.find(':') == std::string_view::npos) return false;
    } else {
        size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            h = text.substr(0, colon);
            p = text.substr(colon + 1);
            if (p.empty()) return false;
        }
    }
    if (h.empty()) return false;
    if (!p.empty()) {
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        port = std::stoi(std::string(p));
        if (port < 1 || port > 65535) return false;
    }
    host = bareName(h);
    return !host.empty();
}

bool fromOwnPage(Web& web, const Request& req) {
    const std::string* origin = findHeader(req.headers, "Origin");
    return origin && sameOrigin(web, req, *origin);
}

bool admitRequest(Web& web, Request& req, Response& w) {
    if (req.admitted) return true;
    size_t hosts = 0;
    for (const auto& [k, v] : req.headers) hosts += equalFoldASCII(k, "Host");
    if (hosts > 1) {
        httpError(w, 400, "400 Bad Request: more than one Host header");
        return false;
    }
    // A client that names no host at all (HTTP/1.0, tools) is no browser page.
    if (std::string host = req.host(); !host.empty()) {
        std::string name;
        int port = 0;
        if (!splitAuthority(host, name, port) || !ownHost(web, name)) {
            httpError(w, 403,
                      "This router does not answer to that host name. Use its address, or see "
                      "the README on adding a name.");
            return false;
        }
    }
    if (changesState(req) && consolePath(req.path)) {
        const std::string* origin = findHeader(req.headers, "Origin");
        const std::string* site = findHeader(req.headers, "Sec-Fetch-Site");
        bool foreign = origin ? !sameOrigin(web, req, *origin)
                              : site && (*site == "cross-site" || *site == "same-site");
        if (foreign) {
            httpError(w, 403, "Cross-site request refused.");
            return false;
        }
    }
    req.admitted = true;
    return true;
}

}  // namespace nelvar
