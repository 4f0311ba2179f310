// Hooks of hotspot users, router users and groups, the owners of scripts and scheduler
// entries, files, address lists and certificates. What ends hotspot sessions lives with the
// simulation.
#include <algorithm>

#include "config/hooks_menu.h"
#include "core/access.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/file_share.h"
#include "core/files.h"
#include "core/hands.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

namespace {

Err hotspotUserAdd(Router&, const Menu&, Item& u) {
    if (u.get("limit-uptime") == "0s") u.erase("limit-uptime");
    for (const char* key : {"limit-bytes-in", "limit-bytes-out", "limit-bytes-total"})
        if (u.get(key) == "0") u.erase(key);
    return std::nullopt;
}

Err fileAdd(Router& r, const Menu&, Item& f) {
    const std::string path = cleanPath(f.get("name"));
    if (Err e = pathBounds(path)) return e;
    if (std::string why = storeBlocked(r, path); !why.empty())
        return trap("failure: %s", why.c_str());
    if (Err e = fileRoom(r, 0, static_cast<int64_t>(f.get("contents").size()))) return e;
    std::string when = fmtStamp(r.now());
    f["creation-time"] = when;
    f["last-modified"] = when;
    if (f.get("type") == "directory") f.erase("contents");
    f["size"] = std::to_string(f.get("contents").size());
    adoptContents(f);
    if (r.actor) wroteFile(r, f, *r.actor);
    return std::nullopt;
}

Err addressListAdd(Router& r, const Menu&, Item& entry) {
    entry["creation-time"] = fmtStamp(r.now());
    return std::nullopt;
}

Err userAdd(Router&, const Menu&, Item& u) {
    if (u.get("group").empty()) u["group"] = "full";
    return std::nullopt;
}

Err userDel(Router& r, Item& u, bool internal) {
    if (internal || u.get("group") != "full") return std::nullopt;
    for (const auto& other : r.itemsOf(*menuAt("/user")))
        if (other.get() != &u && other->get(".id") != u.get(".id") &&
            other->get("group") == "full" && !other->B("disabled"))
            return std::nullopt;
    return trap("failure: can not remove last full user");
}

// A session acts as the row it logged in as: one disabled, renamed or removed ends its
// sessions, and a change of group shows in /user/active.
void userAfterSet(Router& r, Item&, const Item&) { r.usersChanged(); }
void userAfterDel(Router& r, Item&) { r.usersChanged(); }

bool groupInUse(Router& r, const std::string& group) {
    auto users = r.T.find("/user");
    if (users == r.T.end()) return false;
    return std::any_of(users->second.Items.begin(), users->second.Items.end(),
                       [&](const ItemP& u) { return u->get("group") == group; });
}

// A user whose group went away would log in with no rights at all, and one whose group
// was renamed would follow the new name into whatever policy it is given.
Err groupDel(Router& r, Item& g, bool internal) {
    if (internal || !groupInUse(r, g.get("name"))) return std::nullopt;
    return trap("failure: group %s is in use", g.get("name").c_str());
}

Err groupSet(Router& r, const Menu&, Item& g, Args& changes) {
    auto name = changes.find("name");
    if (name == changes.end() || name->second == g.get("name") || !groupInUse(r, g.get("name")))
        return std::nullopt;
    return trap("failure: group %s is in use", g.get("name").c_str());
}

// The user of the command that makes the change; empty when the program makes it.
std::string actingUser(Router& r) {
    return r.actor && !r.actor->isProgram() ? loginName(r.actor->Who.User) : std::string();
}

// Scripts and scheduler entries hold code that the router runs later, when whoever stored it
// is gone, as its owner within its policy; one rule keeps both. Whoever writes what a row
// runs becomes its owner, so that a text written by one user never runs as another, unless
// the command names the owner itself, which the rights decision allows to the policy right
// and, for oneself, to what may write the text. A change of a row's policy, name or comment
// leaves the text its writer's: the admin narrowing a write user's script must not make that
// user's text the admin's.
struct StoredCode {
    std::string store;
    const char* text;  // the field that holds what the row runs
    const char* kind;  // how a log line names such a row

