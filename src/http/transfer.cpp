// The browser console's transfer calls: configuration scripts out and in, files up and
// down, hotspot page sets listed, checked, copied and activated, and the real-router calls.
#include "config/transfer.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/access.h"
#include "core/files.h"
#include "core/hands.h"
#include "core/models.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/upload_hold.h"
#include "core/values.h"
#include "http/jsonbody.h"
#include "http/pages.h"
#include "http/web.h"
#include "realrouter/bridge.h"
#include "realrouter/diagnose.h"

namespace nelvar {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr size_t kBodyLimit = 40u << 20;     // a transfer call's JSON body
constexpr size_t kFileLimit = 32u << 20;     // one uploaded file
constexpr size_t kUploadLimit = 128u << 20;  // a whole upload, as much as one archive unpacks
constexpr size_t kPathLimit = 4096;          // a path part of an upload

const char* const kDenied = "not enough permissions (9)";

void answer(Response& w, const ojson& v) { jsonOut(w, 200, v); }
void fail(Response& w, const std::string& msg) { answer(w, ojson{{"error", msg}}); }

// The body as a JSON object; false (and the answer given) when it cannot be read or decoded.
bool decodeBody(Request& req, Response& w, json& out) {
    std::string text;
    switch (req.body(kBodyLimit, text, bodyAlone)) {
        case Request::BodyStatus::tooLarge:
            fail(w, "bad request: request body too large");
            return false;
        case Request::BodyStatus::failed:
        case Request::BodyStatus::busy:  // the server answers this one itself
            fail(w, "bad request: unexpected EOF");
            return false;
        case Request::BodyStatus::ok:
            break;
    }
    if (!jsonWithinBounds(text)) {
        fail(w, "bad request: the body nests too deep or holds too many values");
        return false;
    }
    try {
        out = json::parse(text);
    } catch (const json::exception& e) {
        fail(w, std::string("bad request: ") + e.what());
        return false;
    }
    if (out.is_null()) out = json::object();
    if (!out.is_object()) {
        fail(w, "bad request: the body is not a JSON object");
        return false;
    }
    return true;
}

// Typed fields of a decoded body, names matched without regard to case. A member of the
// wrong kind is an error, as a strict decoder would make it.
struct Fields {
    const json& body;
    std::string err;

