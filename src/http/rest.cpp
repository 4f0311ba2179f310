// The REST interface under "/rest": items and commands of the router over HTTP with basic
// authentication, every one of them carried out through Exec.
#include "http/rest.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/access.h"
#include "core/engine.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/textenc.h"
#include "core/values.h"
#include "http/jsonbody.h"
#include "http/web.h"
#include "proto/api_server.h"

namespace nelvar {

namespace {

using ojson = nlohmann::ordered_json;

// What a body may hold: a larger one is not read and answers as broken JSON.
constexpr size_t restBodyLimit = 8u << 20;

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string numberText(const ojson& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
        return std::to_string(v.get<int64_t>());
    }
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0)
        return std::to_string(static_cast<int64_t>(d));
    // Fixed notation in the fewest digits that still read back as the same number.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (res.ec != std::errc()) return v.dump();
    return std::string(buf, res.ptr);
}

// The user and password of a basic-authentication header; false when there are none.
bool basicAuth(const Request& req, std::string& user, std::string& password) {
    std::string h = trimSpace(req.header("Authorization"));
    if (h.size() < 6 || !equalFoldASCII(h.substr(0, 6), "Basic ")) return false;
    bool ok = false;
    std::string creds = base64Decode(trimSpace(h.substr(6)), &ok);
    size_t colon = creds.find(':');
    if (!ok || colon == std::string::npos) return false;
    user = creds.substr(0, colon);
    password = creds.substr(colon + 1);
    return true;
}

ojson itemJSON(const Menu* m, const Item& it) {
    ojson o = ojson::object();
    for (const auto* kv : orderedEntries(m, it)) o[kv->first] = kv->second;
    return o;
}

// One REST request on its way through the steps of the interface.
struct RestCall {
    Web& web;
    Request& req;
    Response& w;
    Ctx ctx;
    std::string path;  // P: the command path the URL names
    Args args;         // the body's members
    std::string proplist;
    std::vector<std::string> bodyQuery;

    Router& r() { return web.r; }

    // Runs a command, collecting what it prints; false (and the answer given) on failure.
    // The property list goes only to commands that print: add, set and remove refuse it as an
    // unknown parameter, and what they change is printed afterwards with it.
    bool run(const std::string& cmd, Args a, const std::vector<std::string>& query,
             std::vector<Item>& items, std::string* ret = nullptr, bool prints = true) {
        if (prints && !proplist.empty()) a[".proplist"] = proplist;
        Out out =
            r().Exec(cmd, std::move(a), query, ctx, [&](const Item& it) { items.push_back(it); });
        if (out.err) {
            restCommandErr(w, out.err->Msg, path);
            return false;
        }
        if (ret) *ret = out.text;
        return true;
    }

    // The item of m that ref names, printed with the property list; false when there is none.
    bool item(const Menu& m, const std::string& ref, ojson& out) {
        std::string id;
        {
            std::lock_guard<std::mutex> l(r().mu);
            if (ItemP it = r().findRef(m, ref)) id = it->get(".id");
        }
        if (id.empty()) return false;
        Args a;
        if (!proplist.empty()) a[".proplist"] = proplist;
        std::vector<Item> items;
        Out res = r().Exec(m.Path + "/print", std::move(a), {"?.id=" + id}, ctx,
                           [&](const Item& it) { items.push_back(it); });
        if (res.err || items.empty()) return false;
        out = itemJSON(&m, items.front());
        return true;
    }

    void noSuchCommand() {
        restErr(w, 400, "no such command or directory (" + path.substr(1) + ")");
    }

    // The body's members as arguments, property list and query words; false (and the answer
    // given) when the body is no JSON object.
    bool readBody() {
        std::string text;
        if (req.body(restBodyLimit, text, bodyAlone) != Request::BodyStatus::ok) {
            restErr(w, 400, "JSON parse error");
            return false;
        }
        if (trimSpace(text).empty()) return true;
        ojson body = parseOrderedBody(text);
        if (body.is_discarded() || !body.is_object()) {
            restErr(w, 400, "JSON parse error");
            return false;
        }
        for (auto it = body.begin(); it != body.end(); ++it) {
            if (it.key() == ".proplist") {
                proplist = anyToStr(it.value());
            } else if (it.key() == ".query") {
                if (it.value().is_array())
                    for (const ojson& q : it.value()) bodyQuery.push_back("?" + anyToStr(q));
            } else {
                args[it.key()] = anyToStr(it.value());
            }
        }
        return true;
    }

