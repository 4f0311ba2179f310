// The lab's JSON calls under "/lab/" and the forwarding of "/r/<id>/" to a lab router's own
// browser console; only the primary router's www and winbox services answer them.
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/access.h"
#include "core/jsonout.h"
#include "core/models.h"
#include "core/router.h"
#include "core/values.h"
#include "http/jsonbody.h"
#include "http/web.h"
#include "lab/lab.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Lab calls carry small objects; anything larger is no lab call.
constexpr size_t kLabBodyLimit = 1 << 20;

// A missing key, a value of another type and a body that is no object all read as "", so a caller
// cannot tell an absent field from an empty one. With trim false the string is handed back as it
// was sent.
std::string text(const json& body, const char* key, bool trim = true) {
    if (!body.is_object()) return "";
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return "";
    return trim ? trimSpace(it->get<std::string>()) : it->get<std::string>();
}

// Follows the same rule as text, with 0 for whatever is missing or no number. Infinity and NaN
// become 0 too, so the callers do their arithmetic and comparisons on finite values.
double number(const json& body, const char* key) {
    if (!body.is_object()) return 0;
    auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return 0;
    double v = it->get<double>();
    return std::isfinite(v) ? v : 0;
}

// The answer with its keys in alphabetical order, as every lab answer has them.
void answer(Response& w, int status, const ojson& v) { jsonOut(w, status, ojson(json(v))); }

// Splits "/r/<id>/<rest>" and lets that router's own Web answer: "/r/r2/a/b" gives the id "r2" and
// the path "/a/b", and a bare "/r/r2" gives the path "/".
void forward(Web& web, const std::shared_ptr<Lab>& lab, Request& req, Response& w) {
    std::string rest = req.path.substr(3);
    size_t slash = rest.find('/');
    std::string id = rest.substr(0, slash);
    std::string remainder = slash == std::string::npos ? "" : rest.substr(slash + 1);
    std::shared_ptr<Web> target;
    std::shared_ptr<Router> r;
    {
        // The two shared pointers are copied under the lab lock and used after it is released.
        // They keep the router and its Web alive while the request is answered, even if the device
        // is stopped meanwhile.
        std::lock_guard<std::mutex> l(lab->mu);
        if (LabDeviceP d = lab->deviceByID(id)) {
            r = d->r;
            target = d->web;
        }
    }
    (void)web;
    // A known device also ends here while it has no running router, as a switch or a stopped
    // router does.
    if (!r || !target) {
        httpError(w, 404, "no such router in the lab");
        return;
    }
    // The request itself is handed on, not a copy: its body is read where it is answered.
    req.path = "/" + remainder;
    req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    // Has to run before the loop below, which rewrites the headers it sets. For router r2 a
    // Location of "/login" becomes "/r/r2/login"; "//host/x" and full URLs stay as they are.
    target->forwarded(req, w);
    // The router's own redirects name its root; under the primary that root is /r/<id>.
    for (auto& [name, value] : w.headers)
        if (equalFoldASCII(name, "Location") && value.rfind("/", 0) == 0 &&
            value.rfind("//", 0) != 0)
            value = "/r/" + id + value;
}

// Rights each call needs of the console login's user: reading needs none beyond the login.
Rights callNeeds(const std::string& op) {
    // A nonzero result also marks the call as one that labRoute refuses once the lab is stopping.
    // An operation not named here falls through to the write right, so a new reading call has to
    // be added to this line.
    if (op == "state" || op == "models" || op == "client" || op == "vouchers") return 0;
    if (op == "power") return rightWrite | rightReboot;
    return rightWrite;
}

// Lists the models in the order of modelOrder and passes over a key the catalogue lacks. The
// ether, sfp and wireless values are counts of port names, not the names themselves.
ojson models() {
    ojson list = ojson::array();
    for (const std::string& key : modelOrder) {
        const Model* m = lookupModel(key);
        if (!m) continue;
        PortNames pn = m->portNames();
        list.push_back(ojson{{"board", m->Board},
                             {"ether", pn.wired.size()},
                             {"family", m->Family},
                             {"key", m->Key},
                             {"name", m->Name},
                             {"sfp", pn.sfp.size()},
                             {"summary", m->summary()},
                             {"wireless", pn.wireless.size()}});
    }
    return ojson{{"models", list}};
}

}  // namespace