    const json* get(std::string_view name, json::value_t kind, const char* what) {
        const json* v = jsonMember(body, name);
        if (!v || v->is_null()) return nullptr;
        if (v->type() != kind &&
            !(kind == json::value_t::number_integer && v->is_number_integer())) {
            if (err.empty()) err = "bad request: " + std::string(name) + " must be " + what;
            return nullptr;
        }
        return v;
    }
    std::string text(std::string_view name) {
        const json* v = get(name, json::value_t::string, "a text");
        return v ? v->get<std::string>() : "";
    }
    bool flag(std::string_view name) {
        const json* v = get(name, json::value_t::boolean, "true or false");
        return v && v->get<bool>();
    }
};

bool hasRights(Router& r, const Ctx& ctx, Rights need, Response& w) {
    Err e;
    {
        std::lock_guard<std::mutex> l(r.mu);
        e = checkRights(r, ctx, need);
    }
    if (e) fail(w, e->Msg);
    return !e;
}

// ---- configuration scripts ----

void exportCall(Web& web, Request& req, Response& w, const Ctx& ctx) {
    json body;
    if (!decodeBody(req, w, body)) return;
    // Only what the options read is carried over, one level deep: copying a whole member
    // would follow whatever nesting the body has.
    ojson canon = ojson::object();
    for (const char* k : {"sections", "sensitive", "target", "full", "wrap", "fileName"}) {
        const json* v = jsonMember(body, k);
        if (!v) continue;
        if (v->is_array()) {
            ojson list = ojson::array();
            for (const json& e : *v)
                if (e.is_string()) list.push_back(e.get<std::string>());
            canon[k] = std::move(list);
        } else if (v->is_string()) {
            canon[k] = v->get<std::string>();
        } else if (v->is_boolean()) {
            canon[k] = v->get<bool>();
        }
    }
    ExportOpts opts = exportOptsFromJSON(canon);
    if (opts.Sensitive && !hasRights(web.r, ctx, rightSensitive, w)) return;
    ExportResult res;
    {
        std::lock_guard<std::mutex> l(web.r.mu);
        res = exportScript(web.r, opts);
    }
    answer(w, res);
}

// The router file named for an import or an analysis: null when there is none (or it is a
// folder), and null with refused set when the user may not read it, since the answer or the
// import's report shows its text. The caller holds the router lock.
ItemP scriptFile(Router& r, const Ctx& ctx, const std::string& name, Err& refused) {
    ItemP row = r.byName("/file", cleanPath(name));
    if (!row || row->get("type") == "directory") return nullptr;
    refused = checkFileRead(r, ctx, *row);
    return refused ? nullptr : row;
}

void importCall(Web& web, Request& req, Response& w, const Ctx& ctx) {
    json body;
    if (!decodeBody(req, w, body)) return;
    Fields f{body, {}};
    std::string text = f.text("text");
    const std::string file = f.text("file");
    bool replace = f.flag("replace");
    std::string model = f.text("model");
    std::map<std::string, std::string> mapping;
    if (const json* m = f.get("mapping", json::value_t::object, "an object")) {
        for (auto it = m->begin(); it != m->end(); ++it) {
            if (!it.value().is_string()) {
                f.err = "bad request: mapping values must be texts";
                break;
            }
            mapping[it.key()] = it.value().get<std::string>();
        }
    }
    if (!f.err.empty()) {
        fail(w, f.err);
        return;
    }
    // A replacing import restarts the router first, as a reboot would.
    Rights need = rightWrite;
    if (replace || !model.empty()) need |= rightReboot;
    if (!hasRights(web.r, ctx, need, w)) return;
    // A file of the router is imported as the file it is: within the rights of its writer.
    ImportSource source;
    if (!file.empty()) {
        Router& r = web.r;
        std::lock_guard<std::mutex> l(r.mu);
        Err refused;
        ItemP row = scriptFile(r, ctx, file, refused);
        if (refused || !row) {
            fail(w, refused ? refused->Msg : "failure: no such file");
            return;
        }
        text = fileBytes(*row);
        source = {fileBinders(r, ctx.Who, *row), fileHands(r, *row), nullptr};
    }
    answer(w, applyImport(web.r, text, mapping, ctx.Who, replace, model, source));
}

void analyzeCall(Web& web, Request& req, Response& w, const Ctx& ctx) {
    json body;
    if (!decodeBody(req, w, body)) return;
    Fields f{body, {}};
    std::string text = f.text("text");
    std::string file = f.text("file");
    if (!f.err.empty()) {
        fail(w, f.err);
        return;
    }
    Router& r = web.r;
    std::lock_guard<std::mutex> l(r.mu);
    if (!file.empty()) {
        Err refused;
        if (ItemP row = scriptFile(r, ctx, file, refused))
            text = fileBytes(*row);
        else if (refused) {
            fail(w, refused->Msg);
            return;
        }
    }
    ScriptInfo info = analyzeScript(r, text);
    answer(w, ojson{{"info", info}, {"text", text}});
}

void sectionsCall(Web& web, Response& w, const Ctx& ctx) {
    ojson models = ojson::array();
    for (const std::string& key : modelOrder) {
        auto it = modelCatalog.find(key);
        if (it == modelCatalog.end()) continue;
        const Model& m = it->second;
        models.push_back(
            ojson{{"key", m.Key}, {"board", m.Board}, {"name", m.Name}, {"family", m.Family}});
    }
    std::string current, identity;
    bool secrets = false;
    {
        std::lock_guard<std::mutex> l(web.r.mu);
        current = web.r.model.Key;
        ItemP id = web.r.single("/system/identity");
        identity = id ? id->get("name") : "";
        // Whether an export with the secrets is the user's to make.
        secrets = (heldRights(web.r, ctx) & rightSensitive) != 0;
    }
    answer(w, ojson{{"sections", exportSections},
                    {"models", std::move(models)},
                    {"current", current},
                    {"identity", identity},
                    {"sensitive", secrets}});
}

// The options of a real/* body; false (and the answer given) when they cannot be read.
bool realOpts(Request& req, Response& w, RealOpts& o) {
    json body;
    if (!decodeBody(req, w, body)) return false;
    Fields f{body, {}};
    auto number = [&](std::string_view name) -> long long {
        const json* v = f.get(name, json::value_t::number_integer, "a whole number");
        return v ? v->get<long long>() : 0;
    };
    o.Host = trimSpace(f.text("host"));
    o.User = f.text("user");
    o.Password = f.text("password");
    o.APIPort = number("apiPort");
    o.FTPPort = number("ftpPort");
    o.SSHPort = number("sshPort");
    o.Method = f.text("method");
    o.TLS = f.flag("tls");
    o.Files = f.flag("files");
    o.Script = f.text("script");
    o.FileName = f.text("fileName");
    o.Run = f.flag("run");
    o.PagesDir = f.text("pagesDir");
    if (!f.err.empty()) {
        fail(w, f.err);
        return false;
    }
    if (o.Method != "" && o.Method != "api" && o.Method != "ssh") {
        fail(w, "bad request: method must be api, ssh or empty");
        return false;
    }
    if (o.Host.empty()) {
        fail(w, "enter the router's address");
        return false;
    }
    return true;
}

ojson lines(const std::vector<std::string>& v) { return ojson(v); }

void realFailure(Response& w, const RealError& e, const std::vector<std::string>& log) {
    ojson out{{"error", e.Msg}, {"log", lines(log)}};
    if (e.Diag) out["diag"] = *e.Diag;
    answer(w, out);
}

void realCall(Web& web, Request& req, Response& w, const Ctx& ctx, const std::string& name) {
    // They dial whatever a session names and carry a router's password: from anywhere but
    // this PC they would be a relay and a port scanner for whoever reaches the web port.
    if (!fromThisPC(req)) {
        fail(w, "real routers can only be reached from this PC");
        return;
    }
    RealOpts o;
    if (name == "real/probe") {
        if (!realOpts(req, w, o)) return;
        nlohmann::json result;
        std::vector<std::string> notes;
        if (auto e = probeRouter(o, result, notes)) return realFailure(w, *e, notes);
        answer(w, ojson(result));
        return;
    }
    if (name == "real/diagnose") {
        if (!realOpts(req, w, o)) return;
        answer(w, ojson{{"diag", diagnoseRouter({}, o)}});
        return;
    }
    if (name == "real/clone") {
        // The pages land in the simulator's file store.
        if (!hasRights(web.r, ctx, rightWrite, w)) return;
        if (!realOpts(req, w, o)) return;
        std::vector<std::string> log;
        CloneResult res;
        if (auto e = cloneRouter(
                web.r, ctx, [&](const std::string& l) { log.push_back(l); }, o, res))
            return realFailure(w, *e, log);
        ScriptInfo info;
        {
            std::lock_guard<std::mutex> l(web.r.mu);
            info = analyzeScript(web.r, res.script);
        }
        answer(w, ojson{{"script", res.script},
                        {"files", res.files ? ojson(*res.files) : ojson(nullptr)},
                        {"info", info},
                        {"log", lines(log)}});
        return;
    }
    if (name == "real/send") {
        if (!realOpts(req, w, o)) return;
        std::vector<std::string> log;
        auto e = sendToRouter(
            web.r, [&](const std::string& l) { log.push_back(l); }, o, ctx);
        {
            std::lock_guard<std::mutex> l(web.r.mu);
            web.r.log("system,info", "configuration sent to %s by %s", o.Host, ctx.Who.User);
        }
        if (e) return realFailure(w, *e, log);
        answer(w, ojson{{"log", lines(log)}});
        return;
    }
    notFound(w);
}

// ---- page sets ----

ojson checkItemJSON(const checkItem& c) {
    ojson o{{"level", c.level}, {"text", c.text}};
    if (!c.hosts.empty()) o["hosts"] = c.hosts;
    return o;
}

void checkCall(Web& web, Request& req, Response& w) {
    hsCheck res;
    {
        std::lock_guard<std::mutex> l(web.r.mu);
        res = checkHotspotDir(web.r, req.query("dir"));
    }
    ojson items = ojson::array();
    for (const checkItem& c : res.items) items.push_back(checkItemJSON(c));
    answer(w, ojson{{"items", std::move(items)},
                    {"size", res.size},
                    {"files", res.anyFiles ? ojson(res.files) : ojson(nullptr)}});
}

void dirsCall(Web& web, Response& w) {
    Router& r = web.r;
    std::lock_guard<std::mutex> l(r.mu);
    std::string active = activeHotspotDir(r);
    std::set<std::string> dirs;
    for (const ItemP& row : r.itemsOf(*menuAt("/file"))) {
        const std::string& name = row->get("name");
        if (name == "login.html")
            dirs.insert("");
        else if (name.ends_with("/login.html"))
            dirs.insert(name.substr(0, name.size() - 11));
    }
    ojson list = ojson::array();
    for (const std::string& d : dirs) {  // a std::set is in byte order
        int64_t files = 0, size = 0;
        for (const ItemP& row : r.filesUnder(d)) {
            if (row->get("type") == "directory") continue;
            files++;
            size += static_cast<int64_t>(fileBytes(*row).size());
        }
        list.push_back(
            ojson{{"dir", d}, {"active", d == active}, {"files", files}, {"size", size}});
    }
    answer(w, ojson{{"dirs", listOrNull(std::move(list))}, {"active", active}});
}

void activateCall(Web& web, Request& req, Response& w, const Ctx& ctx) {
    std::string text, dir;
    if (req.body(kBodyLimit, text, bodyAlone) == Request::BodyStatus::ok) {
        json body = parseBody(text);
        if (const json* d = jsonMember(body, "dir"); d && d->is_string())
            dir = d->get<std::string>();
    }
    Router& r = web.r;
    std::lock_guard<std::mutex> l(r.mu);
    if (Err e = checkRights(r, ctx, rightWrite)) {
        fail(w, e->Msg);
        return;
    }
    dir = cleanPath(dir);
    ItemP login = r.byName("/file", dir + "/login.html");
    if (dir.empty() || !login || login->get("type") == "directory") {
        fail(w, "that folder has no login.html");
        return;
    }
    bool changed = false;
    for (const ItemP& s : r.itemsOf(*menuAt("/ip/hotspot"))) {
        ItemP p = r.byName("/ip/hotspot/profile", s->get("profile"));
        if (!p) continue;
        p->put("html-directory", dir);
        p->erase("html-directory-override");
        changed = true;
    }
    if (!changed) {
        fail(w, "no hotspot server is configured");
        return;
    }
    r.markDirty();
    r.log("hotspot,info", "hotspot html-directory set to %s", dir);
    answer(w, ojson{{"ok", true}});
}

void copyCall(Web& web, Request& req, Response& w, const Ctx& ctx) {
    json body;
    if (!decodeBody(req, w, body)) return;
    Fields f{body, {}};
    std::string from = cleanPath(f.text("from")), to = cleanPath(f.text("to"));
    if (!f.err.empty()) {
        fail(w, f.err);
        return;
    }
    Router& r = web.r;
    std::lock_guard<std::mutex> l(r.mu);
    if (Err e = checkRights(r, ctx, rightWrite)) {
        fail(w, e->Msg);
        return;
    }
    if (to.empty() || r.byName("/file", to)) {
        fail(w, "choose a new folder name");
        return;
    }
    int copied = 0;
    const bool withBackups = readsBackups(r, ctx);
    for (const ItemP& row : r.filesUnder(from)) {
        if (row->get("type") == "directory") continue;
        // A copy is a read: what the user may not read stays behind, as in a download.
        if (isBackup(*row) && !withBackups) continue;
        const std::string& name = row->get("name");
        std::string rel = name == from ? "" : from.empty() ? name : name.substr(from.size() + 1);
        FileContent fc = prepareFile(to + "/" + rel, fileBytes(*row));
        // A copy of what is kept like a backup is kept so too, from its first moment.
        fc.secret = isBackup(*row);
        // The copy's text is still its writer's, whoever copied it.
        Ctx copier = ctx;
        copier.Read = joinHands(ctx.Read, fileHands(r, *row));
        Router::Added put = r.putFile(copier, fc);
        if (put.err) {
            fail(w, put.err->Msg);
            return;
        }
        copied++;
    }
    answer(w, ojson{{"copied", copied}});
}

// ---- uploads ----

// One part of a multipart body.
struct Part {
    std::string name;      // the form field
    std::string fileName;  // its file name's last element, "" when it has none
    std::string_view data;
    bool complete = true;  // false when the body ended inside it
};

// The value of a parameter of a header such as Content-Type or Content-Disposition; quoted
// values lose their quotes and escapes. found tells an empty value from a missing one.
std::string headerParam(std::string_view h, std::string_view key, bool* found = nullptr) {
    if (found) *found = false;
    size_t i = h.find(';');
    while (i != std::string_view::npos && i < h.size()) {
        i++;
        while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) i++;
        size_t eq = h.find('=', i);
        if (eq == std::string_view::npos) return "";
        std::string k = trimSpace(h.substr(i, eq - i));
        size_t j = eq + 1;
        while (j < h.size() && (h[j] == ' ' || h[j] == '\t')) j++;
        std::string v;
        if (j < h.size() && h[j] == '"') {
            // Only the separators of the header's syntax are escaped; any other backslash
            // is part of the value, as in a Windows path.
            for (j++; j < h.size() && h[j] != '"'; j++) {
                if (h[j] == '\\' && j + 1 < h.size() &&
                    std::string_view("()<>@,;:\\\"/[]?=").find(h[j + 1]) != std::string_view::npos)
                    j++;
                v += h[j];
            }
            j = h.find(';', j);
        } else {
            size_t end = h.find(';', j);
            v = trimSpace(h.substr(j, end == std::string_view::npos ? end : end - j));
            j = end;
        }
        if (equalFoldASCII(k, key)) {
            if (found) *found = true;
            return v;
        }
        i = j;
    }
    return "";
}

