// The browser console's JSON calls under "/gui/": login and its sessions, commands, state,
// schema, models, neighbours and power.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/access.h"
#include "core/models.h"
#include "core/platform.h"
#include "core/power.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/services.h"
#include "core/values.h"
#include "core/version.h"
#include "hostwifi/qr.h"
#include "http/jsonbody.h"
#include "http/web.h"
#include "proto/api_client.h"
#include "proto/api_server.h"
#include "proto/mndp.h"
#include "script/ros_addr.h"

namespace nelvar {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The JSON bodies of the console's calls; a larger one is refused whole.
constexpr size_t guiBodyLimit = 8u << 20;
// The bodies of the calls that anyone may make, before any login: a login needs a few hundred
// bytes, and a stranger gets no more.
constexpr size_t smallBodyLimit = 16u << 10;

// Any unreadable or oversized body ends in this same 400 answer. Refusals that depend on the
// session or on the router's state are instead sent with status 200 and an "error" member.
void badRequest(Response& w) { jsonOut(w, 400, ojson{{"error", "bad request"}}); }

// The request's body as JSON: false (and the answer given) when it cannot be read or is too
// large. A body that is no JSON leaves v discarded.
bool readJSON(Request& req, Response& w, json& v, size_t limit = smallBodyLimit) {
    // Any status but ok counts as a failure, so the caller only has to return on false. A body
    // that is no JSON still gives true: member() then finds nothing in v and textField() reads
    // every field as empty, so callers need no check of their own.
    std::string text;
    if (req.body(limit, text) != Request::BodyStatus::ok) {
        badRequest(w);
        return false;
    }
    v = parseBody(text);
    return true;
}

// Short name for jsonMember(). The pointer leads into body, so body must outlive it and stay
// unchanged while it is in use.
const json* member(const json& body, std::string_view name) { return jsonMember(body, name); }

// A text field of a body; a value of another kind leaves it empty.
std::string textField(const json& body, std::string_view name) {
    const json* v = member(body, name);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// ---- login ----

// "host:port" split as addresses are; false when the text holds no port.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
    // A bracketed host must be followed directly by ":port": "[::1]:8728" gives "::1" and "8728",
    // while "[::1]" alone is refused. The port comes back as raw text, possibly empty or no
    // number, and the caller has to check it.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        return port.find(':') == std::string::npos;
    }
    // Without brackets exactly one colon may occur. A bare IPv6 address such as "::1" has more, so
    // it is refused here and the caller keeps the whole text as its host.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

// 0 stands for a service that the table does not hold. The lookup uses find() because the map is
// const and a missing name is no error.
int listenPort(const std::map<std::string, svcState>& st, const char* name) {
    auto it = st.find(name);
    return it == st.end() ? 0 : it->second.port;
}

// How the router ends a console session whose user row went: the session leaves the table
// with everything it opened.
Router::LoginEnd sessionEnd(Web& web, const std::string& token) {
    // The router may keep this callback longer than the web side lives, so it holds a weak pointer
    // and does nothing once Web is gone. The token is copied, which lets the callback name the
    // session without keeping it alive. Web must be owned by a shared_ptr, or lock() would yield
    // nothing.
    return [weak = web.weak_from_this(), token](const std::string& why) {
        if (auto w = weak.lock()) w->endSession(token, why);
    };
}

// Logs in to this router or, through its API, to another one. The session is built up first but
// enters the table only at the end through web.enter(), so a login that fails on the way leaves no
// usable token behind. Refusals past the body check answer 200 with an "error" member.
void loginCall(Web& web, Request& req, Response& w) {
    json body;
    if (!readJSON(req, w, body)) return;
    // Only the host is trimmed. Blanks in the user name or password may belong to them, so both go
    // on as typed.
    std::string host = trimSpace(textField(body, "host"));
    std::string user = textField(body, "user"), password = textField(body, "password");
    int port = 0;
    // A port that is no integer, or does not fit an int, counts as none given and leaves 0. The
    // range check comes before the cast, which would otherwise cut a large number down to some
    // other port.
    if (const json* p = member(body, "port"); p && p->is_number_integer()) {
        int64_t n = p->get<int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX) port = static_cast<int>(n);
    }
    const json* t = member(body, "tls");
    bool tls = t && t->is_boolean() && t->get<bool>();
    // A port written in the host text wins over the body's "port" member: "router:8729" gives host
    // "router" and port 8729 whatever the member says. Port text that is no number from 0 to
    // 65535, as in "router:99999", gives 0, which means none given.
    if (std::string h, p; splitHostPort(host, h, p)) {
        host = h;
        int64_t n = 0;
        port = parseInt(p, n) && n >= 0 && n <= 65535 ? static_cast<int>(n) : 0;
    }