    bool namesOwner(const Router& r) const { return r.actorArgs && r.actorArgs->count("owner"); }

    // Whatever adds a row, or changes what it runs, its owner, its policy or any field by
    // which other code picks it (see shapesRun), leaves in the policy no right that its own
    // run lacks (a narrow entry's, a job's held by what it read): the words of the others are
    // dropped rather than refused, since the browser console's forms send the whole list. A
    // row that loses words it had, or an add that named them, is told which, on the command
    // and, for a row that had them, in the log, since nothing in the change says so; a new
    // row that takes the default policy just gets it within its maker's rights.
    void keepWithinActor(Router& r, Item& row, bool had) const {
        if (!r.actor || !row.has("policy")) return;
        std::string dropped;
        std::string cut = cutPolicy(row.get("policy"), heldRights(r, *r.actor), &dropped);
        if (dropped.empty()) return;
        const bool named = r.actorArgs && (r.actorArgs->count("policy") ||
                                           argText(*r.actorArgs, "value-name") == "policy");
        if (had || named)
            r.actor->Warnings.push_back("dropped " + dropped +
                                        " from policy: rights this command does not hold");
        if (had) {
            const std::string user = actingUser(r);
            r.log("system,info", "%s %s: dropped %s from policy: rights %s does not hold", kind,
                  row.get("name"), dropped, user.empty() ? "the change" : user);
        }
        row.put("policy", cut);
    }

    Err added(Router& r, Item& row) const {
        keepWithinActor(r, row, false);
        const std::string user = actingUser(r);
        if (!user.empty() && !namesOwner(r)) row["owner"] = user;
        return std::nullopt;
    }

    // Turning an entry off and on, or moving its times, leaves it as its owner made it, so
    // that operators who toggle the admin's entries do not narrow them. Any other change keeps
    // the owner, whose text it still is, but not rights the one who changed it lacks: a new
    // name or comment may make it the row that the admin's code picks to run or to parse.
    void changed(Router& r, Item& row, const Item& old) const {
        const std::string user = actingUser(r);
        if (!user.empty() && row.get(text) != old.get(text) && !namesOwner(r)) row["owner"] = user;
        auto differs = [&](const Item& a, const Item& b) {
            return std::any_of(a.begin(), a.end(), [&](const auto& kv) {
                return kv.first[0] != '_' && shapesRun(store, kv.first) &&
                       b.get(kv.first) != kv.second;
            });
        };
        if (differs(row, old) || differs(old, row)) keepWithinActor(r, row, true);
    }
};

void storedCode(const std::string& store, const char* text, const char* kind) {
    const StoredCode code{store, text, kind};
    addHooks[store] = [code](Router& r, const Menu&, Item& row) { return code.added(r, row); };
    afterSetHooks[store] = [code](Router& r, Item& row, const Item& old) {
        code.changed(r, row, old);
    };
}

Err certificateAdd(Router&, const Menu&, Item& c) {
    if (c.get("common-name").empty()) c.put("common-name", c.get("name"));
    return std::nullopt;
}

}  // namespace

void registerSystemHooks() {
    addHooks["/ip/hotspot/user"] = hotspotUserAdd;
    addHooks["/file"] = fileAdd;
    addHooks["/ip/firewall/address-list"] = addressListAdd;
    addHooks["/user"] = userAdd;
    delHooks["/user"] = userDel;
    afterSetHooks["/user"] = userAfterSet;
    afterDelHooks["/user"] = userAfterDel;
    addHooks["/certificate"] = certificateAdd;
    delHooks["/user/group"] = groupDel;
    setHooks["/user/group"] = groupSet;
    storedCode("/system/script", "source", "script");
    storedCode("/system/scheduler", "on-event", "scheduler entry");
}

}  // namespace nelvar
