#include "http/web.h"

#include <unistd.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/embedded.h"
#include "core/jsonout.h"
#include "core/random.h"
#include "core/router.h"
#include "core/services.h"
#include "core/tls.h"
#include "hostwifi/hostwifi.h"
#include "http/guard.h"
#include "http/rest.h"
#include "proto/api_client.h"
#include "proto/api_server.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

// ---- static files ----

struct MimeType {
    std::string_view ext;
    const char* type;
};

const MimeType mimeTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
};

const char* mimeOf(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos)
        return "application/octet-stream";
    std::string ext(name.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const MimeType& m : mimeTypes)
        if (m.ext == ext) return m.type;
    return "application/octet-stream";
}

// A name the console's file set can hold: relative, no empty, "." or ".." element.
bool validName(std::string_view name) {
    if (name.empty()) return false;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view e = name.substr(i, j - i);
        if (e.empty() || e == "." || e == "..") return false;
        i = j + 1;
    }
    return true;
}

bool consoleFile(std::string_view name, std::string_view& data) {
    return validName(name) && embedded("web/" + std::string(name), data);
}

void staticFiles(Web& web, Request& req, Response& w) {
    const std::string& path = req.path;
    if (path == "/webfig" || path.rfind("/webfig/", 0) == 0) {
        redirect(req, w, "/", 302);
        return;
    }
    std::string_view data;
    if (path != "/" && !consoleFile(std::string_view(path).substr(1), data) &&
        web.serveHotspotAsset(req, w))
        return;
    w.set("Cache-Control", "no-cache");
    // The index answers at the folder's own address only.
    if (path.size() >= 11 && path.compare(path.size() - 11, 11, "/index.html") == 0) {
        redirect(req, w, "./", 301);
        return;
    }
    std::string name = path.substr(1);
    if (name.empty() || name.back() == '/') name += "index.html";
    if (!consoleFile(name, data)) {
        notFound(w);
        return;
    }
    w.set("Content-Type", mimeOf(name));
    // No page frames the console: a stored page that did could lead its clicks.
    w.set("Content-Security-Policy", "frame-ancestors 'self'");
    w.set("X-Frame-Options", "SAMEORIGIN");
    w.fixedBody = data;
}

// ---- routes ----

void guiRoute(Web& web, Request& req, Response& w) { web.gui(req, w); }
void restRoute(Web& web, Request& req, Response& w) { web.rest(req, w); }
void portalRoute(Web& web, Request& req, Response& w) { web.portal(req, w); }
void previewRoute(Web& web, Request& req, Response& w) { web.hsPreview(req, w); }

// A pattern ending in "/" matches its whole subtree, any other only itself; the longest
// matching pattern wins.
struct Route {
    std::string_view pattern;
    void (*serve)(Web&, Request&, Response&);
};

const Route routes[] = {
    {"/rest/", restRoute},          // REST
    {"/rest", restRoute},           //
    {"/gui/", guiRoute},            // the browser console's calls
    {"/login", portalRoute},        // the hotspot portal
    {"/logout", portalRoute},       //
    {"/status", portalRoute},       //
    {"/md5.js", portalRoute},       //
    {"/hotspot/", portalRoute},     //
    {"/hspreview/", previewRoute},  // its page preview
    {"/", staticFiles},
};

const Route* exactRoute(std::string_view path) {
    for (const Route& rt : routes)
        if (rt.pattern == path) return &rt;
    return nullptr;
}

const Route* matchRoute(std::string_view path) {
    const Route* best = nullptr;
    for (const Route& rt : routes) {
        bool tree = rt.pattern.back() == '/';
        bool hit = tree ? path.substr(0, rt.pattern.size()) == rt.pattern : path == rt.pattern;
        if (hit && (!best || rt.pattern.size() > best->pattern.size())) best = &rt;
    }
    return best;
}

