// PPP sessions: the dial of a customer's box with its checks in the router's order, and the
// ending, with every row that the session made.
#include <cstdio>

#include "core/clock.h"
#include "core/router.h"
#include "core/values.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

const std::string& firstNonEmpty(const std::string& a, const std::string& b) {
    return a.empty() ? b : a;
}

}  // namespace

ItemP Sim::pppServerFor(const std::string& iface) {
    for (const ItemP& s : simrows::list(*r, "/interface/pppoe-server/server"))
        if (s->get("interface") == iface && !s->B("disabled")) return s;
    return nullptr;
}

Err Sim::pppConnect(const ItemP& cp) {
    Router& R = *r;
    Item& c = *cp;
    ItemP server = pppServerFor(c.get("interface"));
    if (!server) return trap("no PPPoE server on %s", c.get("interface").c_str());

    const std::string name = c.get("pppoe-secret");
    const std::string iface = "<pppoe-" + name + ">";
    const std::string mac = c.get("mac-address");
    // An empty name skips the lookup and is refused below like an unknown user.
    ItemP secret = name.empty() ? nullptr : R.byName("/ppp/secret", name);
    const std::string service = secret ? secret->get("service") : std::string();
    // An unknown secret, a disabled one and one for another service get the same refusal, so the
    // result does not tell which check failed.
    if (!secret || secret->B("disabled") || (service != "any" && service != "pppoe")) {
        R.log("pppoe,ppp,info", "%s: user %s authentication failed", iface, name);
        return trap("authentication failed");
    }
    // A secret without a caller-id accepts a box with any MAC; otherwise letter case is ignored,
    // so aa:bb matches AA:BB.
    if (!secret->get("caller-id").empty() && !equalFoldASCII(secret->get("caller-id"), mac)) {
        R.log("pppoe,ppp,info", "%s: user %s authentication failed (caller-id mismatch)", iface,
              name);
        return trap("authentication failed");
    }
    // One session per name. This check comes before any address is allocated, so a refusal here
    // has nothing to give back.
    for (const ItemP& s : simrows::list(R, "/ppp/active"))
        if (s->get("name") == name) return trap("already connected");

    // The secret's own values win over the profile's, here and for both addresses below; the
    // server's default profile is used only when the secret names none.
    ItemP profileRow = R.byName(
        "/ppp/profile", firstNonEmpty(secret->get("profile"), server->get("default-profile")));
    // An empty item takes the place of a missing profile, so the reads below need no null check.
    // It is a named local because profile is a reference that must stay valid to the end of the
    // dial.
    const Item noProfile;
    const Item& profile = profileRow ? *profileRow : noProfile;

    std::string local = firstNonEmpty(secret->get("local-address"), profile.get("local-address"));
    // The setting is either a pool name or a plain address: only a pool name is replaced by an
    // allocated address, and other text is kept as written.
    if (!local.empty() && R.byName("/ip/pool", local)) local = allocIP(local, "ppp", name);
    const std::string remoteFrom =
        firstNonEmpty(secret->get("remote-address"), profile.get("remote-address"));
    const std::string remote =
        remoteFrom.empty() ? std::string() : allocIP(remoteFrom, "ppp", name);

    // The counter is advanced before its value is read, as its other users do, so the same number
    // is not handed out twice. If it stands at 0x81000000, this session gets 0x81000001.
    sessSeq++;
    char sessionID[24];
    std::snprintf(sessionID, sizeof sessionID, "0x%llX", static_cast<unsigned long long>(sessSeq));
    // The keys _client and _local are read back by pppDisconnect, the first to find the box that
    // has to redial, the second to release the local address.
    ItemP session = simrows::add(R, "/ppp/active",
                                 {{"service", "pppoe"},
                                  {"uptime", "0s"},
                                  {"radius", "false"},
                                  {"name", name},
                                  {"caller-id", mac},
                                  {"address", remote},
                                  {"session-id", sessionID},
                                  {"limit-bytes-in", secret->get("limit-bytes-in")},
                                  {"limit-bytes-out", secret->get("limit-bytes-out")},
                                  {"_client", c.get(".id")},
                                  {"_local", local}});
    if (!session) {
        // Nothing was made: the addresses go back to their pools.
        freeIP(remote);
        if (!local.empty()) freeIP(local);
        return trap("could not open a session for %s", name.c_str());
    }
    // Every row added below carries this id in _ppp, and pppDisconnect finds the rows by it. A
    // further kind of row needs both the key here and its store in the list there.
    const std::string sid = session->get(".id");
    simrows::add(R, "/interface",
                 {{"type", "pppoe-in"},
                  {"mtu", "1480"},
                  {"actual-mtu", "1480"},
                  {"mru", "1480"},
                  {"service", "pppoe"},
                  {"uptime", "0s"},
                  {"running", "true"},
                  {"dynamic", "true"},
                  {"name", iface},
                  {"user", name},
                  {"remote-address", remote},
                  {"_ppp", sid}});
    if (!local.empty())
        simrows::add(R, "/ip/address",
                     {{"dynamic", "true"},
                      {"address", local + "/32"},
                      {"network", remote},
                      {"interface", iface},
                      {"_ppp", sid}});
    // The queue caps at the first pair: what follows a blank is burst values, which
    // max-limit does not take.
    if (const std::string rate = ratePair(profile.get("rate-limit")); !rate.empty())
        simrows::add(R, "/queue/simple",
                     {{"dynamic", "true"},
                      {"name", iface},
                      {"target", iface},
                      {"max-limit", rate},
                      {"_ppp", sid}});

    secret->put("last-caller-id", mac);
    R.markDirty();
    R.log("pppoe,ppp,info", "%s: waiting for packets...", iface);
    R.log("pppoe,ppp,info,account", "%s logged in, %s from %s", name, remote, mac);
    R.log("pppoe,ppp,info", "%s: authenticated", iface);
    R.log("pppoe,ppp,info", "%s: connected", iface);
    // The box counts as online only from here, after every refusal has returned; Sim::reach
    // answers for a client only when its status is "connected" and its address matches.
    c["status"] = "connected";
    c.put("address", remote);
    // The script is queued rather than run, so it starts after the session's rows are in place.
    if (!profile.get("on-up").empty())
        pending.push_back({profile.get("on-up"), Identity{"admin"}, "ppp on-up"});
    return std::nullopt;
}

