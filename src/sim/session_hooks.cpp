// Hooks that end or follow hotspot and PPP sessions when their users, secrets or rows change,
// and the MAC of a new simulated client: what the configuration asks of the simulation.
#include <string>
#include <vector>

#include "core/hooks.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "sim/calls.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

const std::string kHotspotActive = "/ip/hotspot/active";
const std::string kPPPActive = "/ppp/active";

// The sessions are copied first: each ending removes its row from the table walked.
std::vector<ItemP> sessionsWhere(Router& r, const std::string& store, const std::string& key,
                                 const std::string& value) {
    std::vector<ItemP> found;
    if (const Menu* m = menuAt(store))
        for (const auto& s : r.itemsOf(*m))
            if (s->get(key) == value) found.push_back(s);
    return found;
}

void logoutUser(Router& r, const std::string& user, const char* cause) {
    for (const auto& s : sessionsWhere(r, kHotspotActive, "user", user))
        r.sim->hotspotLogout(*s, cause);
}

void disconnectSecret(Router& r, const std::string& secret, const char* cause) {
    for (const auto& s : sessionsWhere(r, kPPPActive, "name", secret))
        r.sim->pppDisconnect(*s, cause);
}

bool turnedOn(const Item& it, const Item& old, const std::string& key) {
    return it.B(key) && !old.B(key);
}

Err simClientAdd(Router& r, const Menu&, Item& it) {
    if (!trimSpace(it.get("mac-address")).empty() || !r.sim) return std::nullopt;
    const std::string& kind = it.get("kind");
    it["mac-address"] = r.sim->randMAC(kind.empty() ? "phone" : kind);
    return std::nullopt;
}

Err hotspotUserDel(Router& r, Item& u, bool) {
    if (r.sim) logoutUser(r, u.get("name"), "user removed");
    return std::nullopt;
}

void hotspotUserAfterSet(Router& r, Item& u, const Item& old) {
    const std::string& name = u.get("name");
    // The sessions follow a rename first, so that a user renamed and disabled in one change
    // loses its sessions too.
    if (name != old.get("name"))
        for (const auto& s : sessionsWhere(r, kHotspotActive, "user", old.get("name")))
            (*s)["user"] = name;
    if (turnedOn(u, old, "disabled") && r.sim) logoutUser(r, name, "user disabled");
}

// An administrator's removal ends the session the way the network would; the row is gone
// when the logout returns.
Err hotspotActiveDel(Router& r, Item& s, bool internal) {
    if (internal || !r.sim) return std::nullopt;
    r.sim->hotspotLogout(s, "admin reset");
    return handled();
}

Err pppActiveDel(Router& r, Item& s, bool internal) {
    if (internal || !r.sim) return std::nullopt;
    r.sim->pppDisconnect(s, "admin-reset");
    return handled();
}

void secretAfterSet(Router& r, Item& secret, const Item& old) {
    if (!turnedOn(secret, old, "disabled") || !r.sim) return;
    // Sessions carry the name they were opened with, which a rename in the same change left.
    disconnectSecret(r, old.get("name"), "secret disabled");
    if (secret.get("name") != old.get("name"))
        disconnectSecret(r, secret.get("name"), "secret disabled");
}

Err secretDel(Router& r, Item& secret, bool) {
    if (r.sim) disconnectSecret(r, secret.get("name"), "secret removed");
    return std::nullopt;
}

}  // namespace

void registerSessionHooks() {
    addHooks["/sim/client"] = simClientAdd;
    delHooks["/ip/hotspot/user"] = hotspotUserDel;
    afterSetHooks["/ip/hotspot/user"] = hotspotUserAfterSet;
    delHooks[kHotspotActive] = hotspotActiveDel;
    delHooks[kPPPActive] = pppActiveDel;
    afterSetHooks["/ppp/secret"] = secretAfterSet;
    delHooks["/ppp/secret"] = secretDel;
}

}  // namespace nelvar