    auto s = std::make_shared<guiSession>();
    s->token = newToken();
    s->user = user;
    s->addr = clientIP(req);
    s->last = std::chrono::steady_clock::now();
    s->target = host;
    Router& r = web.r;

    // A host that names this PC is not enough to make the login local. With a port given, it must
    // also be that of winbox, www or api; "localhost:9000" is otherwise dialled like any other
    // router, since another program or router may listen there.
    bool local = false;
    if (web.isLocalTarget(host)) {
        std::map<std::string, svcState> st;
        if (r.svc) st = r.svc->states();
        local = port == 0 || port == listenPort(st, "winbox") || port == listenPort(st, "www") ||
                port == listenPort(st, "api");
    }
    if (local) {
        std::string state;
        {
            // The state is copied under the lock and tested after it, so r.mu is not held while
            // the answer is written or during the login check, which may pause.
            std::lock_guard<std::mutex> l(r.mu);
            state = r.state;
        }
        if (state != "running") {
            std::string word = state == "booting" ? "booting, please wait"
                               : state == "off"   ? "powered off"
                                                  : "";
            jsonOut(w, 200, ojson{{"error", "router is " + word}, {"state", state}});
            return;
        }
        // The shared login check: a refusal answers after its pause.
        ItemP row;
        // login() gives a true value for a refusal, so the branch runs on success, with row set to
        // the user's entry. It gets the name as typed; from then on the session carries what
        // loginName() makes of it, which a later login after a power cycle uses again.
        if (!r.login(user, password, "winbox", s->addr, &row)) {
            s->user = loginName(user);
            s->actID = r.userLogin(s->user, "winbox", s->addr, row, sessionEnd(web, s->token));
        }
        // An empty actID covers both a refused login and a userLogin() that opened no entry, so
        // the two get the same answer.
        if (s->actID.empty()) {
            jsonOut(w, 200, ojson{{"error", "ERROR: wrong username or password"}});
            return;
        }
        s->local = true;
        s->row = std::move(row);
        // The epoch tells execCall() whether the router was power cycled since this login. The
        // lock ends with this block, which matters because web.info() below takes r.mu itself and
        // a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> l(r.mu);
        s->epoch = r.epoch;
    } else {
        // Anyone who reaches the web port could otherwise make the simulator connect to
        // any host and port: a relay and a port scanner.
        if (!fromThisPC(req)) {
            jsonOut(
                w, 200,
                ojson{{"error", "ERROR: logins to other routers are only allowed from this PC"}});
            return;
        }
        // An IPv6 host gets its brackets back, as its own colons could not be told from the one
        // before the port: host "::1" with port 0 becomes "[::1]:8728".
        std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(port ? port : 8728);
        APIResult fail;
        std::unique_ptr<APIClient> c = dialAPI(address, user, password, tls, &fail);
        if (!c) {
            std::string text = fail.message();
            // The reason is recognised by a word in the message text. If dialAPI() words a refused
            // connection differently, the user still gets the plain message, only without the
            // hint.
            if (text.find("refused") != std::string::npos)
                text = "could not connect to " + address +
                       " (is the API service enabled on the router?)";
            jsonOut(w, 200, ojson{{"error", "ERROR: " + text}});
            return;
        }
        // From here on s->remote marks the session as one of another router: execCall() and
        // Web::info() test it to choose between the API connection and the router in this process.
        s->remote = std::move(c);
    }
    web.enter(s);
    ojson reply = web.info(*s);
    reply["t"] = s->token;
    jsonOut(w, 200, reply);
}