// A path as it stands in a URL: everything but the characters a path may hold is escaped.
std::string escapePath(std::string_view p) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        if (std::isalnum(c) || std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) !=
                                   std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void route(Web& web, Request& req, Response& w) {
    auto withQuery = [&](const std::string& path) {
        std::string u = escapePath(path);
        if (!req.rawQuery.empty()) u += "?" + req.rawQuery;
        return u;
    };
    if (req.path.empty() || req.path[0] != '/') {
        notFound(w);
        return;
    }
    // Paths with "." or ".." elements or doubled slashes go to their clean form first.
    if (std::string clean = cleanURLPath(req.path); clean != req.path) {
        redirect(req, w, withQuery(clean), 301);
        return;
    }
    if (req.path.back() != '/' && !exactRoute(req.path) && exactRoute(req.path + "/")) {
        redirect(req, w, withQuery(req.path + "/"), 301);
        return;
    }
    if (const Route* rt = matchRoute(req.path)) rt->serve(web, req, w);
}

// ---- hotspot gate ----

const char* const notAvailablePage =
    "<!doctype html><meta name=\"viewport\" content=\"width=device-width\"><title>Not "
    "available</title><p style=\"font:16px system-ui;margin:2em\">The router console is not "
    "available from the Wi-Fi hotspot.</p>";

bool portalPath(const std::string& p) {
    return p == "/login" || p == "/logout" || p == "/status" || p == "/md5.js" ||
           p.rfind("/hotspot/", 0) == 0;
}

// Keeps the phones on the PC's own Wi-Fi hotspot away from the console and leads them to the
// captive portal; true when it answered.
bool hotspotGate(Web& web, const std::string& service, Request& req, Response& w) {
    std::shared_ptr<HostWifi> hw = web.r.hw;
    if (!hw || !hw->FromHotspot(clientIP(req))) return false;
    if (service != "www" && service != "www-ssl") {
        w.status = 403;
        w.set("Content-Type", "text/html; charset=utf-8");
        w.body = notAvailablePage;
        return true;
    }
    std::string pc;
    {
        std::lock_guard<std::mutex> l(hw->mu);
        pc = hw->PCIP;
    }
    int port = web.r.portalPort();
    std::string base = "http://" + pc + (port != 80 ? ":" + std::to_string(port) : "");
    std::string host = req.host();
    if (hostOf(host) != pc && host != pc) {
        w.set("Cache-Control", "no-store");
        redirect(req, w, base + "/login?dst=" + queryEscape("http://" + host + req.target), 302);
        return true;
    }
    if (portalPath(req.path)) return false;
    const std::string& p = req.path;
    if (p != "/" && p.rfind("/gui", 0) != 0 && p.rfind("/rest", 0) != 0 &&
        web.serveHotspotAsset(req, w))
        return true;
    redirect(req, w, base + "/login", 302);
    return true;
}

}  // namespace

Web::Web(Router& router, std::shared_ptr<MNDP> discovery) : r(router), mndp(std::move(discovery)) {}

std::shared_ptr<Web> newWeb(Router& r, std::shared_ptr<MNDP> mndp) {
    return std::make_shared<Web>(r, std::move(mndp));
}

PeriodicJob Web::sweepJob() {
    // The job holds the Web only while it sweeps, so that it goes with the router's.
    std::weak_ptr<Web> weak = weak_from_this();
    PeriodicJob j;
    j.name = "web";
    j.period = std::chrono::seconds(60);
    j.run = [weak] {
        if (auto w = weak.lock()) w->sweep(std::chrono::steady_clock::now());
    };
    return j;
}

void Web::setLab(std::shared_ptr<Lab> l) {
    std::lock_guard<std::mutex> g(mu);
    lab_ = std::move(l);
}

std::shared_ptr<Lab> Web::lab() {
    std::lock_guard<std::mutex> g(mu);
    return lab_;
}

