// The ending of PPP sessions, with every row that they made.
#include "core/clock.h"
#include "core/router.h"
#include "core/values.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

void Sim::pppDisconnect(const Item& session, const std::string& cause) {
    Router& R = *r;
    const Item s = session;  // the row itself goes away first
    const std::string& id = s.get(".id");
    const std::string& name = s.get("name");
    const std::string iface = "<pppoe-" + name + ">";

    simrows::remove(R, "/ppp/active", simrows::byID(R, "/ppp/active", id));
    auto ownedBySession = [&](const Item& it) { return it.get("_ppp") == id; };
    for (const char* store : {"/interface", "/ip/address", "/queue/simple"})
        R.removeWhere(store, ownedBySession);

    freeIP(s.get("address"));
    if (!s.get("_local").empty()) freeIP(s.get("_local"));

    if (ItemP secret = R.byName("/ppp/secret", name)) {
        secret->put("last-logged-out", fmtStamp(R.now()));
        secret->put("last-disconnect-reason", cause);
        R.markDirty();
    }

    int64_t ns = 0;
    if (!parseDur(s.get("uptime"), ns) || ns < 0) ns = 0;
    const int64_t second = 1000000000;
    R.log("pppoe,ppp,info", "%s: terminating... - %s", iface, cause);
    R.log("pppoe,ppp,info,account", "%s logged out, %s", name, fmtDur(ns / second * second));
    R.log("pppoe,ppp,info", "%s: disconnected", iface);

    if (ItemP client = simrows::byID(R, "/sim/client", s.get("_client"))) {
        client->put("status", "connecting");
        client->erase("address");
        crt(*client).wait = 5 + below(10);
    }
}

}  // namespace nelvar