// Answers with an empty object whether or not the token named a session, so logging out twice is
// no error for the console.
void logoutCall(Web& web, Request& req, Response& w) {
    json body;
    if (!readJSON(req, w, body)) return;
    web.endSession(textField(body, "t"), "logged out");
    jsonOut(w, 200, ojson::object());
}

void infoCall(Web& web, Request& req, Response& w) {
    guiSessionP s = web.session(req.query("t"));
    if (!s) {
        jsonOut(w, 200, ojson{{"error", "session expired"}});
        return;
    }
    jsonOut(w, 200, web.info(*s));
}

// ---- exec ----

struct execReq {
    std::string t, cmd;
    Args args;
    std::vector<std::string> query;
};

// The body of exec, strictly: every known member must hold its kind (null leaves it empty).
bool decodeExec(const json& body, execReq& out) {
    // A body of null is accepted as a command with nothing set. Members with unknown names are
    // skipped, while a known one of the wrong kind refuses the whole body, so that no command runs
    // with part of its arguments lost.
    if (body.is_null()) return true;
    if (!body.is_object()) return false;
    // A null counts as success but leaves the target as it was, so an argument or query word given
    // as null ends up as an empty string.
    auto text = [](const json& v, std::string& into) {
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        into = v.get<std::string>();
        return true;
    };
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        // Names match in any letter case, so "args" and "Args" may both be present. Their entries
        // are merged, with the later one winning for an equal key, whereas a second query list
        // replaces the first. Keys inside args keep their case.
        if (equalFoldASCII(k, "t")) {
            if (!text(v, out.t)) return false;
        } else if (equalFoldASCII(k, "cmd")) {
            if (!text(v, out.cmd)) return false;
        } else if (equalFoldASCII(k, "args")) {
            if (v.is_null()) continue;
            if (!v.is_object()) return false;
            for (auto a = v.begin(); a != v.end(); ++a) {
                std::string val;
                if (!text(a.value(), val)) return false;
                out.args[a.key()] = val;
            }
        } else if (equalFoldASCII(k, "query")) {
            if (v.is_null()) continue;
            if (!v.is_array()) return false;
            out.query.clear();
            for (const json& q : v) {
                std::string word;
                if (!text(q, word)) return false;
                out.query.push_back(word);
            }
        }
    }
    return true;
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The ordered JSON type keeps the properties in the order in which the item yields them; the plain
// one would sort them by name.
ojson itemJSON(const Item& it) {
    ojson o = ojson::object();
    for (const auto& [k, v] : it) o[k] = v;
    return o;
}