// The router this Web serves is left out by comparing addresses, and devices without a running
// router are skipped. Without a lab the list is empty.
std::vector<std::shared_ptr<Router>> Web::labRouters() {
    std::vector<std::shared_ptr<Router>> out;
    if (std::shared_ptr<Lab> lab = this->lab()) {
        std::lock_guard<std::mutex> l(lab->mu);
        for (const LabDeviceP& d : lab->Devices)
            if (d->r && d->r.get() != &r) out.push_back(d->r);
    }
    return out;
}

// False means the request is not the lab's and the ordinary routes go on with it; true means w
// holds the answer, errors included. The checks run in a fixed order: path, session, known
// operation, rights, stopping lab.
bool Web::labRoute(Request& req, Response& w) {
    std::shared_ptr<Lab> lab = this->lab();
    if (!lab) return false;
    bool fwd = req.path.rfind("/r/", 0) == 0;
    if (!fwd && req.path.rfind("/lab/", 0) != 0) return false;
    // Unclean paths go to their clean form through the ordinary routes first.
    if (cleanURLPath(req.path) != req.path) return false;
    // Comes before the body is read below, because forward hands it on unread.
    if (fwd) {
        forward(*this, lab, req, w);
        return true;
    }
    const std::string op = req.path.substr(5);
    std::string raw;
    std::string token = req.query("t");
    // A non-empty token in a POST body wins over the one in the query; if the body cannot be read
    // or has none, the query's token stands.
    if (req.method == "POST" && req.body(kLabBodyLimit, raw) == Request::BodyStatus::ok) {
        if (std::string t; bodyText(raw, "t", t, true) && !t.empty()) token = t;
    }
    guiSessionP s = token.empty() ? nullptr : session(token);
    // The status is 200 here, as it is for missing rights, so the page has to look at the "error"
    // and "expired" keys.
    if (!s || !s->local) {
        answer(w, 200, ojson{{"error", "session expired"}, {"expired", true}});
        return true;
    }
    // Taken apart only for a logged-in console.
    json body = raw.empty() ? json::object() : parseBody(raw);
    // A body that does not parse counts as an empty object, so each field then reads as its
    // default.
    if (body.is_discarded() || !body.is_object()) body = json::object();
    // Has to agree with the chain of branches below: a name added here without a branch of its own
    // ends in the last else and goes to clientCall.
    static const std::set<std::string> known = {
        "state",  "models", "add",     "link",   "unlink", "move",    "color",    "rename",
        "remove", "power",  "virtual", "client", "usage",  "hslogin", "hslogout", "vouchers"};
    if (!known.count(op)) {
        answer(w, 404, ojson{{"error", "unknown lab call"}});
        return true;
    }
    // Both answers are worked out under the router lock and kept as plain values, so that lock is
    // released before the lab lock is taken; the two are never held together.
    bool sensitive, resets;
    {
        Ctx ctx = Ctx::as(s->who(), "web", s->addr);
        std::lock_guard<std::mutex> l(r.mu);
        if (checkRights(r, ctx, callNeeds(op))) {
            answer(w, 200, ojson{{"error", "not enough permissions (9)"}});
            return true;
        }
        const Rights held = heldRights(r, ctx);
        sensitive = (held & rightSensitive) != 0;
        // A lab router removed is a router reset for good.
        const Rights reset = commandRights.at("/system/reset-configuration");
        // Every bit of the reset command's rights has to be held, not just one: with reset 6 and
        // held 2, the masked value is 2 and the test fails.
        resets = (held & reset) == reset;
    }
    if (callNeeds(op)) {
        std::lock_guard<std::mutex> l(lab->mu);
        if (lab->stopping) {
            answer(w, 200, ojson{{"error", "router is not running"}});
            return true;
        }
    }
    const std::string id = text(body, "id");
    if (op == "state") {
        // A page that just changed the lab reads the view that shows its change: the tick it
        // asked for normally takes milliseconds.
        std::shared_ptr<const std::string> v = lab->currentView(std::chrono::seconds(2));
        w.set("Content-Type", "application/json");
        w.status = 200;
        // The view is already encoded JSON and goes out as it stands. The pointer is null until a
        // first view exists, and the page then gets empty lists.
        w.body = v ? *v : std::string("{\"devices\":[],\"links\":[]}");
        w.body += '\n';
    } else if (op == "models") {
        answer(w, 200, models());
    } else if (op == "add") {
        double ports = number(body, "ports");
        // The range test comes before the cast, which is undefined for a double that does not fit
        // an int. 8.9 becomes 8, and 1500 becomes 0.
        int p = ports > 1000 || ports < -1000 ? 0 : static_cast<int>(std::trunc(ports));
        auto own = body.find("ownLan");
        // Only an explicit JSON false turns this off; a missing key, 0 or the string "false"
        // leaves it on.
        bool ownLAN = !(own != body.end() && own->is_boolean() && !own->get<bool>());
        answer(w, 200,
               lab->add(text(body, "kind"), text(body, "model"), text(body, "name"), ownLAN, p,
                        number(body, "x"), number(body, "y")));
    } else if (op == "link") {
        answer(w, 200,
               lab->link(text(body, "aDev"), text(body, "aPort"), text(body, "bDev"),
                         text(body, "bPort"), text(body, "color")));
    } else if (op == "unlink") {
        {
            std::lock_guard<std::mutex> l(lab->mu);
            auto it = std::find_if(lab->Links.begin(), lab->Links.end(),
                                   [&](const LabLink& k) { return k.ID == id; });
            if (it != lab->Links.end()) {
                lab->Links.erase(it);
                lab->markDirty();
            }
        }
        // Asked for after the lock is released, and also when no link had the id. It raises the
        // change count, so a following "state" waits for a view that shows the removal.
        lab->tickSoon();
        answer(w, 200, ojson{{"ok", true}});
    } else if (op == "move") {
        {
            // No tick is asked for: the dirty mark makes the lab's loop save the new position
            // after its next tick. A coordinate missing from the body is stored as 0.
            std::lock_guard<std::mutex> l(lab->mu);
            if (LabDeviceP d = lab->deviceByID(id)) {
                d->X = number(body, "x");
                d->Y = number(body, "y");
                lab->markDirty();
            }
        }
        answer(w, 200, ojson{{"ok", true}});
    } else if (op == "color") {
        {
            std::lock_guard<std::mutex> l(lab->mu);
            std::string color = text(body, "color");
            for (LabLink& k : lab->Links)
                if (k.ID == id) k.Color = color;
            lab->markDirty();
        }
        answer(w, 200, ojson{{"ok", true}});
    } else if (op == "rename") {
        answer(w, 200, lab->rename(id, text(body, "name")));
    } else if (op == "remove") {
        answer(w, 200, lab->remove(id, resets));
    } else if (op == "power") {
        answer(w, 200, lab->power(id, text(body, "action")));
    } else if (op == "virtual") {
        std::shared_ptr<Router> target;
        {
            std::lock_guard<std::mutex> l(lab->mu);
            if (LabDeviceP d = lab->deviceByID(id)) target = d->r;
        }
        if (target) {
            // Port rows carry no name: the row of the port is named by its .id.
            std::string ref = text(body, "port");
            {
                // Held just for the lookup and released before Exec. If the port is not found, ref
                // stays as the caller sent it.
                std::lock_guard<std::mutex> l(target->mu);
                if (target->sim)
                    if (ItemP p = target->sim->portOf(ref)) ref = p->get(".id");
            }
            Ctx ctx = Ctx::forUser(s->user, "web", s->addr);
            ctx.Internal = true;
            target->Exec("/sim/port/unplug", {{"numbers", ref}}, {}, ctx);
        }
        answer(w, 200, ojson{{"ok", true}});
    } else {
        // Takes client, usage, hslogin, hslogout and vouchers, the known names without a branch
        // above.
        answer(w, 200, lab->clientCall(op, id, body, sensitive));
    }
    return true;
}

}  // namespace nelvar
