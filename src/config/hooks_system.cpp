// Hooks of hotspot users, router users and groups, the owners of scripts and scheduler
// entries, files, address lists and certificates. What ends hotspot sessions lives with the
// simulation.
#include <algorithm>

#include "config/hooks_menu.h"
#include "core/access.h"
#include "core/clock.h"
#include "core/file_share.h"
#include "core/files.h"
#include "core/hooks.h"
#include "core/router.h"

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

// Scripts and scheduler entries run as their owner, so whoever writes what they run becomes
// it: a text written by one user never runs with the rights of another.
Err ownedAdd(Router& r, const Menu&, Item& row) {
    const std::string user = actingUser(r);
    // An owner given by hand stays; giving one needs the policy right.
    if (!user.empty() && !(r.actorArgs && r.actorArgs->count("owner"))) row["owner"] = user;
    return std::nullopt;
}

// Whatever verb changes what a row runs or the rights it runs with (a set, an unset back to
// the default, an import) makes its user the owner, unless the change named the owner
// itself, which only the policy right may. So a user without that right never leaves a row
// running as anyone but itself.
void ownedAfterSet(Router& r, Item& row, const Item& old) {
    const std::string user = actingUser(r);
    if (user.empty() || row.get("owner") != old.get("owner")) return;
    if (r.actorArgs && r.actorArgs->count("owner")) return;
    for (const char* key : {"on-event", "source", "policy"})
        if (row.get(key) != old.get(key)) {
            row["owner"] = user;
            return;
        }
}

// A scheduler entry runs later, when whoever stored it is gone: what a user (or a run of
// fewer rights) adds or changes never runs with rights that it did not hold itself. The
// program, which holds every right, keeps the policy it gives.
void cutToActor(Router& r, Item& entry) {
    if (!r.actor || !entry.has("policy")) return;
    entry.put("policy", cutPolicy(entry.get("policy"), heldRights(r, *r.actor)));
}

Err scheduledAdd(Router& r, const Menu& m, Item& entry) {
    cutToActor(r, entry);
    return ownedAdd(r, m, entry);
}

// Only a change of what the entry runs, of its rights or of its owner makes the entry the
// changer's work; a write user who turns the admin's entry off and on, or moves its time,
// leaves the admin's entry as the admin made it.
void scheduledAfterSet(Router& r, Item& entry, const Item& old) {
    ownedAfterSet(r, entry, old);
    for (const char* key : {"on-event", "policy", "owner"})
        if (entry.get(key) != old.get(key)) {
            cutToActor(r, entry);
            return;
        }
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
    addHooks["/system/script"] = ownedAdd;
    afterSetHooks["/system/script"] = ownedAfterSet;
    addHooks["/system/scheduler"] = scheduledAdd;
    afterSetHooks["/system/scheduler"] = scheduledAfterSet;
}

}  // namespace nelvar