// Splits a multipart body. Stops at the closing delimiter, or at a part that has no end.
std::vector<Part> splitMultipart(std::string_view body, const std::string& boundary) {
    std::vector<Part> parts;
    const std::string delim = "--" + boundary;
    size_t at = body.rfind(delim, 0) == 0 ? 0 : body.find("\r\n" + delim);
    if (at == std::string_view::npos) return parts;
    if (at > 0 || body.rfind(delim, 0) != 0) at += 2;
    for (;;) {
        at += delim.size();
        if (body.substr(at, 2) == "--") return parts;
        size_t line = body.find("\r\n", at);
        if (line == std::string_view::npos) return parts;
        size_t head = line + 2;
        size_t headEnd = body.find("\r\n\r\n", line);
        Part p;
        std::string_view headers;
        size_t dataStart;
        if (body.substr(head, 2) == "\r\n") {  // a part without headers
            dataStart = head + 2;
        } else {
            if (headEnd == std::string_view::npos) return parts;
            headers = body.substr(head, headEnd - head + 2);
            dataStart = headEnd + 4;
        }
        size_t pos = 0;
        while (pos < headers.size()) {
            size_t eol = headers.find("\r\n", pos);
            std::string_view h = headers.substr(pos, eol - pos);
            pos = eol == std::string_view::npos ? headers.size() : eol + 2;
            size_t colon = h.find(':');
            if (colon == std::string_view::npos ||
                !equalFoldASCII(trimSpace(h.substr(0, colon)), "Content-Disposition"))
                continue;
            std::string_view value = h.substr(colon + 1);
            p.name = headerParam(value, "name");
            std::string fn = headerParam(value, "filename");
            // A browser names the file alone; anything before the last separator is not
            // the sender's to choose.
            size_t sep = fn.find_last_of("/\\");
            p.fileName = sep == std::string::npos ? fn : fn.substr(sep + 1);
        }
        size_t end = body.find("\r\n" + delim, dataStart);
        if (end == std::string_view::npos) {
            p.data = body.substr(std::min(dataStart, body.size()));
            p.complete = false;
            parts.push_back(std::move(p));
            return parts;
        }
        p.data = body.substr(dataStart, end - dataStart);
        parts.push_back(std::move(p));
        at = end + 2;
    }
}