    void get(const Menu* m, const Menu* n, const std::string& word) {
        if (m) {
            // Every parameter is an equality filter on its first value.
            std::vector<std::string> query;
            std::set<std::string> seen;
            for (const auto& [k, v] : req.params())
                if (!k.empty() && k[0] != '.' && seen.insert(k).second)
                    query.push_back("?" + k + "=" + v);
            std::vector<Item> items;
            if (!run(path + "/print", {}, query, items)) return;
            if (m->Single) {
                jsonOut(w, 200, items.empty() ? ojson::object() : itemJSON(m, items.front()));
                return;
            }
            ojson list = ojson::array();
            for (const Item& it : items) list.push_back(itemJSON(m, it));
            jsonOut(w, 200, list);
            return;
        }
        if (!n || n->Single) {
            noSuchCommand();
            return;
        }
        ojson one;
        if (item(*n, word, one))
            jsonOut(w, 200, one);
        else
            restErr(w, 404, "");
    }

    void put(const Menu* m) {
        if (!m || m->Single) {
            noSuchCommand();
            return;
        }
        std::vector<Item> printed;
        std::string id;
        if (!run(path + "/add", args, {}, printed, &id, false)) return;
        ojson one;
        if (item(*m, id, one))
            jsonOut(w, 201, one);
        else
            jsonOut(w, 201, ojson{{".id", id}});
    }

    void patch(const Menu* m, const Menu* n, const std::string& dir, const std::string& word) {
        std::vector<Item> printed;
        if (m && m->Single) {
            if (!run(path + "/set", args, {}, printed, nullptr, false)) return;
            std::vector<Item> items;
            if (!run(path + "/print", {}, {}, items)) return;
            jsonOut(w, 200, items.empty() ? ojson::object() : itemJSON(m, items.front()));
            return;
        }
        if (!n) {
            noSuchCommand();
            return;
        }
        // The row is found by its id afterwards: a set that renames it leaves the old name
        // naming nothing, or another row.
        auto idOf = [&](std::string& id) {
            std::lock_guard<std::mutex> l(r().mu);
            ItemP it = r().findRef(*n, word);
            if (it) id = it->get(".id");
            return it != nullptr;
        };
        std::string id = word;
        const bool found = idOf(id);
        Args a = args;
        a[".id"] = word;
        if (!run(dir + "/set", std::move(a), {}, printed, nullptr, false)) return;
        if (!found) idOf(id);
        ojson one;
        if (item(*n, id, one))
            jsonOut(w, 200, one);
        else
            restErr(w, 404, "");
    }

    void remove(const Menu* n, const std::string& dir, const std::string& word) {
        if (!n) {
            noSuchCommand();
            return;
        }
        std::vector<Item> printed;
        if (!run(dir + "/remove", {{".id", word}}, {}, printed, nullptr, false)) return;
        w.status = 204;
        w.fixedBody = {};
        w.body.clear();
    }

    void post(const std::string& dir) {
        Args a = args;
        if ((endsWith(path, "/monitor-traffic") || endsWith(path, "/monitor")) &&
            !a.count("duration"))
            a["once"] = "";
        if (endsWith(path, "/listen")) {
            restErr(w, 400, "listen is not supported over REST");
            return;
        }
        if ((endsWith(path, "/ping") || endsWith(path, "/traceroute")) && a["count"].empty())
            a["count"] = "4";
        if (auto o = a.find("once"); o != a.end() && (o->second == "true" || o->second == "yes"))
            o->second = "";
        // A command that takes its time ends when its client goes away.
        if (DoneP gone = isStreaming(path, a) ? req.peerGone() : nullptr) gone->link(ctx.done);
        std::vector<Item> items;
        std::string ret;
        if (!run(path, std::move(a), bodyQuery, items, &ret)) return;
        if (!items.empty() || ret.empty()) {
            const Menu* m = menuAt(dir);
            ojson list = ojson::array();
            for (const Item& it : items) list.push_back(itemJSON(m, it));
            jsonOut(w, 200, list);
            return;
        }
        jsonOut(w, 200, ojson{{"ret", ret}});
    }
};

}  // namespace

std::string anyToStr(const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::null:
        case ojson::value_t::discarded:
            return "";
        case ojson::value_t::string:
            return v.get<std::string>();
        case ojson::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case ojson::value_t::number_integer:
        case ojson::value_t::number_unsigned:
        case ojson::value_t::number_float:
            return numberText(v);
        case ojson::value_t::array: {
            std::string out;
            bool first = true;
            for (const ojson& e : v) {
                if (!first) out += ',';
                first = false;
                out += anyToStr(e);
            }
            return out;
        }
        default:
            return v.dump();
    }
}