// Runs one console command and answers with its rows, its return text and, on failure, an error
// next to the rows that came before it. The order is deliberate: token, session, full parse,
// command. Remote sessions go through their API connection; local ones run in this process, tied
// to the session's end.
void execCall(Web& web, Request& req, Response& w) {
    std::string text;
    if (req.body(guiBodyLimit, text) != Request::BodyStatus::ok) {
        badRequest(w);
        return;
    }
    // The session first: only a logged-in console gets its body taken apart.
    // A body that is no command object is refused whatever its token.
    std::string token;
    // Looks at no more than the first four characters after white space. "{" or "null" may pass; a
    // list, a number or an empty body is refused at once. Text such as "nullx" gets through here
    // and is caught by the real parse below.
    size_t at = text.find_first_not_of(" \t\r\n");
    std::string_view top = at == std::string::npos ? "" : std::string_view(text).substr(at, 4);
    if (!bodyText(text, "t", token) || (top.substr(0, 1) != "{" && top != "null")) {
        badRequest(w);
        return;
    }
    guiSessionP s = web.session(token);
    if (!s) {
        expired(w);
        return;
    }
    json body = parseBody(text);
    execReq er;
    if (body.is_discarded() || !decodeExec(body, er)) {
        badRequest(w);
        return;
    }
    // The console waits for one answer: monitors answer once, ping sends a few probes.
    if (endsWith(er.cmd, "/monitor-traffic") || endsWith(er.cmd, "/monitor")) er.args["once"] = "";
    // The [] operator creates a missing count as empty, so an absent and an empty count both
    // become 4. A count of 10 stays 10.
    if (endsWith(er.cmd, "/ping") && er.args["count"].empty()) er.args["count"] = "4";

    ojson items = ojson::array();
    std::string ret, error;
    std::vector<std::string> warnings;
    bool failed = false;
    if (s->remote) {
        APIResult res = s->remote->Exec(er.cmd, &er.args, er.query);
        for (const Item& row : res.rows) items.push_back(itemJSON(row));
        ret = res.ret;
        if (!res.ok()) {
            failed = true;
            error = res.message();
        }
    } else {
        Router& r = web.r;
        std::string state;
        int64_t epoch;
        {
            // State and epoch are read under one lock so that they belong to the same moment. A
            // state from before a power cycle paired with an epoch from after it could lead to a
            // wrong decision about logging in again.
            std::lock_guard<std::mutex> l(r.mu);
            state = r.state;
            epoch = r.epoch;
        }
        if (state != "running") {
            jsonOut(w, 200, ojson{{"error", "router is " + state}, {"state", state}});
            return;
        }
        // After a power cycle the session's /user/active row is gone: one command of the
        // session logs it in again, however many arrive at once, as the very user row it
        // logged in as (which a reset keeps for admin alone).
        bool relogin = false;
        {
            // Comparing and storing the epoch under one lock picks a single command. If a session
            // holds epoch 3, the router is at 4 and two commands arrive, the first stores 4 and
            // logs in; the second finds 4 and goes on.
            std::lock_guard<std::mutex> l(web.mu);
            if (s->epoch != epoch) {
                s->epoch = epoch;
                relogin = true;
            }
        }
        if (relogin) {
            std::string id =
                r.userLogin(s->user, "winbox", s->addr, s->row, sessionEnd(web, s->token));
            std::string before;
            {
                // Only the exchange of the ids happens under web.mu. The calls into the router,
                // userLogin() before it and userLogout() after it, run with that lock released.
                std::lock_guard<std::mutex> l(web.mu);
                before = std::exchange(s->actID, id);
            }
            // Only the entry of the old login is left: its row went with the power cycle.
            r.userLogout(before);
            // No new entry means the user row is not there any more, so the session ends instead
            // of running commands for a user who no longer exists.
            if (id.empty()) {
                web.endSession(s->token, "user removed", s.get());
                expired(w);
                return;
            }
        }
        Ctx ctx = Ctx::as(s->who(), "winbox", s->addr);
        // The command ends with its session. One that runs until stopped (listen, say) also
        // ends when its browser goes away, instead of holding the connection's task for ever.
        ctx.done = std::make_shared<Done>();
        s->ended->link(ctx.done);
        if (DoneP gone = isStreaming(er.cmd, er.args) ? req.peerGone() : nullptr)
            gone->link(ctx.done);
        Out out = r.Exec(er.cmd, er.args, er.query, ctx,
                         [&](const Item& it) { items.push_back(itemJSON(it)); });
        // Nothing of what it did after its session ended is told.
        if (s->ended->closed()) {
            expired(w);
            return;
        }
        ret = out.text;
        if (out.err) {
            failed = true;
            error = out.err->Msg;
        }
        warnings = std::move(ctx.Warnings);
    }
    // The rows are sent even when the command failed, as some may have arrived before the error.
    // "error" and "warnings" appear only when there is something to tell.
    ojson reply{{"items", std::move(items)}, {"ret", ret}};
    if (failed) reply["error"] = error;
    // What the command did other than asked, which a console prints after it.
    if (!warnings.empty()) reply["warnings"] = warnings;
    jsonOut(w, 200, reply);
}