void uploadCall(Web& web, Request& req, Response& w, const Ctx& ctx) {
    Router& r = web.r;
    const std::string dir = cleanPath(req.query("dir"));
    const bool extract = !req.query("extract").empty();
    const bool zipdir = !req.query("zipdir").empty();
    std::string type = req.header("Content-Type");
    std::string media = trimSpace(std::string_view(type).substr(0, type.find(';')));
    for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string boundary = headerParam(type, "boundary");
    if (media.rfind("multipart/", 0) != 0 || boundary.empty()) {
        jsonOut(w, 400, ojson{{"error", "expected a multipart upload"}});
        return;
    }
    if (!hasRights(r, ctx, rightWrite, w)) return;
    std::string body;
    // Beside the body: one file's stored forms (its bytes are the body's own), or, unpacking,
    // an entry of an archive with its stored forms.
    Request::BodyWork work = [](size_t n) {
        return filePeak(std::min(n, kFileLimit)) - std::min(n, kFileLimit);
    };
    if (extract) work = [](size_t) { return filePeak(kMaxZipEntry); };
    switch (req.body(kUploadLimit, body, work)) {
        case Request::BodyStatus::tooLarge:
            fail(w, "the upload is larger than 128 MB; send fewer files at a time");
            return;
        case Request::BodyStatus::failed:
        case Request::BodyStatus::busy:  // the server answers this one itself
            fail(w, "the upload was cut short");
            return;
        case Request::BodyStatus::ok:
            break;
    }
    ojson saved = ojson::array(), errors = ojson::array();
    std::string pending;
    for (const Part& p : splitMultipart(body, boundary)) {
        if (p.name == "path") {
            pending = std::string(p.data.substr(0, kPathLimit));
            continue;
        }
        if (p.name != "file") continue;
        const std::string name = pending.empty() ? p.fileName : pending;
        pending.clear();
        if (!p.complete) {
            errors.push_back(name + ": unexpected EOF");
            break;
        }
        if (p.data.size() > kFileLimit) {
            errors.push_back(name + ": larger than 32 MB");
            continue;
        }
        const std::string rel = cleanPath(name);
        if (rel.empty()) {
            errors.push_back(name + ": no file name");
            continue;
        }
        std::string lowerName = name;
        for (char& c : lowerName)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extract && lowerName.ends_with(".zip")) {
            std::string dest = dir;
            if (zipdir) {
                size_t slash = rel.rfind('/');
                std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
                dest = cleanPath(dir + "/" + last.substr(0, last.size() - 4));
            }
            Unzipped u = unzipInto(r, ctx, p.data, dest);
            for (const std::string& n : u.names) saved.push_back(n);
            for (const std::string& why : u.skipped) errors.push_back(name + ": " + why);
            if (!u.err.empty()) errors.push_back(name + ": " + u.err);
            continue;
        }
        const std::string path = cleanPath(dir + "/" + rel);
        FileContent fc = prepareFile(path, p.data);
        std::lock_guard<std::mutex> l(r.mu);
        // Bounded first: the look-up of every parent costs the square of a path's depth.
        if (Err e = pathBounds(path)) {
            errors.push_back(name.substr(0, 64) + ": " + e->Msg);
            continue;
        }
        if (std::string why = storeBlocked(r, path); !why.empty()) {
            errors.push_back(name + ": " + why);
            continue;
        }
        Router::Added put = r.putFile(ctx, fc);
        if (put.err) {
            errors.push_back(name + ": " + put.err->Msg);
            continue;
        }
        r.log("system,info", "file %s uploaded by %s", path, ctx.Who.User);
        saved.push_back(path);
    }
    answer(w, ojson{{"saved", listOrNull(std::move(saved))},
                    {"errors", listOrNull(std::move(errors))}});
}