namespace {

// What every answer carries: the server's name, and no leave to read a file as another type
// than the one it is sent as (stored text read as a page or a script). True when the request
// is answered already: nothing here is a service worker, whose script a browser fetches with
// "Service-Worker: script". A worker of a stored file would stand in front of the console on
// this origin and read every login that passes, also once the file is gone.
bool frontDoor(const Request& req, Response& w) {
    w.set("Server", "Nelvar");
    w.set("X-Content-Type-Options", "nosniff");
    if (!findHeader(req.headers, "Service-Worker")) return false;
    httpError(w, 403, "403 Forbidden: no service worker is served here");
    return true;
}

}  // namespace

Handler Web::handler(const std::string& service) {
    std::shared_ptr<Web> self = shared_from_this();
    const bool labHook = service == "www" || service == "winbox";
    return [self, service, labHook](Request& req, Response& w) {
        if (frontDoor(req, w)) return;
        // Phones on the PC's hotspot ask for other sites' names and go to the portal; the lab's
        // routes are the console's too, so the gate and the checks come before them.
        if (hotspotGate(*self, service, req, w)) return;
        if (!admitRequest(*self, req, w)) return;
        if (labHook && self->labRoute(req, w)) return;
        route(*self, req, w);
    };
}

void Web::forwarded(Request& req, Response& w) {
    if (frontDoor(req, w)) return;
    if (hotspotGate(*this, "winbox", req, w)) return;
    route(*this, req, w);
}

namespace {

// A session taken out of the table, with what ends with it.
struct goneSession {
    guiSessionP s;
    std::string actID;  // its /user/active row
    std::string why;    // what its terminals show as they close
    std::vector<std::function<void(const std::string&)>> terminals;
};
using goneSessions = std::vector<goneSession>;

// Takes a session out of the table with its terminals; the caller holds the Web lock.
void takeOut(Web& web, std::map<std::string, guiSessionP>::iterator it, const std::string& why,
             goneSessions& gone) {
    goneSession g{it->second, it->second->actID, why, {}};
    for (auto t = web.terminals.begin(); t != web.terminals.end();) {
        if (t->token == it->first) {
            g.terminals.push_back(std::move(t->close));
            t = web.terminals.erase(t);
        } else {
            ++t;
        }
    }
    web.sessions.erase(it);
    gone.push_back(std::move(g));
}

// Ends sessions taken out of the table. Unlocked: a logout takes the router lock, closing a
// client may wait for a command of it that is still under way, and a terminal's peer may be
// slow to take its last line.
void endSessions(Router& r, const goneSessions& gone) {
    for (const goneSession& g : gone) {
        g.s->ended->close();
        if (g.s->remote) g.s->remote->Close();
        if (!g.actID.empty()) r.userLogout(g.actID);
        for (const auto& close : g.terminals) close(g.why);
    }
}

}  // namespace

guiSessionP Web::session(const std::string& token) {
    guiSessionP s;
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = sessions.find(token);
        if (it == sessions.end()) return nullptr;
        it->second->last = std::chrono::steady_clock::now();
        s = it->second;
    }
    if (!s->local) return s;
    const char* lost;
    {
        std::lock_guard<std::mutex> l(r.mu);
        lost = r.loginLost(s->user, s->row);
    }
    if (!lost) return s;
    endSession(token, lost, s.get());
    return nullptr;
}

void Web::touch(const std::string& token) {
    std::lock_guard<std::mutex> l(mu);
    if (auto it = sessions.find(token); it != sessions.end())
        it->second->last = std::chrono::steady_clock::now();
}

void Web::endSession(const std::string& token, const std::string& why, const guiSession* s) {
    goneSessions gone;
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = sessions.find(token);
        if (it == sessions.end() || (s && it->second.get() != s)) return;
        takeOut(*this, it, why, gone);
    }
    endSessions(r, gone);
}

namespace {

// Sessions of one login count together: local ones by user, remote ones by user and router.
std::string loginKey(const guiSession& s) {
    return s.local ? "local\n" + s.user : "remote\n" + s.user + "\n" + s.target;
}

}  // namespace

