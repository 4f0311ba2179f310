// The hotspot's captive portal: every browser that opens a portal page becomes a simulated
// client of the router, logs in by CHAP or PAP, sees its status and logs out, with pages
// rendered from the active page set of the file store. Also the files of the set fetched
// outside the portal paths and the page preview of the console's page studio.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "core/engine.h"
#include "core/files.h"
#include "core/password.h"
#include "core/random.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/textenc.h"
#include "core/values.h"
#include "hostwifi/hostwifi.h"
#include "http/guard.h"
#include "http/pages.h"
#include "http/web.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

const char* const kCookie = "nelvar_dev";
// A login form is a few hundred bytes; a peer that has not logged in gets no more room.
constexpr size_t kFormLimit = 64 * 1024;
// Each portal client holds a lease, a row and a challenge; a browser without a session
// makes way for a new one beyond this many.
constexpr size_t kMaxPortalClients = 256;

std::string md5Hex(std::string_view data) {
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), h, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += hex[h[i] >> 4];
        out += hex[h[i] & 15];
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The value of one cookie of the request; "" when absent.
std::string cookieOf(const Request& req, std::string_view name) {
    for (const auto& [k, v] : req.headers) {
        if (!equalFoldASCII(k, "Cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            size_t semi = rest.find(';');
            std::string part = trimSpace(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            size_t eq = part.find('=');
            if (eq == std::string::npos || part.compare(0, eq, name) != 0 || eq != name.size())
                continue;
            std::string val = part.substr(eq + 1);
            if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
                val = val.substr(1, val.size() - 2);
            return val;
        }
    }
    return "";
}

// A hardware address as the router reads one: pairs of hex digits joined by ":" or "-", or
// groups of four joined by "."; 6, 8 or 20 bytes.
bool validMAC(std::string_view s) {
    auto hex = [](char c) { return hexDigit(c) >= 0; };
    size_t bytes = 0;
    if (s.size() >= 14 && s[4] == '.') {
        if ((s.size() + 1) % 5 != 0) return false;
        for (size_t i = 0; i < s.size(); i += 5) {
            for (size_t k = 0; k < 4; k++)
                if (!hex(s[i + k])) return false;
            if (i + 4 < s.size() && s[i + 4] != '.') return false;
            bytes += 2;
        }
    } else {
        if (s.size() < 14 || (s.size() + 1) % 3 != 0) return false;
        char sep = s[2];
        if (sep != ':' && sep != '-') return false;
        for (size_t i = 0; i < s.size(); i += 3) {
            if (!hex(s[i]) || !hex(s[i + 1])) return false;
            if (i + 2 < s.size() && s[i + 2] != sep) return false;
            bytes++;
        }
    }
    return bytes == 6 || bytes == 8 || bytes == 20;
}

// The address "02:..." a browser without a known MAC gets: the same browser at the same
// address is always the same client.
std::string derivedMAC(const std::string& ip, const std::string& cookie) {
    std::string h = upper(md5Hex(ip + cookie));
    std::string mac = "02";
    for (int i = 0; i < 5; i++) mac += ":" + h.substr(i * 2, 2);
    return mac;
}

// Form values: the body of a form post, then the query.
struct Form {
    PageVars body;
    std::string posted;  // the body as sent, for sending it again
    const Request* req = nullptr;
    std::string get(const std::string& name) const {
        auto it = body.find(name);
        if (it != body.end()) return it->second;
        return req->query(name);
    }
};

Form readForm(Request& req) {
    Form f;
    f.req = &req;
    std::string type = lower(req.header("Content-Type"));
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
        std::string text;
        if (req.body(kFormLimit, text) == Request::BodyStatus::ok) {
            for (auto& [k, v] : parseQuery(text)) f.body.emplace(std::move(k), std::move(v));
            f.posted = std::move(text);
        }
    }
    return f;
}

// Where a browser may be sent after login: a web page, nothing a link could run. The pages
// put it in links and refreshes on the console's own origin, where "javascript:" or "data:"
// would run as the console.
bool webAddress(std::string_view dst) {
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"})
        if (dst.size() > scheme.size() && equalFoldASCII(dst.substr(0, scheme.size()), scheme))
            rest = dst.substr(scheme.size());
    if (rest.empty() || rest.find_first_of("/?#") == 0) return false;
    for (unsigned char c : dst)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

// A file of a page set, opened in a browser on its own, runs in a sandbox as a download
// does: it shares the console's origin, and anyone who may store files could have made it.
void sandboxed(Response& w, const char* policy = "sandbox") {
    w.set("Content-Security-Policy", policy);
    w.set("X-Content-Type-Options", "nosniff");
}

// A file of a page set other than its pages is the same for whoever asks, cookie or none: any
// origin may read it, so that a portal page, which its sandbox gives an origin of its own,
// loads its set's fonts and fetches its set's files. Never with credentials.
void readableByPages(Response& w) { w.set("Access-Control-Allow-Origin", "*"); }

// A portal page is a file a user stored, served where the console is: its script runs in an
// origin of its own, so that it reads nothing the console keeps (local storage, kept
// passwords) and puts no service worker in front of the console. The form and CHAP's md5.js
// work there; so do pop-ups and alerts, which inherit the sandbox.
constexpr const char* kPageSandbox = "sandbox allow-forms allow-scripts allow-popups allow-modals";

// The one script of the page that sends a form again; the page allows no other.
constexpr std::string_view kResendScript = "document.forms[0].submit()";

std::string resendScriptHash() {
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(kResendScript.data(), kResendScript.size(), h, &n, EVP_sha256(), nullptr);
    return "'sha256-" + base64Encode(std::string_view(reinterpret_cast<char*>(h), n)) + "'";
}

// Browsers take the device cookie, set without SameSite, as SameSite=Lax: they send it with no
// post from a sandboxed portal page, whose origin is no site, nor from an external login page
// of another site (Chromium only while the cookie is less than two minutes old). Such a post
// without the cookie goes back to the browser in a page of the router's own, which sends it
// again from the router's origin, cookie and all; a browser that has no cookie comes back
// without one and is taken as it is. True when it answered.
bool resentFromOwnPage(Web& web, const Request& req, Response& w, const Form& form) {
    if (req.method != "POST" || !cookieOf(req, kCookie).empty() ||
        !findHeader(req.headers, "Origin") || fromOwnPage(web, req))
        return false;
    static const std::string policy = "default-src 'none'; script-src " + resendScriptHash() +
                                      "; form-action 'self'; frame-ancestors 'none'";
    std::string fields;
    for (const auto& [k, v] : parseQuery(form.posted))
        fields += "<input type=\"hidden\" name=\"" + htmlEscape(k) + "\" value=\"" + htmlEscape(v) +
                  "\">";
    w.status = 200;
    w.set("Content-Type", "text/html; charset=utf-8");
    w.set("Cache-Control", "no-store");
    w.set("Content-Security-Policy", policy);
    w.set("X-Content-Type-Options", "nosniff");
    // Relative, so that a lab router's page under /r/<id>/ posts back to that router.
    std::string action = pathEscape(req.path.substr(req.path.rfind('/') + 1));
    if (!req.rawQuery.empty()) action += "?" + req.rawQuery;
    w.body =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Hotspot</title></head>"
        "<body><form method=\"post\" action=\"" +
        htmlEscape(action) + "\">" + fields +
        "<noscript><button type=\"submit\">Continue</button></noscript></form><script>" +
        std::string(kResendScript) + "</script></body></html>";
    return true;
}

const Menu& clientMenu() {
    static const Menu* m = menuAt("/sim/client");
    return *m;
}

ItemP firstEnabledHotspot(Router& r) {
    for (const ItemP& s : r.itemsOf(*menuAt("/ip/hotspot")))
        if (!s->B("disabled")) return s;
    return nullptr;
}

bool hasSession(Router& r, const Item& client) {
    for (const ItemP& s : r.itemsOf(*menuAt("/ip/hotspot/active")))
        if (equalFoldASCII(s->get("mac-address"), client.get("mac-address"))) return true;
    return false;
}

// How many portal clients the hotspot server's network may hold: half the addresses its DHCP
// server hands out, so that browsers that never log in (a script asking for the page again
// and again without its cookie) leave the rest of the pool to real clients.
size_t portalLimit(Router& r, const Item& server) {
    ItemP dhcp = r.sim->dhcpServerFor(r.sim->logical(server.get("interface")));
    if (!dhcp) return kMaxPortalClients;
    uint64_t half = r.sim->poolCapacity(dhcp->get("address-pool")) / 2;
    return static_cast<size_t>(std::clamp<uint64_t>(half, 1, kMaxPortalClients));
}

// Makes room for one more portal client: the one without a session that was seen the
// longest ago goes, with its challenge. False when every portal client has a session.
bool makeRoom(Router& r, size_t limit) {
    std::vector<std::pair<uint64_t, ItemP>> idle;  // without a session, by when last seen
    size_t count = 0;
    for (const ItemP& c : r.itemsOf(clientMenu())) {
        if (c->get("_auto") != "portal") continue;
        count++;
        if (!hasSession(r, *c))
            idle.emplace_back(std::strtoull(c->get("_seen").c_str(), nullptr, 10), c);
    }
    if (count < limit) return true;
    // A smaller pool than before may leave more than one to go.
    std::sort(idle.begin(), idle.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t excess = count - limit + 1;
    if (idle.size() < excess) return false;
    for (size_t i = 0; i < excess; i++) {
        r.sim->chap.erase(idle[i].second->get("_dev"));
        r.sim->removeClient(idle[i].second);
    }
    return true;
}

struct portalResult {
    ItemP client;
    std::string cookie;
    std::string err;
};

// Finds or makes the simulated client that stands for the requesting browser, and brings
// it online.
portalResult portalClient(Web& web, Request& req, Response& w) {
    Router& r = web.r;
    portalResult res;
    res.cookie = cookieOf(req, kCookie);
    if (res.cookie.empty()) {
        res.cookie = newToken().substr(0, 12);
        w.add("Set-Cookie", std::string(kCookie) + "=" + res.cookie + "; Path=/; Max-Age=2592000");
    }
    const std::string ip = clientIP(req);
    // Only the PC itself may say which device it speaks for; anyone else could see, log
    // out or pass as any device.
    std::string mac = upper(req.query("mac"));
    if (!mac.empty() && !fromThisPC(req)) mac.clear();
    if (mac.empty() && r.hw) mac = upper(r.hw->MACForIP(ip));
    if (mac.empty()) mac = derivedMAC(ip, res.cookie);
    if (!validMAC(mac)) {
        res.err = "invalid mac address";
        return res;
    }
    std::lock_guard<std::mutex> l(r.mu);
    if (r.state != "running" || !r.sim) {
        res.err = "router is not running";
        return res;
    }
    ItemP c = r.sim->clientByMAC(mac);
    if (!c) {
        ItemP server = firstEnabledHotspot(r);
        if (!server || server->get("interface").empty()) {
            res.err = "no hotspot server is enabled on this router";
            return res;
        }
        if (!makeRoom(r, portalLimit(r, *server))) {
            res.err = "too many portal clients";
            return res;
        }
        std::string name = "web-";
        for (char ch : ip)
            if (ch != ':') name += ch;
        std::string ua = lower(req.header("User-Agent"));
        bool phone = ua.find("mobile") != std::string::npos ||
                     ua.find("android") != std::string::npos ||
                     ua.find("iphone") != std::string::npos;
        Router::Added a = r.addItem(clientMenu(),
                                    {{"dynamic", "true"},
                                     {"_auto", "portal"},
                                     {"name", name},
                                     {"kind", phone ? "phone" : "laptop"},
                                     {"mac-address", mac},
                                     {"interface", server->get("interface")}},
                                    true);
        if (a.err) {
            res.err = a.err->Msg;
            return res;
        }
        c = a.item;
    }
    if (c->get("_auto") == "portal") {
        c->put("_seen", std::to_string(++web.portalSeen));
        // A browser that dropped its cookie leaves no challenge behind.
        if (c->get("_dev") != res.cookie) r.sim->chap.erase(c->get("_dev"));
        c->put("_dev", res.cookie);
    }
    if (c->get("status") != "connected") {
        if (Err e = r.sim->clientConnect(c)) {
            res.err = e->Msg;
            return res;
        }
    }
    res.client = c;
    return res;
}

void unavailable(Response& w, const std::string& err) {
    w.status = 503;
    w.set("Content-Type", "text/html; charset=utf-8");
    w.body =
        "<!DOCTYPE html><html><head><meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\"><title>Hotspot unavailable</title></head><body style=\"font-family:"
        "sans-serif;padding:40px;background:#0f172a;color:#e2e8f0\"><h2>Hotspot unavailable</h2>"
        "<p>" +
        htmlEscape(err) +
        "</p><p style=\"opacity:.6\">Nelvar simulator: check that a hotspot server is enabled "
        "and a cable is plugged into a hotspot port.</p></body></html>";
}

// The server profile of a client's server, and the folder its rendered pages come from.
struct clientSetup {
    ItemP server;
    ItemP profile;
    std::string folder;
};

clientSetup setupOf(Router& r, const Item& client) {
    clientSetup s;
    s.server = r.sim->hotspotFor(client.get("interface"));
    if (s.server) s.profile = r.byName("/ip/hotspot/profile", s.server->get("profile"));
    s.folder = s.profile ? firstNonEmpty({s.profile->get("html-directory-override"),
                                          s.profile->get("html-directory"), "hotspot"})
                         : "hotspot";
    return s;
}

// Challenges wait for browsers that may never come back; past this many, those of cookies
// no portal client holds go.
constexpr size_t kMaxChallenges = 1024;

const std::string& challengeOf(Router& r, const std::string& cookie) {
    auto& chap = r.sim->chap;
    if (!chap.count(cookie) && chap.size() >= kMaxChallenges) {
        std::set<std::string> held;
        for (const ItemP& c : r.itemsOf(clientMenu())) held.insert(c->get("_dev"));
        std::erase_if(chap, [&](const auto& e) { return !held.count(e.first); });
        while (chap.size() >= kMaxChallenges) chap.erase(chap.begin());
    }
    std::string& c = chap[cookie];
    if (c.size() != 17) {
        c.resize(17);
        if (!randomBytes(c.data(), 17)) {
            chap.erase(cookie);
            throw std::runtime_error(kNoRandom);
        }
    }
    return c;
}

// The page variables of one client; the caller holds the router lock.
PageVars portalVars(Router& r, const Item& client, const std::string& cookie, const Request& req,
                    const Form& form) {
    clientSetup cs = setupOf(r, client);
    const Item noProfile;
    const Item& prof = cs.profile ? *cs.profile : noProfile;
    PageVars v = {{"server-name", ""},
                  {"link-login-only", "/login"},
                  {"link-logout", "/logout"},
                  {"link-status", "/status"},
                  {"link-advert", "/status"},
                  {"username", ""},
                  {"logged-in", "no"},
                  {"login-by", ""},
                  {"trial", "no"},
                  {"error", ""},
                  {"error-orig", ""},
                  {"popup", "true"},
                  {"refresh-timeout", "1m"},
                  {"refresh-timeout-secs", "60"},
                  {"uptime", ""},
                  {"session-time-left", ""},
                  {"session-time-left-secs", ""},
                  {"bytes-in", "0"},
                  {"bytes-out", "0"},
                  {"bytes-in-nice", "0 B"},
                  {"bytes-out-nice", "0 B"},
                  {"packets-in", "0"},
                  {"packets-out", "0"},
                  {"remain-bytes-total", ""},
                  {"blocked", "no"},
                  {"radius19", ""},
                  {"http-status", "200 OK"},
                  {"session-id", ""}};
    ItemP id = r.single("/system/identity");
    v["identity"] = id ? id->get("name") : "";
    v["hostname"] = firstNonEmpty({prof.get("dns-name"), kPortalHostName});
    v["server-address"] = req.host();
    std::string dst = form.get("dst");
    if (!webAddress(dst)) dst = kPortalDestination;
    v["link-login"] = "/login?dst=" + queryEscape(dst);
    v["link-orig"] = v["link-redirect"] = dst;
    v["link-orig-esc"] = v["link-redirect-esc"] = queryEscape(dst);
    v["mac"] = client.get("mac-address");
    v["mac-esc"] = queryEscape(client.get("mac-address"));
    v["ip"] = v["host-ip"] = client.get("address");
    const std::string& chap = challengeOf(r, cookie);
    v["chap-id"] = octal(chap.substr(0, 1));
    v["chap-challenge"] = octal(chap.substr(1));
    v["interface-name"] = client.get("interface");
    v["plain-passwd"] = prof.get("login-by").find("http-pap") != std::string::npos ? "yes" : "";
    v["var"] = form.get("var");
    if (cs.server) v["server-name"] = cs.server->get("name");
    for (const ItemP& s : r.itemsOf(*menuAt("/ip/hotspot/active"))) {
        if (!equalFoldASCII(s->get("mac-address"), client.get("mac-address"))) continue;
        v["logged-in"] = "yes";
        v["username"] = s->get("user");
        for (const char* k : {"login-by", "uptime", "session-time-left", "bytes-in", "bytes-out",
                              "packets-in", "packets-out"})
            v[k] = s->get(k);
        int64_t ns = 0;
        v["session-time-left-secs"] =
            parseDur(s->get("session-time-left"), ns) ? std::to_string(ns / 1000000000) : "0";
        v["bytes-in-nice"] = niceBytes(s->get("bytes-in"));
        v["bytes-out-nice"] = niceBytes(s->get("bytes-out"));
        if (!s->get("limit-bytes-total").empty())
            v["remain-bytes-total"] = niceBytes(s->get("limit-bytes-total"));
        v["session-id"] = s->get(".id");
    }
    return v;
}

// The row of a page set's file, by folder and name, with the default set as the fallback.
ItemP pageRow(Router& r, const std::string& folder, const std::string& name) {
    ItemP row = r.byName("/file", folder + "/" + name);
    if (row && row->get("type") != "directory") return row;
    row = r.byName("/file", "hotspot/" + name);
    return row && row->get("type") != "directory" ? row : nullptr;
}

// A page of the client's folder as taken under the router lock, to be rendered once the lock
// is given up: a large page must not hold up the router while it renders.
struct portalSource {
    std::string page;
    PageVars vars;
    std::string bytes;
    std::string folder;
    bool found = false;
};

// The caller holds the router lock.
portalSource portalPage(Router& r, const std::string& page, PageVars vars, const Item& client) {
    portalSource src;
    src.page = page;
    src.folder = setupOf(r, client).folder;
    if (ItemP row = pageRow(r, src.folder, page)) {
        src.found = true;
        src.bytes = fileBytes(*row);
    }
    src.vars = std::move(vars);
    return src;
}

// Writes the page; called without the router lock.
void writePage(Response& w, const portalSource& src) {
    w.status = 200;
    w.set("Content-Type", "text/html; charset=utf-8");
    w.set("Cache-Control", "no-cache");
    sandboxed(w, kPageSandbox);
    if (!src.found) {
        auto err = src.vars.find("error");
        w.body = "<html><body><h3>" + htmlEscape(err == src.vars.end() ? "" : err->second) +
                 "</h3><p>" + htmlEscape(src.page) + " is missing from /file " +
                 htmlEscape(src.folder) + "</p></body></html>";
        return;
    }
    w.body = renderTpl(src.bytes, src.vars);
}

// The CHAP check of a login: the verified flag and the stored password, or for a user the
// router does not know the CHAP bytes for RADIUS.
struct chapCheck {
    bool verified = false;
    std::string password;
    std::string radiusBytes;
};

chapCheck checkChap(Router& r, const std::string& user, const std::string& response,
                    const std::string& challenge) {
    chapCheck c;
    if (challenge.size() != 17 || response.size() != 32) return c;
    const std::string want = lower(response);
    if (ItemP u = r.byName("/ip/hotspot/user", user)) {
        const std::string& stored = u->get("password");
        std::vector<std::string> candidates{stored};
        if (stored.empty() || stored == user) candidates = {"", user};
        for (const std::string& pw : candidates) {
            if (samePassword(md5Hex(challenge.substr(0, 1) + pw + challenge.substr(1)), want)) {
                c.verified = true;
                c.password = stored;
                break;
            }
        }
        return c;
    }
    std::string bytes;
    for (size_t i = 0; i < 32; i += 2) {
        int hi = hexDigit(response[i]), lo = hexDigit(response[i + 1]);
        if (hi < 0 || lo < 0) return c;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    c.radiusBytes = challenge + bytes;
    return c;
}

// The work of a portal page under the router lock, which l holds on entry: the page to write
// once the lock is given up, or none when the answer is already made (a redirect, or the
// router stopped during a RADIUS login).
portalSource portalStep(Router& r, Request& req, Response& w, const portalResult& pc,
                        const Form& form, std::unique_lock<std::mutex>& l) {
    ItemP client = pc.client;
    PageVars vars = portalVars(r, *client, pc.cookie, req, form);
    const bool loggedIn = vars["logged-in"] == "yes";
    if (req.path == "/login") {
        std::string user = form.get("username");
        if (user.empty())
            return portalPage(r, loggedIn ? "status.html" : "login.html", std::move(vars), *client);
        std::string password = form.get("password");
        std::string challenge;
        if (auto it = r.sim->chap.find(pc.cookie); it != r.sim->chap.end()) challenge = it->second;
        chapCheck chap = checkChap(r, user, password, challenge);
        r.sim->chap.erase(pc.cookie);
        std::string method = chap.verified || !chap.radiusBytes.empty() ? "http-chap" : "http-pap";
        hsLogin res =
            r.sim->hotspotLoginAuth(client, user, chap.verified ? chap.password : password, method,
                                    chap.verified, chap.radiusBytes);
        // A RADIUS login released the lock: the router may have stopped meanwhile.
        if (r.state != "running") {
            l.unlock();
            unavailable(w, "router is not running");
            return {};
        }
        vars = portalVars(r, *client, pc.cookie, req, form);
        if (!res.err) return portalPage(r, "alogin.html", std::move(vars), *client);
        vars["error"] = vars["error-orig"] = res.err->Msg;
        vars["username"] = user;
        return portalPage(r, "login.html", std::move(vars), *client);
    }
    if (!loggedIn) {
        l.unlock();
        redirect(req, w, "/login", 302);
        return {};
    }
    if (req.path == "/logout") {
        std::vector<ItemP> sessions;
        for (const ItemP& s : r.itemsOf(*menuAt("/ip/hotspot/active")))
            if (equalFoldASCII(s->get("mac-address"), client->get("mac-address")))
                sessions.push_back(s);
        for (const ItemP& s : sessions) r.sim->hotspotLogout(*s, "user request");
        return portalPage(r, "logout.html", std::move(vars), *client);
    }
    return portalPage(r, "status.html", std::move(vars), *client);
}

}  // namespace

void Web::portal(Request& req, Response& w) {
    Router& r = this->r;
    // The portal's own assets: written as stored, never rendered.
    if (req.path == "/md5.js" || req.path.rfind("/hotspot/", 0) == 0) {
        std::string name = req.path == "/md5.js" ? "md5.js" : req.path.substr(9);
        std::string data;
        bool found = false, folder = false;
        {
            std::lock_guard<std::mutex> l(r.mu);
            std::string active = activeHotspotDir(r);
            for (const std::string& path :
                 {cleanPath(active + "/" + name), cleanPath("hotspot/" + name)}) {
                ItemP row = r.byName("/file", path);
                if (!row) continue;
                if (row->get("type") == "directory") {
                    found = folder = true;
                    break;
                }
                if (!servablePageFile(r, *row)) continue;
                found = true;
                data = fileBytes(*row);
                break;
            }
        }
        if (!found) {
            notFound(w);
            return;
        }
        auto ends = [&](std::string_view s) {
            return name.size() >= s.size() && name.ends_with(s);
        };
        std::string type = ends(".js")     ? "application/javascript"
                           : ends(".css")  ? "text/css"
                           : ends(".html") ? "text/html"
                           : ends(".svg")  ? "image/svg+xml"
                                           : contentType(name);
        w.set("Content-Type", type);
        sandboxed(w);
        // A page keeps to its own origin, also as its unrendered source.
        if (!lower(name).ends_with(".html")) readableByPages(w);
        w.body = folder ? "" : std::move(data);
        return;
    }

    Form form = readForm(req);
    if (resentFromOwnPage(*this, req, w, form)) return;
    portalResult pc = portalClient(*this, req, w);
    if (!pc.err.empty()) {
        unavailable(w, pc.err);
        return;
    }
    std::unique_lock<std::mutex> l(r.mu);
    portalSource page = portalStep(r, req, w, pc, form, l);
    if (l.owns_lock()) l.unlock();
    if (!page.page.empty()) writePage(w, page);
}

// A page of the active set at the site root is a portal page of the client's folder.
void portalHTML(Web& web, Request& req, Response& w, const std::string& page) {
    Router& r = web.r;
    Form form = readForm(req);
    if (resentFromOwnPage(web, req, w, form)) return;
    portalResult pc = portalClient(web, req, w);
    if (!pc.err.empty()) {
        httpError(w, 503, pc.err);
        return;
    }
    portalSource src;
    {
        std::lock_guard<std::mutex> l(r.mu);
        src = portalPage(r, page, portalVars(r, *pc.client, pc.cookie, req, form), *pc.client);
    }
    writePage(w, src);
}

bool Web::serveHotspotAsset(Request& req, Response& w) {
    std::string path = cleanPath(req.path);
    if (path.empty()) return false;
    std::string data;
    {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP row = r.byName("/file", cleanPath(activeHotspotDir(r) + "/" + path));
        if (!row || !servablePageFile(r, *row)) return false;
        data = fileBytes(*row);
    }
    if (lower(path).ends_with(".html")) {
        size_t slash = path.rfind('/');
        portalHTML(*this, req, w, slash == std::string::npos ? path : path.substr(slash + 1));
        return true;
    }
    w.set("Content-Type", contentType(path));
    w.set("Cache-Control", "no-cache");
    sandboxed(w);
    readableByPages(w);
    w.body = std::move(data);
    return true;
}

void Web::hsPreview(Request& req, Response& w) {
    std::string path = cleanPath(req.path.substr(std::string_view("/hspreview/").size()));
    std::string data;
    PageVars vars;
    {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP row = path.empty() ? nullptr : r.byName("/file", path);
        if (!row || !servablePageFile(r, *row)) {
            notFound(w);
            return;
        }
        data = fileBytes(*row);
        vars = previewVars(r, req.query("state"));
    }
    w.set("Cache-Control", "no-cache");
    if (!lower(path).ends_with(".html")) {
        w.set("Content-Type", contentType(path));
        sandboxed(w);
        w.body = std::move(data);
        return;
    }
    w.set("Content-Type", "text/html; charset=utf-8");
    // The studio shows previews in frames with these allowances; opened on its own a page
    // gets no more.
    sandboxed(w, "sandbox allow-scripts allow-forms");
    std::string page = renderTpl(data, vars);
    size_t head = page.find("<head>");
    if (head != std::string::npos) {
        size_t slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        std::string href = "/hspreview/";
        // Each element escaped on its own, so the folders stay folders for relative links.
        size_t i = 0;
        while (i < parent.size()) {
            size_t j = parent.find('/', i);
            if (j == std::string::npos) j = parent.size();
            href += pathEscape(parent.substr(i, j - i));
            href += '/';
            i = j + 1;
        }
        page.insert(head + 6, "<base href=\"" + htmlEscape(href) + "\">");
    }
    w.body = std::move(page);
}

}  // namespace nelvar