// ---- downloads ----

void downloadCall(Web& web, Request& req, Response& w, const Ctx& ctx) {
    Router& r = web.r;
    const std::string name = cleanPath(req.query("name"));
    std::string data, sent;
    std::optional<FileBytesRef> content;
    bool folder = false, withBackups = false;
    {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP row = name.empty() ? nullptr : r.byName("/file", name);
        if (!row && !name.empty()) {
            notFound(w);
            return;
        }
        folder = !row || row->get("type") == "directory";
        if (!folder) {
            if (Err e = checkFileRead(r, ctx, *row)) {
                fail(w, e->Msg);
                return;
            }
            content.emplace(*row);
        }
        withBackups = readsBackups(r, ctx);
    }
    if (content) data = content->bytes();
    if (folder) {
        // A backup holds every secret: a user who may not read one gets the rest.
        data = zipFiles(r, name,
                        [withBackups](const Item& row) { return withBackups || !isBackup(row); });
        size_t slash = name.rfind('/');
        sent = (name.empty() ? "files" : name.substr(slash == std::string::npos ? 0 : slash + 1)) +
               ".zip";
    } else {
        size_t slash = name.rfind('/');
        sent = slash == std::string::npos ? name : name.substr(slash + 1);
    }
    if (req.query("inline").empty())
        w.set("Content-Disposition", "attachment; filename=" + quoteText(sent));
    w.set("Content-Type", contentType(sent));
    // A stored page opened from here must not run as the console's own origin.
    w.set("Content-Security-Policy", "sandbox");
    w.set("X-Content-Type-Options", "nosniff");
    w.status = 200;
    w.body = std::move(data);
}

}  // namespace