void Web::sweep(SteadyTime now) {
    goneSessions gone;
    {
        std::lock_guard<std::mutex> l(mu);
        for (auto it = sessions.begin(); it != sessions.end();) {
            auto next = std::next(it);
            if (now - it->second->last > sessionIdle) takeOut(*this, it, "idle for too long", gone);
            it = next;
        }
    }
    endSessions(r, gone);
}

void Web::enter(const guiSessionP& s) {
    goneSessions gone;
    {
        std::lock_guard<std::mutex> l(mu);
        const std::string key = loginKey(*s);
        auto oldest = sessions.end(), oldestMine = sessions.end();
        size_t mine = 0;
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (oldest == sessions.end() || it->second->last < oldest->second->last) oldest = it;
            if (loginKey(*it->second) != key) continue;
            mine++;
            if (oldestMine == sessions.end() || it->second->last < oldestMine->second->last)
                oldestMine = it;
        }
        auto drop = mine >= sessionsPerUser          ? oldestMine
                    : sessions.size() >= sessionsMax ? oldest
                                                     : sessions.end();
        if (drop != sessions.end()) takeOut(*this, drop, "too many sessions", gone);
        sessions[s->token] = s;
    }
    endSessions(r, gone);
}

void jsonOut(Response& w, int status, const nlohmann::ordered_json& v) {
    w.set("Content-Type", "application/json");
    w.status = status;
    w.fixedBody = {};
    w.body = encodeJSON(v, -1, false);
    w.body += '\n';
}

std::string clientIP(const Request& req) { return hostOf(req.peer); }

std::string newToken() {
    unsigned char b[18];
    if (!randomBytes(b, sizeof b)) throw std::runtime_error(kNoRandom);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

namespace {

// Whether a path is one of the JSON calls (of this router, or of a lab router under
// "/r/<id>"): REST, the console's and the lab's.
bool isCall(std::string_view path, std::string_view prefix) {
    if (path.rfind("/r/", 0) == 0) {
        size_t slash = path.find('/', 3);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    return path.rfind(prefix, 0) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// A request that finds every session slot taken, or no room for its body among the uploads in
// flight: the caller's own kind of error, so that a REST client, the console and the lab page
// show the reason as they show other refusals.
void busy(const Request& req, Response& w, const std::string& why) {
    if (isCall(req.path, "/rest"))
        restErr(w, 503, why);
    else if (isCall(req.path, "/gui") || req.path.rfind("/lab/", 0) == 0)
        jsonOut(w, 503, {{"error", why}});
    else
        httpError(w, 503, "503 Service Unavailable: " + why);
}

// HTTP logs in per request: the connection's ticket is taken for each request once it is in.
HTTPSlot slotOf(const LoginTicketP& t) {
    if (!t) return {{}, {}, {}, busy};
    return {[t] { return t->loggedIn(); }, [t] { t->idle(); }, [t] { t->leave(); }, busy};
}

}  // namespace

void registerWebHandlers() {
    for (const char* name : {"www", "winbox"}) {
        serviceHandlers[name] = [name](Router& r, const ConnP& c, const ConnInfo& ci) {
            std::shared_ptr<Web> web = r.web;
            if (web)
                serveHTTP(c, nullptr, ci.peer, ci.tunnelled, web->handler(name), r.spawner(),
                          slotOf(ci.login));
        };
    }
    serviceHandlers["www-ssl"] = [](Router& r, const ConnP& c, const ConnInfo& ci) {
        std::shared_ptr<Web> web = r.web;
        // Without a certificate there is no HTTPS to speak.
        SSL_CTX* ctx = ci.tls ? sslContext(*ci.tls) : nullptr;
        if (web && ctx)
            serveHTTP(c, ctx, ci.peer, ci.tunnelled, web->handler("www-ssl"), r.spawner(),
                      slotOf(ci.login));
    };
}

}  // namespace nelvar