// ---- state, schema, models, neighbours ----

int64_t upSeconds(const Router& r) {
    // Reads r.boot, so callers hold r.mu. A boot time that lies ahead of the clock would give a
    // negative age, which is reported as 0.
    auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - r.boot).count();
    return up < 0 ? 0 : up;
}

std::string identityOf(Router& r) {
    // Callers hold r.mu, as the lookup reads the router's configuration. A router without an
    // identity row yields an empty name.
    ItemP id = r.single("/system/identity");
    return id ? id->get("name") : "";
}

// Needs no token and refuses no state, so a console can still learn that the router is off or
// booting when its commands are turned away.
void stateCall(Web& web, Request&, Response& w) {
    Router& r = web.r;
    ojson reply;
    {
        std::lock_guard<std::mutex> l(r.mu);
        reply = ojson{{"state", r.state},
                      {"epoch", r.epoch},
                      {"uptime", upSeconds(r)},
                      {"identity", identityOf(r)}};
    }
    jsonOut(w, 200, reply);
}

void schemaCall(Web&, Request&, Response& w) {
    // The schema never changes while the program runs.
    static const std::string text = [] {
        ojson menus = ojson::array();
        for (const Menu* m : menuList) menus.push_back(menuJSON(*m));
        Response tmp;
        jsonOut(tmp, 200, ojson{{"menus", std::move(menus)}, {"version", kVersion}});
        return tmp.body;
    }();
    w.set("Content-Type", "application/json");
    // A browser may reuse the schema for a minute without asking again, so after an update of the
    // program it can show the old one for that long.
    w.set("Cache-Control", "max-age=60");
    w.fixedBody = text;
}

ojson modelCard(const Model& m, bool current) {
    PortNames names = m.portNames();
    // Text order differs from port order: with ten ports, "ether10" comes between "ether1" and
    // "ether2". A reader must look ports up by name and not rely on their position.
    std::map<std::string, std::string> speeds;  // keys in text order, as JSON maps go
    for (int n = 1; n <= m.Ether; n++) speeds["ether" + std::to_string(n)] = m.portSpeed(n);
    ojson sp = ojson::object();
    for (const auto& [k, v] : speeds) sp[k] = v;
    return ojson{{"key", m.Key},
                 {"board", m.Board},
                 {"name", m.Name},
                 {"family", m.Family},
                 {"desc", m.Desc},
                 {"arch", m.Arch},
                 {"cores", m.Cores},
                 {"mhz", m.MHz},
                 {"mem", m.MemMB},
                 {"hdd", m.HddMB},
                 {"summary", m.summary()},
                 {"panel", m.Panel},
                 {"ether", names.wired},
                 {"sfp", names.sfp},
                 {"wireless", names.wireless},
                 {"wkind", m.wirelessKind()},
                 {"speeds", std::move(sp)},
                 {"sfpName", m.SFPName},
                 {"current", current}};
}

void modelsCall(Web& web, Request&, Response& w) {
    std::string current;
    {
        // Only the key is copied under the lock. The cards are built from the catalogue after it
        // is released.
        std::lock_guard<std::mutex> l(web.r.mu);
        current = web.r.model.Key;
    }
    ojson cards = ojson::array();
    // modelOrder sets the order of the cards. A key in it that the catalogue lacks is left out
    // without an error.
    for (const std::string& key : modelOrder) {
        auto it = modelCatalog.find(key);
        if (it != modelCatalog.end()) cards.push_back(modelCard(it->second, key == current));
    }
    jsonOut(w, 200, ojson{{"current", current}, {"models", std::move(cards)}});
}