void Web::transferAPI(Request& req, Response& w, const std::string& name) {
    std::string token = req.query("t");
    if (token.empty()) token = req.header("X-Nelvar-Token");
    guiSessionP s = session(token);
    if (!s || !s->local) {
        answer(w, ojson{{"error", "this needs a session on the simulator (log in again)"},
                        {"expired", !s}});
        return;
    }
    // An upload still coming or a download still going out ends with the session.
    req.endWith(s->ended);
    const Ctx ctx = Ctx::as(s->who(), "winbox", s->addr);
    if (name == "config/export") return exportCall(*this, req, w, ctx);
    if (name == "config/import") return importCall(*this, req, w, ctx);
    if (name == "config/analyze") return analyzeCall(*this, req, w, ctx);
    if (name == "config/sections") return sectionsCall(*this, w, ctx);
    if (name.rfind("real/", 0) == 0) return realCall(*this, req, w, ctx, name);
    if (name == "files/upload") return uploadCall(*this, req, w, ctx);
    if (name == "files/download") return downloadCall(*this, req, w, ctx);
    if (name == "hotspot/copy") return copyCall(*this, req, w, ctx);
    if (name == "hotspot/dirs") return dirsCall(*this, w);
    if (name == "hotspot/check") return checkCall(*this, req, w);
    if (name == "hotspot/activate") return activateCall(*this, req, w, ctx);
    notFound(w);
}

}  // namespace nelvar