std::string restPath(std::string_view requestPath) {
    std::string_view p = requestPath;
    if (p.substr(0, 5) == "/rest") p.remove_prefix(5);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = "/" + std::string(p), decoded;
    return unescapeURL(path, false, decoded) ? decoded : path;
}

void restErr(Response& w, int status, const std::string& detail) {
    ojson body = ojson::object();
    if (!detail.empty()) body["detail"] = detail;
    body["error"] = status;
    switch (status) {
        case 400:
        case 401:
        case 404:
        case 500:
        case 503:
            body["message"] = statusText(status);
            break;
        default:
            body["message"] = "";
    }
    jsonOut(w, status, body);
}

namespace {

constexpr const char* kNotRunning = "router is not running";

void unauthorized(Response& w, const std::string& detail) {
    w.set("WWW-Authenticate", "Basic realm=\"RouterOS\"");
    restErr(w, 401, detail);
}

// A request ends with the /user row its password proved, as a session of the API does: what
// it runs stops, and it is answered as one whose credentials no longer hold.
struct RequestEnd {
    DoneP done = std::make_shared<Done>();
    std::string why;  // written before done closes
};

// As any busy web service answers: the client may try again once the router runs.
void notRunning(Response& w) {
    restErr(w, 503, kNotRunning);
    w.set("Retry-After", "1");
}

}  // namespace

void restCommandErr(Response& w, const std::string& err, const std::string& p) {
    if (err == kNotRunning)
        notRunning(w);
    else if (err.rfind("no such command", 0) == 0)
        restErr(w, 400, "no such command or directory (" + p.substr(p.empty() ? 0 : 1) + ")");
    else if (err == "no such item")
        restErr(w, 404, "");
    else
        restErr(w, 400, err);
}

void Web::rest(Request& req, Response& w) {
    std::string state;
    bool disabled = false;
    {
        std::lock_guard<std::mutex> l(r.mu);
        // The interface follows the service of the connection's scheme, whatever port the
        // request came in on.
        if (ItemP svc = r.byName("/ip/service", req.tls ? "www-ssl" : "www"))
            disabled = svc->get("disabled") == "true";
        state = r.state;
    }
    if (disabled) {
        restErr(w, 404, "");
        return;
    }
    if (state != "running") {
        notRunning(w);
        return;
    }
    std::string user, password;
    const std::string addr = clientIP(req);
    // The shared login check: a refusal answers after its pause.
    ItemP row;
    if (!basicAuth(req, user, password) || r.login(user, password, "rest", addr, &row)) {
        unauthorized(w, "");
        return;
    }
    auto end = std::make_shared<RequestEnd>();
    const std::string bound = r.bindRequest(user, row, [end](const std::string& why) {
        end->why = why;
        end->done->close();
    });
    if (bound.empty()) {
        unauthorized(w, "");
        return;
    }
    struct Unbind {
        Router& r;
        const std::string& key;
        ~Unbind() { r.userLogout(key); }
    } unbind{r, bound};
    // The request acts as the row its password proved, not whoever has the name by then.
    Ctx ctx = Ctx::as(Identity{.User = loginName(user), .Row = std::move(row)}, "rest", addr);
    ctx.done = end->done;
    RestCall call{*this, req, w, std::move(ctx), restPath(req.path), {}, {}, {}};

    const std::string& p = call.path;
    const Menu* m = menuAt(p);
    size_t slash = p.rfind('/');
    const std::string dir = p.substr(0, slash), word = p.substr(slash + 1);
    const Menu* n = menuAt(dir);

    const std::string& method = req.method;
    if ((method == "PUT" || method == "PATCH" || method == "POST") && !call.readBody()) return;
    if (req.hasQuery(".proplist")) call.proplist = req.query(".proplist");

    if (method == "GET")
        call.get(m, n, word);
    else if (method == "PUT")
        call.put(m);
    else if (method == "PATCH")
        call.patch(m, n, dir, word);
    else if (method == "DELETE")
        call.remove(n, dir, word);
    else if (method == "POST")
        call.post(dir);
    else
        restErr(w, 400, "unsupported method");
    // Nothing of what the request did after its user went is told.
    if (end->done->closed()) unauthorized(w, "session terminated: " + end->why);
}

}  // namespace nelvar