// Empty when the PC's network address is not known. The callers here ask for it while not holding
// r.mu, which keeps the router free during the query to the system.
std::string hostIPText() {
    std::optional<hostAddr> h = hostNet();
    return h ? fmtIPv4(h->ip) : "";
}

void neighborsCall(Web& web, Request& req, Response& w) {
    // Any non-empty value asks for a new search, "refresh=0" too. The call then blocks its thread
    // for 700 ms so that answers have time to arrive; without the parameter it lists at once what
    // was heard before.
    if (!req.query("refresh").empty() && web.mndp) {
        web.mndp->Discover();
        std::this_thread::sleep_for(700ms);
    }
    // The neighbours heard by discovery; none while the router has no discovery listener.
    ojson list = ojson::array();
    if (web.mndp) {
        std::vector<Neighbor> heard = web.mndp->List();
        std::sort(heard.begin(), heard.end(),
                  [](const Neighbor& a, const Neighbor& b) { return a.IP < b.IP; });
        for (const Neighbor& n : heard)
            list.push_back(ojson{{"mac", n.MAC},
                                 {"ip", n.IP},
                                 {"identity", n.Identity},
                                 {"version", n.Version},
                                 {"board", n.Board},
                                 {"platform", n.Platform},
                                 {"uptime", fmtDur(int64_t(n.Uptime) * 1000000000)},
                                 {"nelvar", n.Nelvar},
                                 {"gui", n.GUIPort},
                                 {"api", n.APIPort},
                                 {"web", n.WebPort}});
    }
    std::string ip = hostIPText();
    Router& r = web.r;
    ojson self;
    {
        // The router's own entry is built under a single lock, so its address, name and uptime fit
        // together. fmtDur() takes nanoseconds: 90 seconds go in as 90000000000.
        std::lock_guard<std::mutex> l(r.mu);
        ItemP ether1 = r.byName("/interface", "ether1");
        self = ojson{{"mac", ether1 ? ether1->get("mac-address") : ""},
                     {"ip", ip},
                     {"identity", identityOf(r)},
                     {"version", r.Ver},
                     {"board", r.model.Board},
                     {"uptime", fmtDur(upSeconds(r) * 1000000000)},
                     {"self", true},
                     {"nelvar", true}};
    }
    jsonOut(w, 200, ojson{{"self", std::move(self)}, {"list", std::move(list)}});
}

// ---- power, dash and the calls of other parts ----

void powerCall(Web& web, Request& req, Response& w) {
    std::string text;
    if (req.body(smallBodyLimit, text) != Request::BodyStatus::ok) {
        badRequest(w);
        return;
    }
    std::string token;
    // The result of bodyText() is not needed: without a usable token the text stays empty and the
    // session lookup decides.
    bodyText(text, "t", token);
    guiSessionP s = web.session(token);
    if (!s || !s->local) {
        jsonOut(w, 200, ojson{{"error", "not allowed"}});
        return;
    }
    std::string action = textField(parseBody(text), "action");
    // An unknown action, or a body without one, does nothing and gets the same empty object as a
    // successful call.
    if (action != "reboot" && action != "off" && action != "on") {
        jsonOut(w, 200, ojson::object());
        return;
    }
    Router& r = web.r;
    Ctx ctx = Ctx::as(s->who(), "winbox", s->addr);
    {
        // The same right the router's own reboot, shutdown and power-on commands need.
        std::lock_guard<std::mutex> l(r.mu);
        if (Err e = checkRights(r, ctx, rightReboot)) {
            jsonOut(w, 200, ojson{{"error", e->Msg}});
            return;
        }
    }
    if (action == "reboot") {
        // The block above has released r.mu by now; the power calls must not start under a lock
        // that they may need themselves.
        powerCycleLater(r, "reboot", 0ms);
    } else if (action == "off") {
        powerCycleLater(r, "shutdown", 0ms);
    } else {
        // The user's right was checked above, so the command itself runs as an internal one.
        // Moving this line before checkRights() would hand that check a context that is already
        // marked internal.
        ctx.Internal = true;
        r.Exec("/sim/power-on", {}, {}, ctx);
    }
    jsonOut(w, 200, ojson::object());
}