void Sim::pppDisconnect(const Item& session, const std::string& cause) {
    Router& R = *r;
    const Item s = session;  // the row itself goes away first
    // The argument may be the very table row that is removed below, so from here on everything is
    // read from the copy.
    const std::string& id = s.get(".id");
    const std::string& name = s.get("name");
    const std::string iface = "<pppoe-" + name + ">";

    // simrows::remove marks the removal as internal, which makes the pppActiveDel hook return at
    // once; a removal not marked so would call this method again.
    simrows::remove(R, "/ppp/active", simrows::byID(R, "/ppp/active", id));
    auto ownedBySession = [&](const Item& it) { return it.get("_ppp") == id; };
    for (const char* store : {"/interface", "/ip/address", "/queue/simple"})
        R.removeWhere(store, ownedBySession);

    freeIP(s.get("address"));
    if (!s.get("_local").empty()) freeIP(s.get("_local"));

    // A secret that was removed or renamed since the dial is not found under the session's name,
    // and then no logout is recorded.
    if (ItemP secret = R.byName("/ppp/secret", name)) {
        secret->put("last-logged-out", fmtStamp(R.now()));
        secret->put("last-disconnect-reason", cause);
        R.markDirty();
    }

    int64_t ns = 0;
    // An uptime that does not read, or is negative, is logged as zero.
    if (!parseDur(s.get("uptime"), ns) || ns < 0) ns = 0;
    const int64_t second = 1000000000;
    R.log("pppoe,ppp,info", "%s: terminating... - %s", iface, cause);
    // Integer division drops the fraction of a second: 90700000000 ns becomes 90, then 90000000000
    // ns.
    R.log("pppoe,ppp,info,account", "%s logged out, %s", name, fmtDur(ns / second * second));
    R.log("pppoe,ppp,info", "%s: disconnected", iface);

    // The box may have been deleted meanwhile; if it is still there, it goes back to "connecting"
    // with a wait of 5 to 14 seconds, since below(10) gives 0 to 9.
    if (ItemP client = simrows::byID(R, "/sim/client", s.get("_client"))) {
        client->put("status", "connecting");
        client->erase("address");
        crt(*client).wait = 5 + below(10);
    }
}

}  // namespace nelvar