void dashCall(Web& web, Request& req, Response& w) {
    guiSessionP s = web.session(req.query("t"));
    if (!s) {
        expired(w);
        return;
    }
    // Only a local session depends on this router's state. One to another router goes straight to
    // web.dash(), even while this router is off.
    if (s->local) {
        std::string state;
        {
            std::lock_guard<std::mutex> l(web.r.mu);
            state = web.r.state;
        }
        if (state != "running") {
            jsonOut(w, 200, ojson{{"error", "router is " + state}, {"state", state}});
            return;
        }
    }
    jsonOut(w, 200, web.dash(*s));
}

void qrCall(Web& web, Request& req, Response& w) {
    if (!web.session(req.query("t"))) {
        httpError(w, 403, "session expired");
        return;
    }
    std::string err;
    // qrSVG() reports failure through err, for instance for text it cannot encode, so err is
    // tested before the picture is used. Errors are plain text with a real status here, as the
    // answer is an image and not JSON.
    std::string svg = qrSVG(req.query("text"), 240, err);
    if (!err.empty()) {
        httpError(w, 400, err);
        return;
    }
    w.set("Content-Type", "image/svg+xml");
    // The picture holds the text it was made from, which may be private, so the browser is told
    // not to keep it.
    w.set("Cache-Control", "no-store");
    w.body = std::move(svg);
}

void pcWifiCall(Web& web, Request& req, Response& w) { web.pcWifiAPI(req, w); }

void termCall(Web& web, Request& req, Response& w) {
    guiSessionP s = web.session(req.query("t"));
    // The terminal needs a session on this router; a missing session and a remote one get the same
    // answer.
    if (!s || !s->local) {
        httpError(w, 403, "terminal is only available for simulated routers");
        return;
    }
    web.terminal(req, w, *s);
}

void cloudCall(Web& web, Request& req, Response& w) {
    // Passes on the call's name without its prefix, "script/run" for "/gui/script/run", so that
    // one method can tell its calls apart. gui() has matched the prefix before, so the substr()
    // stays within the path.
    web.cloudAPI(req, w, req.path.substr(std::string_view("/gui/").size()));
}

void transferCall(Web& web, Request& req, Response& w) {
    web.transferAPI(req, w, req.path.substr(std::string_view("/gui/").size()));
}

using GuiCall = void (*)(Web&, Request&, Response&);

// A name is compared whole, including its slash, so "config" alone matches nothing. gui() looks at
// no token: a new call that needs a login must look up its session itself, as execCall() and
// dashCall() do.
const std::pair<std::string_view, GuiCall> guiCalls[] = {
    {"login", loginCall},
    {"logout", logoutCall},
    {"info", infoCall},
    {"exec", execCall},
    {"state", stateCall},
    {"schema", schemaCall},
    {"models", modelsCall},
    {"neighbors", neighborsCall},
    {"power", powerCall},
    {"qr", qrCall},
    {"dash", dashCall},
    {"pcwifi", pcWifiCall},
    {"term", termCall},
    {"cloud", cloudCall},
    {"script/run", cloudCall},
    // Configurations, files and page sets.
    {"config/export", transferCall},
    {"config/import", transferCall},
    {"config/analyze", transferCall},
    {"config/sections", transferCall},
    {"files/upload", transferCall},
    {"files/download", transferCall},
    {"hotspot/check", transferCall},
    {"hotspot/activate", transferCall},
    {"hotspot/copy", transferCall},
    {"hotspot/dirs", transferCall},
    {"real/probe", transferCall},
    {"real/clone", transferCall},
    {"real/send", transferCall},
    {"real/diagnose", transferCall},
};

}  // namespace

void expired(Response& w) {
    // The status stays 200 and the "expired" flag tells the console to log in again, so it need
    // not compare the error text.
    jsonOut(w, 200, nlohmann::ordered_json{{"error", "session expired"}, {"expired", true}});
}

const json* jsonMember(const json& body, std::string_view name) {
    if (!body.is_object()) return nullptr;
    // The search runs to the end, so the last match wins. The JSON type sorts its keys by byte,
    // capitals first: with both "T" and "t" in a body, "t" is the one found. Anything but an
    // object, a discarded parse included, gives null.
    const json* found = nullptr;
    for (auto it = body.begin(); it != body.end(); ++it)
        if (equalFoldASCII(it.key(), name)) found = &it.value();
    return found;
}

// A tunnelled request is refused whatever client address it shows, since the near end of a tunnel
// says nothing about where the user sits.
bool fromThisPC(const Request& req) { return !req.tunnelled && atThisPC(clientIP(req)); }

void Web::gui(Request& req, Response& w) {
    // The path must begin with "/gui/"; substr() throws on a shorter one. "/gui/" alone leaves an
    // empty name, which matches no call and ends in 404.
    std::string_view name = std::string_view(req.path).substr(std::string_view("/gui/").size());
    for (const auto& [call, serve] : guiCalls) {
        if (call == name) {
            serve(*this, req, w);
            return;
        }
    }
    notFound(w);
}

// Takes r.mu, so the caller must not hold it. The comparison is exact, in letter case too. An
// empty host counts as this router, which makes it the default of the login form.
bool Web::isLocalTarget(const std::string& host) {
    for (const char* own : {"", "localhost", "127.0.0.1", "::1", "local", "this"})
        if (host == own) return true;
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (const Menu* m = menuAt("/ip/address"))
            for (const ItemP& it : r.itemsOf(*m)) {
                const std::string& a = it->get("address");
                // Addresses are stored with their prefix length, so only the part before the slash
                // is compared. Without a slash find() gives npos and the whole text is used.
                if (a.substr(0, a.find('/')) == host) return true;
            }
    }
    std::string pc = hostIPText();
    return !pc.empty() && pc == host;
}

ojson Web::info(const guiSession& s) {
    if (s.remote) {
        ojson out{{"local", false}, {"user", s.user}};
        // Asks the other router over its API, so this may take as long as the network does. An
        // answer that fails or is empty leaves its members out, and the login still succeeds.
        APIResult id = s.remote->Exec("/system/identity/print");
        if (id.ok() && !id.rows.empty()) out["identity"] = id.rows[0].get("name");
        APIResult res = s.remote->Exec("/system/resource/print");
        if (res.ok() && !res.rows.empty()) {
            out["version"] = res.rows[0].get("version");
            out["board"] = res.rows[0].get("board-name");
            out["arch"] = res.rows[0].get("architecture-name");
        }
        out["target"] = s.target;
        return out;
    }
    std::string hostIP = hostIPText();
    // Held to the end of the method, because the model and identity read below belong to the
    // router. Callers must have released r.mu.
    std::lock_guard<std::mutex> l(r.mu);
    ojson services = ojson::object();
    if (r.svc) {
        std::map<std::string, int> ports;  // keys in text order, as JSON maps go
        std::map<std::string, svcState> st = r.svc->states();
        for (const char* name : {"api", "api-ssl", "www", "www-ssl", "ssh", "telnet", "winbox"})
            ports[name] = listenPort(st, name);
        for (const auto& [k, v] : ports) services[k] = v;
    }
    const Model& m = r.model;
    return ojson{{"local", true},
                 {"user", s.user},
                 {"identity", identityOf(r)},
                 {"version", r.Ver},
                 {"board", m.Board},
                 {"model", m.Key},
                 {"modelName", m.Name},
                 {"wireless", m.wirelessKind()},
                 {"family", m.Family},
                 {"arch", m.Arch},
                 {"services", std::move(services)},
                 {"hostIP", hostIP},
                 {"target", s.target.empty() ? "127.0.0.1" : s.target},
                 {"app", kVersion}};
}

}  // namespace nelvar
